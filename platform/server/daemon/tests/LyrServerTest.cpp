// Across processes: the lyrserver program in a child process, clients in this process and in
// forked writers, a usbdaqA host with an emulated module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "drivers/common/DspProtocol.h"
#include "platform/server/shm/ShmIo.h"
#include "platform/server/shm/ShmProtocol.h"
#include "platform/server/shm/ShmServer.h"
#include "platform/sound/Sound.h"
#include "platform/text/TextUtf.h"
#include "platform/wdf/Status.h"
#include "platform/wdf/client/DeviceClient.h"

namespace lyr::server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using shm::ShmServer;

// Polls `done` until it holds or `seconds` pass.
template <class F>
bool WaitFor(F done, double seconds = 10.0) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
            rlim_t maxFiles = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (maxFiles) {
            rlimit rl{maxFiles, maxFiles};
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM (or SIGKILL) and reap; the exit status, -1 when it did not exit by itself.
int Stop(pid_t& pid, int signal = SIGTERM) {
    if (pid <= 0) return -1;
    kill(pid, signal);
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = 0;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int32_t FindChannel(DataServer& s, const std::u16string& name) {
    const int32_t n = s.GetChannelCount();
    for (int32_t i = 0; i < n; ++i)
        if (s.GetChannelName(i) == name) return i;
    return -1;
}

class LyrServer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lyrserver-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_run = m_dir + "/run";
        m_socket = m_run + "/lyrserver.sock";
    }
    void TearDown() override {
        Stop(m_server);
        Stop(m_host);
        fs::remove_all(m_dir);
    }

    void StartServer(std::vector<std::string> args, rlim_t maxFiles = 0) {
        std::vector<std::string> argv = {LYRSERVER_PATH, "--socket", m_socket};
        argv.insert(argv.end(), args.begin(), args.end());
        m_server = Spawn(argv, {}, maxFiles);
        ASSERT_GT(m_server, 0);
        ASSERT_TRUE(WaitFor([&] {
            int status = 0;
            if (waitpid(m_server, &status, WNOHANG) != 0) return true;  // exited: fails below
            struct stat st {};
            return stat(m_socket.c_str(), &st) == 0;
        }));
        int status = 0;
        ASSERT_EQ(waitpid(m_server, &status, WNOHANG), 0) << "lyrserver exited early";
    }

    std::string m_dir, m_run, m_socket;
    pid_t m_server = 0;
    pid_t m_host = 0;
};

// A forked writer process: creates one output "F1" at 1000 Hz and writes sample k = k from
// time 0 in blocks of 100, `blocks` of them (or for ever when 0), then waits to be told to go.
pid_t ForkWriter(const std::string& socket, int blocks, int pipeToParent, int pipeFromParent) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    {
        ShmServer s(socket);
        if (s.Connect() != 0 || s.CreateOutputChannels(1) != 0 ||
            s.SetOutputChannelParams(0, u"F1", u"V", 1000.0f, 10.0f, -10.0f, 0.0f) != 0)
            _exit(3);
        std::vector<float> block(100);
        for (int b = 0; blocks == 0 || b < blocks; ++b) {
            for (int i = 0; i < 100; ++i) block[static_cast<size_t>(i)] = static_cast<float>((b * 100 + i) % 16000000);
            if (s.WriteOutputBlock(0, b * 0.1, 100, block.data()) != 0) _exit(4);
            if (b == 0 && pipeToParent >= 0) (void)!write(pipeToParent, "w", 1);
            if (blocks == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (pipeToParent >= 0) (void)!write(pipeToParent, "d", 1);
        char c;
        if (pipeFromParent >= 0) (void)!read(pipeFromParent, &c, 1);
    }
    _exit(0);
}

TEST_F(LyrServer, TwoProcessesShareAnOutputChannelWithItsSamplesAndTimes) {
    StartServer({"-c", "U1 rate=1000 source=ramp(1)"});
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t writer = ForkWriter(m_socket, 10, up[1], down[0]);
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    ASSERT_EQ(read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 'd');

    std::atomic<int> channelsChanged{0};  // outlives the reader, whose event thread counts it
    ShmServer reader(m_socket);
    ASSERT_EQ(reader.Connect(), 0);
    reader.Subscribe([&](ServerEvent e, double) {
        if (e == ServerEvent::ChannelsChanged) ++channelsChanged;
    });
    const int32_t f1 = FindChannel(reader, u"F1");
    ASSERT_EQ(f1, 2);  // clock, U1, then the writer's output
    EXPECT_EQ(reader.GetChannelRate(f1), 1000.0f);
    EXPECT_EQ(reader.GetChannelUnits(f1), u"V");
    EXPECT_EQ(reader.GetChannelMaxLevel(f1), 10.0f);
    EXPECT_NEAR(reader.GetChannelTime(f1), 0.9, 1e-6);
    std::vector<float> v(1001, -1.0f);
    ASSERT_EQ(reader.ReadChannelBlock(f1, 0, 0.0, 1001, v.data()), 1000);  // a prefix: the 1001st is not written
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(v[static_cast<size_t>(k)], static_cast<float>(k)) << k;
    EXPECT_EQ(v[1000], -1.0f);
    EXPECT_NEAR(reader.GetChannelLevel(f1), std::sqrt((900.0 * 900 + 999.0 * 999 + 900.0 * 999) / 3), 2.0);

    // The reader's own outputs come after the writer's; ids match across the two views.
    ASSERT_EQ(reader.CreateOutputChannels(1), 0);
    int32_t outId = 0, chId = 0;
    ASSERT_EQ(reader.GetOutputChannelId(0, &outId), 0);
    ASSERT_EQ(reader.GetChannelId(3, &chId), 0);
    EXPECT_EQ(outId, chId);
    EXPECT_EQ(reader.GetChannelName(3), u"Output " + Utf8ToUtf16(std::to_string(outId)).value());

    // The writer leaves: its output goes and the reader hears of it.
    const int before = channelsChanged.load();
    ASSERT_EQ(write(down[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(WaitFor([&] { return reader.GetChannelCount() == 3 && channelsChanged.load() > before; }));
    EXPECT_EQ(FindChannel(reader, u"F1"), -1);
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
}

TEST_F(LyrServer, ClientKilledMidWriteLeavesTheOthersServed) {
    StartServer({"-c", "U1 rate=1000 source=ramp(1)"});
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    pid_t writer = ForkWriter(m_socket, 0, up[1], -1);
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    ShmServer reader(m_socket);
    ASSERT_EQ(reader.Connect(), 0);
    const int32_t f1 = FindChannel(reader, u"F1");
    ASSERT_GE(f1, 0);
    // Read while the writer writes and while it dies: every delivered sample is the right one.
    std::vector<float> v(2000);
    bool killed = false;
    int64_t delivered = 0;
    for (int n = 0; n < 400; ++n) {
        if (n == 200) {
            kill(writer, SIGKILL);
            killed = true;
        }
        int32_t ch = FindChannel(reader, u"F1");
        if (ch < 0) break;
        const double t = std::max(0.0, reader.GetChannelTime(ch) - 1.0);
        const auto k0 = static_cast<int64_t>(std::llround(t * 1000));
        std::fill(v.begin(), v.end(), -1.0f);
        const int32_t got = reader.ReadChannelBlock(ch, 0, t, 2000, v.data());
        for (int32_t i = 0; i < 2000; ++i) {
            if (v[static_cast<size_t>(i)] == -1.0f) continue;
            ASSERT_EQ(v[static_cast<size_t>(i)], static_cast<float>((k0 + i) % 16000000)) << i;
        }
        delivered += std::max(got, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_TRUE(killed);
    EXPECT_GT(delivered, 0);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WaitFor([&] { return FindChannel(reader, u"F1") < 0; }));
    // The input is still served, with nothing lost: 1 s of the ramp.
    const int32_t u1 = FindChannel(reader, u"U1");
    ASSERT_GE(u1, 0);
    ASSERT_TRUE(WaitFor([&] { return reader.GetChannelTime(u1) >= 1.0; }));
    std::vector<float> r(1000);
    ASSERT_EQ(reader.ReadChannelBlock(u1, 0, 0.0, 1000, r.data()), 1000);
    for (int k = 0; k < 1000; ++k) ASSERT_FLOAT_EQ(r[static_cast<size_t>(k)], k / 1000.0f);
    close(up[0]);
    close(up[1]);
}

TEST_F(LyrServer, ServerKilledAndRestartedClientsReportNoServerThenReconnect) {
    StartServer({"-c", "U1 rate=1000 source=const(2)"});
    // Declared before the client: its event thread may call the handler until it is destroyed.
    std::mutex m;
    std::vector<std::pair<ServerEvent, double>> events;
    ShmServer client(m_socket);
    ASSERT_EQ(client.Connect(), 0);
    client.Subscribe([&](ServerEvent e, double a) {
        std::lock_guard lock(m);
        events.emplace_back(e, a);
    });
    ASSERT_EQ(client.CreateOutputChannels(1), 0);
    ASSERT_EQ(client.SetOutputChannelParams(0, u"Mine", u"g", 500.0f, 1.0f, -1.0f, 0.0f), 0);
    ASSERT_EQ(client.GetChannelCount(), 3);

    Stop(m_server, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return client.GetChannelCount() == 0; }));
    EXPECT_EQ(client.Connect(), -1);
    EXPECT_EQ(client.GetChannelState(1), -1);
    float buf[4];
    EXPECT_EQ(client.ReadChannelBlock(1, 0, 0.0, 4, buf), -1);
    {
        std::lock_guard lock(m);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().first, ServerEvent::StateChanged);
        EXPECT_EQ(events.back().second, -1.0);
    }

    // The stale socket and lock of the killed server are taken over by the new one.
    StartServer({"-c", "U1 rate=1000 source=const(2)"});
    ASSERT_TRUE(WaitFor([&] { return client.GetChannelCount() == 3 && FindChannel(client, u"Mine") == 2; }));
    EXPECT_EQ(client.Connect(), 0);
    EXPECT_EQ(client.GetChannelRate(2), 500.0f);
    EXPECT_EQ(client.GetChannelUnits(2), u"g");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(m);
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e.first == ServerEvent::StateChanged && e.second == 0.0; });
    }));
    std::vector<float> block(50, 0.5f);
    EXPECT_EQ(client.WriteOutputBlock(0, 0.0, 50, block.data()), 0);
    ShmServer other(m_socket);
    ASSERT_EQ(other.Connect(), 0);
    std::vector<float> got(50);
    EXPECT_EQ(other.ReadChannelBlock(2, 0, 0.0, 50, got.data()), 50);
    EXPECT_EQ(got, block);
}

TEST_F(LyrServer, SecondServerOnTheSameSocketIsRefused) {
    StartServer({"-c", "U1 source=const(1)"});
    pid_t second = Spawn({LYRSERVER_PATH, "--socket", m_socket, "-c", "U1 source=const(1)"});
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    ShmServer client(m_socket);
    EXPECT_EQ(client.Connect(), 0);  // the first still serves
    struct stat st {};
    ASSERT_EQ(stat(m_run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

int RawConnect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void Append(std::vector<unsigned char>& b, const void* p, size_t n) {
    const size_t at = b.size();
    b.resize(at + n);
    std::memcpy(b.data() + at, p, n);
}

bool ClosedByServer(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[256];
    for (;;) {
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

TEST_F(LyrServer, MalformedMessagesCloseOnlyTheirConnection) {
    StartServer({"-c", "U1 rate=1000 source=const(1)"});
    ShmServer good(m_socket);
    ASSERT_EQ(good.Connect(), 0);
    using namespace shm;
    const auto header = [](MessageType type, uint32_t length) {
        std::vector<unsigned char> b(sizeof(MessageHeader));
        MessageHeader h{kMessageMagic, static_cast<uint16_t>(type), 0, 7, length};
        std::memcpy(b.data(), &h, sizeof h);
        return b;
    };
    const auto hello = [&] {
        auto b = header(MessageType::Hello, 4);
        const uint32_t v = kProtocolVersion;
        Append(b, &v, 4);
        return b;
    };
    struct Case {
        const char* what;
        bool afterHello;
        std::vector<unsigned char> bytes;
    };
    auto bigName = header(MessageType::SetOutputParams, 24);
    OutputParamsWire p{0, 1000.0f, 1, -1, 0, 300, 0};
    Append(bigName, &p, sizeof p);
    auto lengthLie = header(MessageType::CreateOutputs, 400);
    lengthLie.resize(lengthLie.size() + 4);
    const Case cases[] = {
        {"short header", false, {1, 2, 3}},
        {"bad magic", false, std::vector<unsigned char>(16, 0xAB)},
        {"request before hello", false, header(MessageType::MapChannel, 4)},
        {"length that lies", true, lengthLie},
        {"name longer than allowed", true, bigName},
        {"unknown type", true, header(static_cast<MessageType>(999), 0)},
        {"reply type from a client", true, header(MessageType::Reply, 0)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const int fd = RawConnect(m_socket);
        ASSERT_GE(fd, 0);
        if (k.afterHello) {
            const auto h = hello();
            ASSERT_EQ(send(fd, h.data(), h.size(), 0), static_cast<ssize_t>(h.size()));
            char reply[256];
            ASSERT_GT(recv(fd, reply, sizeof reply, 0), 0);
        }
        ASSERT_EQ(send(fd, k.bytes.data(), k.bytes.size(), 0), static_cast<ssize_t>(k.bytes.size()));
        EXPECT_TRUE(ClosedByServer(fd));
        close(fd);
        EXPECT_EQ(good.GetChannelCount(), 2);
    }
    // Values out of range are refused, not trusted.
    EXPECT_EQ(good.CreateOutputChannels(100000), -1);
    EXPECT_EQ(good.CreateOutputChannels(1), 0);
    EXPECT_EQ(good.SetOutputChannelParams(0, u"x", u"", -5.0f, 1, -1, 0), -1);
    EXPECT_EQ(good.SetOutputChannelParams(5, u"x", u"", 100.0f, 1, -1, 0), -1);
    float one = 1.0f;
    EXPECT_EQ(good.WriteOutputBlock(3, 0.0, 1, &one), -1);
    EXPECT_EQ(good.GetChannelCount(), 3);
}

double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 0; i < 13 && rest >> field; ++i) {
        if (i == 11) utime = std::stod(field);
        if (i == 12) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(LyrServer, OutOfDescriptorsTheServerNeitherSpinsNorStops) {
    StartServer({"-c", "U1 rate=1000 source=const(1)"}, 24);
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = RawConnect(m_socket);
        if (fd >= 0) idle.push_back(fd);
    }
    const double cpu0 = CpuSeconds(m_server);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(CpuSeconds(m_server) - cpu0, 0.5);  // waiting, not spinning on accept
    for (int fd : idle) close(fd);
    ShmServer client(m_socket);
    ASSERT_TRUE(client.WaitConnected(2.0));
    float v[10];
    ASSERT_TRUE(WaitFor([&] { return client.ReadChannelBlock(1, 0, 0.0, 10, v) == 10; }, 3.0));
    EXPECT_EQ(v[9], 1.0f);
}

TEST_F(LyrServer, FileReplayAtSpeedEndsAndItsRecordingReplaysToTheSameSamples) {
    const std::string wav = m_dir + "/in.wav";
    std::vector<float> samples(500);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.05f * static_cast<float>(i)) * 0.75f;
    {
        sound::WriterOptions o;
        o.rate = 1000;
        auto w = sound::SoundWriter::Create(wav, o);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->Write(samples.data(), 500));
        ASSERT_TRUE(w->Close());
    }
    const std::string rec = m_dir + "/rec";
    StartServer({"-c", "f units=mm source=file(" + wav + ")", "--speed", "2", "--once", "--record", rec, "f"});
    ShmServer client(m_socket);
    ASSERT_EQ(client.Connect(), 0);
    const int32_t f = FindChannel(client, u"f");
    ASSERT_EQ(f, 1);
    EXPECT_EQ(client.GetChannelRate(f), 2000.0f);  // the file's rate times the speed
    // 500 samples at 2 kHz: 0.25 s, two complete blocks, then the channel ends.
    ASSERT_TRUE(WaitFor([&] { return client.GetChannelState(f) == 1; }));
    EXPECT_NEAR(client.GetChannelTime(f), 0.1, 1e-6);
    std::vector<float> got(600, 9.0f);
    ASSERT_EQ(client.ReadChannelBlock(f, 0, 0.0, 600, got.data()), 500);
    for (size_t i = 0; i < 500; ++i) ASSERT_EQ(got[i], samples[i]) << i;
    EXPECT_EQ(got[500], 9.0f);
    const std::string status = client.StatusText();
    EXPECT_NE(status.find("(ended)"), std::string::npos) << status;
    EXPECT_NE(status.find("recording f"), std::string::npos) << status;

    ASSERT_EQ(Stop(m_server), 0);
    auto r = sound::SoundReader::Open(rec + "/f.wav");
    ASSERT_TRUE(r) << r.error().reason;
    EXPECT_EQ(r->Info().rate, 2000.0);
    ASSERT_EQ(r->Info().labels.size(), 1u);
    EXPECT_EQ(r->Info().labels[0].name, "f");
    EXPECT_EQ(r->Info().labels[0].units, "mm");
    auto back = r->ReadChannel(0, 10000);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, samples);
}

TEST_F(LyrServer, EmulatedModuleThroughAUsbdaqAHostArrivesWhole) {
    const std::string usbRun = m_dir + "/usbrun";
    const std::string module = m_dir + "/module.conf";
    // 2 inputs, the driver's 160 samples a packet, 625 packets a second: 50 kHz per channel.
    // One count weighs 2^-10 (single-precision bits 0x3A800000), gain factor 1: every value is
    // exact in float.
    std::ofstream(module) << "adc_channels = 2\npacket_rate = 625\nadc_weight_bits = 0x3A800000\n";
    m_host = Spawn({USBDAQA_PATH, "--emulate", module}, {{"USBDAQ_RUN_DIR", usbRun}});
    ASSERT_GT(m_host, 0);
    ASSERT_TRUE(WaitFor([&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(usbRun, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() == "usbdaqA-0") return true;
        return false;
    }));
    // A ring length outside the model's range is refused by the driver: the server does not start.
    {
        pid_t refused = Spawn({LYRSERVER_PATH, "--socket", m_socket, "--usbdaq-run-dir", usbRun, "-c",
                               "a rate=50000 source=usbdaq(usbdaqA-0,0) ring=1000"});
        int status = 0;
        ASSERT_EQ(waitpid(refused, &status, 0), refused);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
    // The configuration sets the driver's input ring (40100 samples: not a whole number of the
    // 160-sample packets, so packets wrap inside the ring).
    StartServer({"-c",
                 "a rate=50000 units=V source=usbdaq(usbdaqA-0,0) ring=40100; b rate=50000 source=usbdaq(usbdaqA-0,1)",
                 "--usbdaq-run-dir", usbRun});
    ShmServer client(m_socket);
    ASSERT_EQ(client.Connect(), 0);
    const int32_t a = FindChannel(client, u"a"), b = FindChannel(client, u"b");
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 2);
    ASSERT_TRUE(WaitFor([&] { return client.GetChannelTime(b) >= 0.6; }));
    // The packet length the driver streams with, from the host (a second handle may look).
    std::string error;
    std::string path;
    for (const auto& [cls, p] : wdf::client::FindAllDevices(usbRun))
        if (p.ends_with("/usbdaqA-0")) path = p;
    auto handle = wdf::client::DeviceHandle::Open(path, &error);
    ASSERT_TRUE(handle) << error;
    usbdaq::DSP_PARAMS g{};
    uint32_t bytes = 0;
    wdf::NTSTATUS st = 0;
    ASSERT_TRUE(handle->DeviceIoControl(usbdaq::IOCTL_DSP_GET_PARAMS, &g, sizeof g, &g, sizeof g, &bytes, &st));
    const int64_t S = g.adcSamplesPerPacket;
    ASSERT_GT(S, 0);
    EXPECT_EQ(g.adcRingSamples.get(), 40100u);
    handle.reset();
    // Stream sample j is sample j % S of packet j / S + 1; channel c holds j = 2 m + c.
    const auto count = [S](int64_t j) {
        const uint64_t n = static_cast<uint64_t>(j / S) + 1;
        return static_cast<int16_t>(static_cast<uint16_t>((n << 8) + static_cast<uint64_t>(j % S)));
    };
    // Half a second of both channels, ending at their newest complete block: the channels lie
    // on the server's clock, so the module's first sample is somewhere before.
    const double t0 = client.GetChannelTime(a) + 0.1 - 0.5;
    EXPECT_NEAR(client.GetChannelTime(a), client.GetChannelTime(0), 0.35);
    std::vector<float> va(25000), vb(25000);
    ASSERT_EQ(client.ReadChannelBlock(a, 0, t0, 25000, va.data()), 25000);
    ASSERT_EQ(client.ReadChannelBlock(b, 0, t0, 25000, vb.data()), 25000);
    // Which module sample the read starts at: the one whose counts give the first values.
    const double weight = 1.0 / 1024.0;
    int64_t m0 = -1;
    for (int64_t m = 0; m < 1000000 && m0 < 0; ++m) {
        bool match = true;
        for (int64_t i = 0; i < 8 && match; ++i)
            match = va[static_cast<size_t>(i)] == static_cast<float>(count(2 * (m + i)) * weight);
        if (match) m0 = m;
    }
    ASSERT_GE(m0, 0);
    for (int64_t i = 0; i < 25000; ++i) {
        const int64_t m = m0 + i;
        ASSERT_EQ(va[static_cast<size_t>(i)], static_cast<float>(count(2 * m) * weight)) << i;
        ASSERT_EQ(vb[static_cast<size_t>(i)], static_cast<float>(count(2 * m + 1) * weight)) << i;
    }
    const std::string status = client.StatusText();
    EXPECT_NE(status.find("usbdaqA-0: 2 channels, ring 40100 samples"), std::string::npos) << status;
    EXPECT_NE(status.find("lost samples 0"), std::string::npos) << status;

    // The host goes: the module's channels end with StateChanged.
    std::atomic<bool> ended{false};
    const int cookie = client.Subscribe([&](ServerEvent e, double) {
        if (e == ServerEvent::StateChanged) ended = true;
    });
    Stop(m_host);
    EXPECT_TRUE(WaitFor([&] { return ended.load() && client.GetChannelState(a) == 1; }));
    client.Unsubscribe(cookie);  // before `ended` goes
}

int ExitOf(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LyrServer, CommandLineStatusAndTap) {
    const std::string bin = LYRSERVER_PATH;
    const std::string nowhere = m_dir + "/none/s";
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{"status", "--help"}, 0},
        {{"--version"}, 0},
        {{"--buffer", "0"}, 2},
        {{"--speed", "1e9"}, 2},
        {{"--bogus"}, 2},
        {{"tap", "U1", "-1", "x.wav"}, 2},
        {{"frobnicate"}, 2},
        {{"--socket", nowhere, "status"}, 1},
        {{"--socket", nowhere, "-c", "x rate=0"}, 1},
        {{"--socket", nowhere, "--config", m_dir + "/missing.cfg"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(ExitOf(argv), c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    }
    StartServer({"-c", "U1 rate=1000 units=V source=ramp(1)"});
    EXPECT_EQ(ExitOf({bin, "--socket", m_socket, "status"}), 0);
    const std::string file = m_dir + "/tap.wav";
    ASSERT_EQ(ExitOf({bin, "--socket", m_socket, "tap", "U1", "0.3", file}), 0);
    auto r = sound::SoundReader::Open(file);
    ASSERT_TRUE(r) << r.error().reason;
    EXPECT_EQ(r->Info().rate, 1000.0);
    ASSERT_EQ(r->Info().labels.size(), 1u);
    EXPECT_EQ(r->Info().labels[0].units, "V");
    auto v = r->ReadChannel(0, 1000);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 300u);
    // Consecutive samples of the ramp: nothing skipped or repeated.
    const auto k0 = std::llround((*v)[0] * 1000.0f);
    for (size_t i = 0; i < v->size(); ++i)
        ASSERT_FLOAT_EQ((*v)[i], static_cast<float>((k0 + static_cast<int64_t>(i)) / 1000.0)) << i;
    EXPECT_EQ(ExitOf({bin, "--socket", m_socket, "tap", "nosuch", "0.1", file}), 1);
}

// The status text grows with the channels and clients far past one control message; it
// arrives whole, through the command line as through the client.
TEST_F(LyrServer, StatusOfFourHundredChannelsArrivesWhole) {
    std::string config;
    for (int k = 1; k <= 400; ++k) config += "channel" + std::to_string(k) + " rate=100 source=const(1);";
    StartServer({"-c", config});
    ShmServer other(m_socket);
    ASSERT_EQ(other.Connect(), 0);
    ASSERT_EQ(other.CreateOutputChannels(2), 0);
    ShmServer client(m_socket);
    ASSERT_EQ(client.Connect(), 0);
    const std::string status = client.StatusText();
    EXPECT_GT(status.size(), shm::kMaxMessage * 4);
    EXPECT_NE(status.find(" channel1\n"), std::string::npos);
    EXPECT_NE(status.find(" channel400\n"), std::string::npos);
    EXPECT_NE(status.find(": pid " + std::to_string(getpid()) + ", 2 outputs\n"), std::string::npos);
    EXPECT_EQ(status.back(), '\n');

    const std::string out = m_dir + "/status.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        execl(LYRSERVER_PATH, LYRSERVER_PATH, "--socket", m_socket.c_str(), "status", static_cast<char*>(nullptr));
        _exit(127);
    }
    int exitStatus = 0;
    ASSERT_EQ(waitpid(pid, &exitStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    std::ifstream in(out);
    const std::string printed((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(printed.find(" channel400\n"), std::string::npos) << printed.size();
    EXPECT_NE(printed.find(", 2 outputs\n"), std::string::npos);
}

#ifdef LYRCALC_PATH
// lyrcalc against the shared server in real time: it computes <U1>*2 from the server's ramp
// and publishes it while another client reads it beside the input, sample for sample; the
// file it writes holds the same second of values.
TEST_F(LyrServer, LyrcalcRunPublishesItsFormulaAnotherClientReads) {
    StartServer({"-c", "U1 rate=1000 units=V source=ramp(1)"});
    const std::string csv = m_dir + "/out.csv";
    m_host =
        Spawn({LYRCALC_PATH, "run", "--server", "lyrserver:" + m_socket, "-f", "<U1>*2", "--seconds", "1", "-o", csv});
    ASSERT_GT(m_host, 0);
    ShmServer client(m_socket);
    ASSERT_EQ(client.Connect(), 0);
    const int32_t u1 = FindChannel(client, u"U1");
    ASSERT_EQ(u1, 1);
    int32_t f = -1;
    ASSERT_TRUE(WaitFor([&] {
        f = FindChannel(client, u"F1");
        return f >= 0 && client.GetChannelTime(f) >= 0.0;
    }));
    EXPECT_EQ(client.GetChannelRate(f), 1000.0f);
    // Every new block of the output while the run lasts (the output goes when lyrcalc does).
    int compared = 0;
    double last = -1.0;
    int status = 0;
    std::vector<float> vu(100), vf(100);
    for (;;) {
        const pid_t done = waitpid(m_host, &status, WNOHANG);
        const double t = client.GetChannelTime(f);
        if (t > last + 1e-9 && client.ReadChannelBlock(f, 0, t, 100, vf.data()) == 100) {
            ASSERT_EQ(client.ReadChannelBlock(u1, 0, t, 100, vu.data()), 100);
            for (size_t i = 0; i < 100; ++i) ASSERT_EQ(vf[i], 2.0f * vu[i]) << "t " << t << " sample " << i;
            ++compared;
            last = t;
        }
        if (done == m_host) break;
        ASSERT_EQ(done, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_host = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(compared, 3);
    // The output left with its owner.
    EXPECT_TRUE(WaitFor([&] { return FindChannel(client, u"F1") < 0; }));

    // The file: one second at the formula's rate, the server's times, 2 x the ramp's value.
    std::ifstream in(csv);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "time [s],F1: <U1>*2");
    int rows = 0;
    double first = -1.0;
    while (std::getline(in, line)) {
        double time = 0, value = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf", &time, &value), 2) << line;
        if (rows == 0) first = time;
        EXPECT_NEAR(time, first + rows / 1000.0, 1e-6);
        ASSERT_NEAR(value, 2.0 * time, 1e-5) << line;
        ++rows;
    }
    EXPECT_EQ(rows, 1000);
    EXPECT_GE(first, 0.0);
    EXPECT_LE(first, last);
}
#endif

#if defined(LYR_FORMULA_PATH) && defined(LYR_SIGFILTER_PATH)
// The suite on one shared server: the formula program computes <U1>*2, the filter program
// (started by a host, as a host program would) filters that formula channel, and a third
// client reads the filter's output beside its input, sample for sample.
TEST_F(LyrServer, FilterProgramFiltersAFormulaChannelOfTheFormulaProgram) {
    StartServer({"-c", "U1 rate=1000 units=V source=sine(5,1)"});
    const std::string config = m_dir + "/config/";
    fs::create_directories(config);
    std::ofstream(config + "LYRFormula.cfg")
        << "[LYRFormula.exe]\nChannel_qualtity=1\n0_Formula_line=<U1>*2\n0_ChanName_line=Double\n";
    const std::vector<std::pair<std::string, std::string>> env = {
        {"LYR_DIR_CONFIG", config}, {"LYR_RUN_DIR", m_dir + "/programs"}, {"QT_QPA_PLATFORM", "offscreen"}};
    m_host = Spawn({LYR_FORMULA_PATH, "--headless", "--server", "lyrserver:" + m_socket}, env);
    ShmServer client(m_socket);
    ASSERT_EQ(client.Connect(), 0);
    int32_t d = -1;
    ASSERT_TRUE(WaitFor([&] { return (d = FindChannel(client, u"Double")) >= 0 && client.GetChannelTime(d) >= 0.0; }));
    // The formula program starts at the server's current block; the filter reads from there on.
    const double formulaStart = client.GetChannelTime(d);

    // The host's commands come through a FIFO that stays open while the test looks.
    const std::string fifo = m_dir + "/commands";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t filter = Spawn(
        {LYRHOST_PATH, "run", "--script", fifo, LYR_SIGFILTER_PATH, "--headless", "--server", "lyrserver:" + m_socket},
        env);
    std::ofstream commands(fifo);
    // One filter, its input the formula channel (code 10: filter 1's input index).
    commands << "cmd 0 1\ncmd 10 " << d << "\n" << std::flush;
    int32_t f = -1;
    ASSERT_TRUE(WaitFor([&] {
        f = FindChannel(client, u"Фильтр 1");
        return f >= 0 && client.GetChannelTime(f) >= 0.0;
    }));
    const double first = std::max(client.GetChannelTime(f), formulaStart);
    ASSERT_TRUE(WaitFor([&] { return client.GetChannelTime(f) >= first + 0.5; }));
    // A formula worker that lags behind on a loaded machine and is told to resynchronise (the
    // filter program's outputs changing their parameters) skips to the current block: the
    // comparison takes a stretch that both channels hold.
    std::vector<float> in(200), out(200);
    ASSERT_TRUE(WaitFor([&] {
        const double t = client.GetChannelTime(f) - 0.3;
        return client.ReadChannelBlock(d, 0, t, 200, in.data()) == 200 &&
               client.ReadChannelBlock(f, 0, t, 200, out.data()) == 200;
    }));
    // A linear filter without stages passes its input through.
    for (size_t i = 0; i < 200; ++i) ASSERT_NEAR(out[i], in[i], 1e-6f) << i;
    commands << "quit\n" << std::flush;
    commands.close();
    // The host closes the filter program and ends by itself.
    int status = -1;
    EXPECT_TRUE(WaitFor([&] { return waitpid(filter, &status, WNOHANG) == filter; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!WIFEXITED(status)) Stop(filter, SIGKILL);
}
#endif

#ifdef LYR_FORMULA_PATH
// The formula program as a client of the shared server: it computes <U1>*2 from the server's
// input and publishes it; another client reads it beside the input, sample for sample.
TEST_F(LyrServer, FormulaProgramPublishesAChannelAnotherClientReads) {
    StartServer({"-c", "U1 rate=1000 units=V source=ramp(1)"});
    const std::string config = m_dir + "/config/";
    fs::create_directories(config);
    std::ofstream(config + "LYRFormula.cfg")
        << "[LYRFormula.exe]\nChannel_qualtity=1\n0_Formula_line=<U1>*2\n0_ChanName_line=Double\n";
    m_host = Spawn({LYR_FORMULA_PATH, "--headless", "--server", "lyrserver:" + m_socket},
                   {{"LYR_DIR_CONFIG", config}, {"QT_QPA_PLATFORM", "offscreen"}});
    ShmServer client(m_socket);
    ASSERT_EQ(client.Connect(), 0);
    int32_t d = -1;
    ASSERT_TRUE(WaitFor([&] {
        d = FindChannel(client, u"Double");
        return d >= 0 && client.GetChannelTime(d) >= 0.0;
    }));
    // The program starts at the server's current block: wait for half a second of its output.
    const double first = client.GetChannelTime(d);
    ASSERT_TRUE(WaitFor([&] { return client.GetChannelTime(d) >= first + 0.5; }));
    const int32_t u1 = FindChannel(client, u"U1");
    // The newest block the program wrote (its history starts when the program did).
    const double t = client.GetChannelTime(d);
    std::vector<float> vu(100), vd(100);
    ASSERT_EQ(client.ReadChannelBlock(u1, 0, t, 100, vu.data()), 100);
    ASSERT_EQ(client.ReadChannelBlock(d, 0, t, 100, vd.data()), 100);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(vd[i], 2.0f * vu[i]) << i;
    EXPECT_EQ(client.GetChannelRate(d), 1000.0f);
}
#endif

}  // namespace
}  // namespace lyr::server
