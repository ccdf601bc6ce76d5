// End to end: the usbdaqA host in its own process with an emulated module, driven through
// the client library.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/DspProtocol.h"
#include "drivers/usbdaqA/ModelA.h"
#include "platform/usb/EmulatedModule.h"
#include "platform/wdf/ControlProtocol.h"
#include "platform/wdf/PassDescriptor.h"
#include "platform/wdf/client/DeviceClient.h"
#include "platform/wdf/tests/RunCommand.h"

namespace {

using namespace lyr::usbdaq;
using lyr::wdf::client::DeviceHandle;

// A usbdaqA host in a child process, its standard error kept in a file.
struct HostProcess {
    // Process id of the running host. It is 0 before the first start and again after Stop, which
    // Stop takes as nothing to do.
    pid_t pid = 0;
    std::string errFile;

    // Starts the host; nofile > 0 lowers its descriptor limit first.
    void Start(const std::string& runDir, const std::vector<std::string>& args, rlim_t nofile = 0) {
        // The child leaves this function through execv or _exit, so it cannot fall back into the
        // test runner and run the tests a second time.
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Set after the fork, so the run folder reaches the host's environment while that of
            // the test process stays as it was.
            setenv("USBDAQ_RUN_DIR", runDir.c_str(), 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            if (!errFile.empty()) {
                // O_TRUNC empties the file at each start, so the messages read from it later
                // belong to this run of the host.
                int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(err, 2);
            }
            // Lowered after the redirections, which need descriptors themselves. Soft and hard
            // limit get the same value, so an unprivileged host cannot raise its own limit again.
            if (nofile) {
                rlimit rl{nofile, nofile};
                setrlimit(RLIMIT_NOFILE, &rl);
            }
            // execv wants an array of non-const pointers that ends with a null pointer. The
            // strings themselves stay owned by args, which outlives the call.
            std::vector<char*> argv{const_cast<char*>(USBDAQA_PATH)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(USBDAQA_PATH, argv.data());
            // Reached when execv fails. _exit skips the exit handlers and buffered output copied
            // from the test process; WaitFor then sees the early exit.
            _exit(127);
        }
    }

    // Waits until the host publishes the socket.
    void WaitFor(const std::string& socket) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct stat st;
        while (stat(socket.c_str(), &st) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "host did not publish " << socket;
            int status;
            // waitpid with WNOHANG gives 0 while the child still runs. A host that died during
            // startup fails the test here at once instead of after the full 20 seconds.
            ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "host exited early";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Stops the host with SIGTERM and returns its exit status (-1 if it had to be killed).
    int Stop() {
        // Lets TearDown call this again after a test has stopped the host itself. Without the
        // check, kill with pid 0 would signal the whole process group, the test included.
        if (pid <= 0) return 0;
        kill(pid, SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                // The blocking wait reaps the killed child, so no zombie stays behind.
                waitpid(pid, &status, 0);
                pid = 0;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid = 0;
        // Death by a signal also counts as -1, so a result of 0 from a running host means that it
        // handled SIGTERM and left with exit code 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Processor time the host has used so far, in seconds.
    [[nodiscard]] double CpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or parentheses, so
        // counting starts behind the last one. Skipping ") " makes the first word read field 3 of
        // the line.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string f;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i)
            if (i >= 14) ticks += std::stod(f);  // utime, stime
        // The kernel counts in clock ticks: with 100 ticks a second, utime 7 and stime 3 give 0.1
        // seconds.
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // Reads the whole file afresh on each call, so a test can poll it while the host is still
    // writing.
    [[nodiscard]] std::string Errors() const {
        std::ifstream in(errFile);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// Gives each test a temporary folder of its own with a module description and, unless m_startHost
// is cleared, a running host that serves the emulated module.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/usbdaq-host-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_base = tmpl;
        m_runDir = m_base + "/run";
        m_moduleFile = m_base + "/module.conf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a host reads it. Answers and several tests rely on the four input channels given
        // here.
        std::ofstream(m_moduleFile) << "adc_channels = 4\ndac_channels = 2\npacket_rate = 20000\nname = unused\n";
        // The first host in a fresh run folder gets index 0.
        m_socket = SocketOf("usbdaqA-0");
        // The paths and the module file are ready by now, so a derived fixture can start the host
        // with its own arguments or limits.
        if (!m_startHost) return;
        m_host.errFile = m_base + "/host.err";
        m_host.Start(m_runDir, {"--emulate", m_moduleFile});
        m_host.WaitFor(m_socket);
    }

    int StopHost() { return m_host.Stop(); }

    void TearDown() override {
        // The host goes first, so it is not still using the folder while that is being deleted.
        StopHost();
        std::string cmd = "rm -rf '" + m_base + "'";
        (void)std::system(cmd.c_str());
    }

    std::string SocketOf(const std::string& name) const {
        return m_runDir + "/" + lyr::usbdaqA::Model().interfaceClass + "/" + name;
    }

    // Looks the device up through its interface class, as a client would, and expects exactly one.
    // If none is found it tries the known socket path, so that the failure carries an error text.
    // The result can be null; callers check it.
    std::unique_ptr<DeviceHandle> Open() {
        auto found = lyr::wdf::client::FindDevices(lyr::usbdaqA::Model().interfaceClass, m_runDir);
        EXPECT_EQ(found.size(), 1u);
        std::string error;
        auto h = DeviceHandle::Open(found.empty() ? m_socket : found[0], &error);
        EXPECT_TRUE(h) << error;
        return h;
    }

    // Sends p as the input and receives the answer into the same structure, then checks the
    // transport, the status and the returned length. The driver's own verdict in p.result is left
    // to the caller, since some tests expect a refusal there. The caller buffer, if given, travels
    // along with the request.
    static DSP_PARAMS Call(DeviceHandle& h, std::uint32_t code, DSP_PARAMS p, void* caller = nullptr,
                           std::uint32_t callerLength = 0) {
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 0;
        EXPECT_TRUE(h.DeviceIoControl(code, &p, sizeof p, &p, sizeof p, &bytes, &status, caller, callerLength))
            << h.LastError();
        EXPECT_EQ(status, lyr::wdf::STATUS_SUCCESS);
        EXPECT_EQ(bytes, sizeof p);
        return p;
    }

    std::string m_base, m_runDir, m_socket, m_moduleFile;
    HostProcess m_host;
    bool m_startHost = true;  // a fixture that starts its hosts itself clears it
};

// Goes through a whole client session: set the packet layout, map the ring, start, compare samples
// read directly from the mapping, stop, unmap, close. The mapping count is checked after mapping
// and after unmapping, to show that the client library follows both.
TEST_F(HostTest, StreamThroughTheMappedRing) {
    auto h = Open();
    ASSERT_TRUE(h);
    DSP_PARAMS p = Call(*h, IOCTL_DSP_READ_STATE, DSP_PARAMS{});
    EXPECT_EQ(p.result, 0u);
    EXPECT_EQ(p.adcChannels, 4);
    EXPECT_STREQ(p.modelName, "LYRD01");
    // 160 samples in a packet and 8 packets in a transfer make 1280 samples per transfer. The
    // position arithmetic below depends on the 160.
    p.adcSamplesPerPacket = 160;
    p.adcPacketsPerTransfer = 8;
    p.adcChannelMask = 0x3;
    EXPECT_EQ(Call(*h, IOCTL_DSP_SET_PARAMS, p).result, 0u);
    DSP_PARAMS m = Call(*h, IOCTL_DSP_MAP_RING, DSP_PARAMS{});
    ASSERT_EQ(m.result, 0u);
    EXPECT_EQ(h->MappingCount(), 1u);
    const auto* ring = reinterpret_cast<const std::uint16_t*>(m.adcRingUserAddress.get());
    // Counted in 16-bit samples, not bytes, and equal to adcRingSamples in the model
    // configuration.
    const std::uint32_t R = m.adcRingSamples;
    ASSERT_EQ(R, 0x100000u);
    EXPECT_EQ(Call(*h, IOCTL_DSP_START, DSP_PARAMS{}).result, 0u);

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    DSP_PARAMS g;
    // Polls until at least 2000 packets have arrived, so there are 100 finished ones to look back
    // on; the deadline ends the wait if the stream stalls.
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g = Call(*h, IOCTL_DSP_GET_PARAMS, DSP_PARAMS{});
    } while (g.adcPacketNumber < 2000);
    // The 100 packets behind the published write position, straight from the shared pages.
    const std::uint64_t last = g.adcPacketNumber;
    const std::uint32_t pos = g.adcWritePosition;
    // The position is the sample count wrapped at the ring size. Packet 2000 ends at 320000, still
    // in the first pass; packet 6554 ends at 1048640, which wraps to 64.
    EXPECT_EQ(pos, (last * 160) % R);
    for (std::uint64_t k = 0; k < 100; ++k) {
        const std::uint64_t n = last - k;
        // Start of packet n, counted back from the write position. R is added before the
        // subtraction so the unsigned value cannot drop below zero: with pos 64 and k 0 the packet
        // starts at R - 96 and runs over the end of the ring. The stream goes on during the check,
        // but the ring holds over 6500 packets, so these 100 are far from being overwritten.
        const std::uint32_t at = static_cast<std::uint32_t>((pos + R - (k + 1) * 160) % R);
        // A step of 13 samples the packet at 13 places, 0 to 156. The index wraps for each sample
        // because a packet can cross the end of the ring.
        for (unsigned i = 0; i < 160; i += 13)
            ASSERT_EQ(ring[(at + i) % R], lyr::usb::EmulatedModule::SampleValue(n, i))
                << "packet " << n << " sample " << i;
    }
    EXPECT_EQ(Call(*h, IOCTL_DSP_STOP, DSP_PARAMS{}).result, 0u);
    EXPECT_EQ(Call(*h, IOCTL_DSP_GET_PARAMS, DSP_PARAMS{}).adcRunning, 0);
    DSP_PARAMS u{};
    // The address returned by the map request is what names the mapping to remove.
    u.adcRingUserAddress = m.adcRingUserAddress.get();
    EXPECT_EQ(Call(*h, IOCTL_DSP_UNMAP_RING, u).result, 0u);
    EXPECT_EQ(h->MappingCount(), 0u);
    h.reset();
    EXPECT_EQ(StopHost(), 0);
    struct stat st;
    EXPECT_NE(stat(m_socket.c_str(), &st), 0);  // the socket went with the host
}

TEST_F(HostTest, FoldersAndSocketAreNotOpenToOthers) {
    struct stat st;
    ASSERT_EQ(stat(m_runDir.c_str(), &st), 0);
    // The mask drops the file type bits, so this compares the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((m_runDir + "/" + lyr::usbdaqA::Model().interfaceClass).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(m_socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// Connects without the client library, so a test can send bytes that DeviceHandle would not
// produce. SOCK_SEQPACKET keeps message boundaries: one send arrives as one message. Returns -1 on
// failure; otherwise the caller owns the descriptor.
int RawConnect(const std::string& path, int flags = 0) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is left out of the copy, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the host closed the connection (bounded wait).
bool ClosedByHost(int fd) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[64];
    // recv gives 0 when the peer has closed. A reply gives a positive count and the timeout gives
    // -1, so both count as not closed.
    return recv(fd, b, sizeof b, 0) == 0;
}

// Sends one malformed message per fresh connection and expects the host to close that connection,
// while a well-behaved handle opened beforehand keeps getting answers.
TEST_F(HostTest, MalformedMessagesCloseOnlyTheirConnection) {
    auto good = Open();
    ASSERT_TRUE(good);
    lyr::wdf::ctl::MessageHeader h{};
    // A well-formed request header without buffers. Most cases below copy it and spoil one
    // property, so the rejection can be put down to that property.
    h.magic = lyr::wdf::ctl::kMagic;
    h.kind = lyr::wdf::ctl::kRequest;
    h.code = IOCTL_DSP_GET_PARAMS;
    struct Case {
        const char* what;
        std::function<void(int)> send;
    } cases[] = {
        {"short message", [](int fd) { (void)send(fd, "xy", 2, 0); }},
        {"bad magic",
         [&](int fd) {
             auto b = h;
             b.magic = 1;
             (void)send(fd, &b, sizeof b, 0);
         }},
        {"unknown kind",
         [&](int fd) {
             auto b = h;
             b.kind = 77;
             (void)send(fd, &b, sizeof b, 0);
         }},
        {"lengths disagree with the message",
         [&](int fd) {
             auto b = h;
             // The header announces 2072 input bytes, but the message ends right after the header.
             b.inputLength = 2072;
             b.outputLength = 2072;
             (void)send(fd, &b, sizeof b, 0);
         }},
        {"oversized buffer",
         [&](int fd) {
             auto b = h;
             // Announces an answer of 1 GiB.
             b.outputLength = 1u << 30;
             (void)send(fd, &b, sizeof b, 0);
         }},
        {"descriptor attached",
         [&](int fd) {
             // The header stays valid here; the attached descriptor is the one thing wrong with
             // the message.
             int passed = open("/dev/null", O_RDONLY);
             iovec iov{&h, sizeof h};
             msghdr msg{};
             msg.msg_iov = &iov;
             msg.msg_iovlen = 1;
             lyr::wdf::PassDescriptor pass;
             pass.Attach(msg, passed);
             (void)sendmsg(fd, &msg, 0);
             // The message in flight holds its own reference to the open file, so closing this
             // copy does not take it back.
             close(passed);
         }},
        {"a map answer nobody asked for",
         [&](int fd) {
             auto b = h;
             b.kind = lyr::wdf::ctl::kMapResult;
             (void)send(fd, &b, sizeof b, 0);
         }},
    };
    for (const Case& c : cases) {
        int fd = RawConnect(m_socket);
        ASSERT_GE(fd, 0);
        c.send(fd);
        EXPECT_TRUE(ClosedByHost(fd)) << c.what;
        close(fd);
        EXPECT_EQ(Call(*good, IOCTL_DSP_GET_PARAMS, DSP_PARAMS{}).adcChannels, 4) << c.what;
    }
}

// A fork shares the connection, but a mapping belongs to the process that made it. The child's
// attempt to unmap must be refused, and the parent must still be able to unmap afterwards.
TEST_F(HostTest, SharedHandleNeverLetsAnotherProcessRemoveAMapping) {
    auto h = Open();
    ASSERT_TRUE(h);
    DSP_PARAMS m = Call(*h, IOCTL_DSP_MAP_RING, DSP_PARAMS{});
    ASSERT_EQ(m.result, 0u);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Same connection, another process: the host sees the child's pid on its message.
        DSP_PARAMS u{};
        u.adcRingUserAddress = m.adcRingUserAddress.get();
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 0;
        bool ok = h->DeviceIoControl(IOCTL_DSP_UNMAP_RING, &u, sizeof u, &u, sizeof u, &bytes, &status);
        // The refusal comes as an answered request with a successful status and kResultBlocked in
        // the result. The verdict goes out as the exit code, because a failed expectation in the
        // child would not reach the parent's test run.
        _exit(ok && status == 0 && u.result == kResultBlocked ? 0 : 1);
    }
    int status = 0;
    // Waiting here also keeps the two processes from having requests on the shared connection at
    // the same time.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DSP_PARAMS u{};
    u.adcRingUserAddress = m.adcRingUserAddress.get();
    // Success shows that the refused attempt left the mapping in place.
    EXPECT_EQ(Call(*h, IOCTL_DSP_UNMAP_RING, u).result, 0u);
}

TEST_F(HostTest, CallerBuffersTravelWithTheirRequests) {
    auto h = Open();
    ASSERT_TRUE(h);
    std::vector<std::uint8_t> out(300), in(300, 0xEE);
    // The value is i * 7 modulo 256, so 37 gives 259 and is stored as 3. The pattern differs from
    // the 0xEE fill of the receiving buffer, so a read that copied nothing would show.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    DSP_PARAMS p{};
    p.userBuffer = reinterpret_cast<std::uintptr_t>(out.data());
    p.userLength = 300;
    // The address is passed twice: inside the parameters, where the driver looks for it, and to
    // the client library, which sends the buffer with the request.
    EXPECT_EQ(Call(*h, IOCTL_DSP_WRITE_BLOCK, p, out.data(), 300).result, 0u);
    p.userBuffer = reinterpret_cast<std::uintptr_t>(in.data());
    p.userLength = 300;
    DSP_PARAMS r = Call(*h, IOCTL_DSP_READ_BLOCK, p, in.data(), 300);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.userLength, 300u);
    EXPECT_EQ(in, out);
    // An address outside the buffer that travelled with the request fails the probe.
    p.userBuffer = reinterpret_cast<std::uintptr_t>(in.data()) + 100;
    // The range starts 100 bytes into the buffer and still asks for 300, so it ends 100 bytes past
    // it. The request itself completes; the failure is reported in the result field.
    EXPECT_EQ(Call(*h, IOCTL_DSP_READ_BLOCK, p, in.data(), 300).result, 5u);
}

std::unique_ptr<DeviceHandle> OpenPath(const std::string& path) {
    std::string error;
    auto h = DeviceHandle::Open(path, &error);
    EXPECT_TRUE(h) << error;
    return h;
}

// Reports instead of failing the test, so it also serves where a refusal is expected. The status
// starts as 1, so one that was not filled in does not pass for success.
bool Answers(DeviceHandle& h) {
    DSP_PARAMS p{};
    std::uint32_t bytes = 0;
    lyr::wdf::NTSTATUS status = 1;
    return h.DeviceIoControl(IOCTL_DSP_GET_PARAMS, &p, sizeof p, &p, sizeof p, &bytes, &status) && status == 0 &&
           p.adcChannels == 4;
}

class HostLimitsTest : public HostTest {
protected:
    void SetUp() override {
        // Must be cleared before the base SetUp runs, which reads it to decide whether to start a
        // host.
        m_startHost = false;
        HostTest::SetUp();
    }
};

// More connections than the host has descriptors for: the host neither spins nor stops
// serving; once they are closed a normal client is served at once and the host is idle.
TEST_F(HostLimitsTest, DescriptorExhaustionNeitherSpinsNorStopsServing) {
    m_host.errFile = m_base + "/host.err";
    m_host.Start(m_runDir, {"--emulate", m_moduleFile}, 64);
    m_host.WaitFor(m_socket);
    {
        // One handle served before the flood, as any host serves some: the undefined-behaviour
        // sanitizer checks a type the first time it meets it with a pipe of its own, which a
        // process without descriptors cannot make.
        auto first = OpenPath(m_socket);
        ASSERT_TRUE(first && Answers(*first));
    }
    std::vector<int> connections;
    for (int i = 0; i < 200; ++i) {
        // Non-blocking, so a connect that finds the queue full fails at once instead of waiting
        // for a host that cannot accept. Failed attempts are left out of the list.
        const int fd = RawConnect(m_socket, SOCK_NONBLOCK);
        if (fd >= 0) connections.push_back(fd);
    }
    // More connections than the host's limit of 64 descriptors, so the shortage is certain to have
    // been reached.
    ASSERT_GT(connections.size(), 64u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double before = m_host.CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A busy loop would use about 0.5 seconds of processor time in this interval; 0.15 leaves room
    // for slow machines.
    EXPECT_LT(m_host.CpuSeconds() - before, 0.15) << "the host spins while out of descriptors";
    for (int fd : connections) close(fd);

    // Served within a second of the close: a client refused while the host still frees the
    // closed connections' descriptors tries again.
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<DeviceHandle> h;
    std::string why;
    do {
        h = OpenPath(m_socket);
        ASSERT_TRUE(h) << m_host.Errors();
        if (Answers(*h)) break;
        why = h->LastError();
        // Dropped after a refused attempt, so that a null handle behind the loop means the second
        // ran out without an answer.
        h.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1));
    ASSERT_TRUE(h) << "not served within a second: " << why << "\n" << m_host.Errors();
    h.reset();
    const double idle = m_host.CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(m_host.CpuSeconds() - idle, 0.05) << "the host is not idle";
    const std::string errors = m_host.Errors();
    const auto first = errors.find("out of file descriptors");
    EXPECT_NE(first, std::string::npos) << errors;
    // Searching on from just behind the first hit finds a second report, if there is one.
    EXPECT_EQ(errors.find("out of file descriptors", first + 1), std::string::npos) << "said more than once";
}

// The first two handles stay open throughout, so all three later ones exceed the cap. Opening
// still succeeds; the refusal shows at the first request, with its reason in LastError, and the
// host's log mentions the cap once for the three.
TEST_F(HostLimitsTest, ConnectionsBeyondTheCapAreRefusedAndSaidOnce) {
    m_host.errFile = m_base + "/host.err";
    m_host.Start(m_runDir, {"--emulate", m_moduleFile, "--max-connections", "2"});
    m_host.WaitFor(m_socket);
    auto a = OpenPath(m_socket), b = OpenPath(m_socket);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(Answers(*a));
    EXPECT_TRUE(Answers(*b));
    for (int i = 0; i < 3; ++i) {
        auto c = OpenPath(m_socket);
        ASSERT_TRUE(c);
        EXPECT_FALSE(Answers(*c));
        EXPECT_NE(c->LastError().find("2 open handles"), std::string::npos) << c->LastError();
    }
    const std::string errors = m_host.Errors();
    const auto first = errors.find("at most 2 connections");
    EXPECT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find("at most 2", first + 1), std::string::npos) << errors;
}

// A second host with the same run folder serves under the next index; neither takes the
// other's name, and the folder stays while one of them serves.
TEST_F(HostTest, ASecondHostTakesTheNextFreeName) {
    // Shares the run folder with the fixture's host but has no error file, so its messages go to
    // the test's own standard error.
    HostProcess second;
    second.Start(m_runDir, {"--emulate", m_moduleFile});
    const std::string other = SocketOf("usbdaqA-1");
    second.WaitFor(other);
    auto first = OpenPath(m_socket), next = OpenPath(other);
    ASSERT_TRUE(first && next);
    EXPECT_TRUE(Answers(*first));
    EXPECT_TRUE(Answers(*next));
    next.reset();
    EXPECT_EQ(second.Stop(), 0);
    struct stat st;
    EXPECT_NE(stat(other.c_str(), &st), 0);
    // The second host removed its own socket; the first one's must survive, both for the handle
    // already open and for a new connection.
    EXPECT_EQ(stat(m_socket.c_str(), &st), 0);
    EXPECT_TRUE(Answers(*first));
    auto again = OpenPath(m_socket);
    ASSERT_TRUE(again);
    EXPECT_TRUE(Answers(*again));
}

// A child process opens its own handle, maps the input ring, starts the input stream and
// waits; returns its pid once the stream runs.
pid_t StartStreamInChild(const std::string& socket) {
    // The child reports over this pipe with a single byte, so the parent returns once the stream
    // has started or failed, without guessing at a delay.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        std::string error;
        auto h = DeviceHandle::Open(socket, &error);
        DSP_PARAMS p{};
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 1;
        bool ok = h && h->DeviceIoControl(IOCTL_DSP_MAP_RING, &p, sizeof p, &p, sizeof p, &bytes, &status) &&
                  status == 0 && p.result == 0;
        // The map answer was written into p, so it is cleared before being reused as the start
        // request.
        p = DSP_PARAMS{};
        ok = ok && h->DeviceIoControl(IOCTL_DSP_START, &p, sizeof p, &p, sizeof p, &bytes, &status) && status == 0 &&
             p.result == 0;
        const char c = ok ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        // Keeps the handle and its mapping open until the parent kills the process, and keeps the
        // child from returning into the test.
        for (;;) pause();
    }
    // With the parent's write end closed, the read below ends with 0 if the child dies before
    // reporting; otherwise it would wait forever.
    close(ready[1]);
    char c = 0;
    const bool started = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    if (!started) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// Polls until the input stream is in the wanted state. The state is read before the deadline is
// checked, so a limit of 0 still makes one query. A failed request gives false, whichever state
// was asked for.
bool InputRunsWithin(DeviceHandle& h, bool running, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        DSP_PARAMS g{};
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 1;
        if (!h.DeviceIoControl(IOCTL_DSP_GET_PARAMS, &g, sizeof g, &g, sizeof g, &bytes, &status)) return false;
        if ((g.adcRunning != 0) == running) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(HostTest, AKilledClientsStreamIsStoppedUnlessAnotherHandleMapsItsRing) {
    auto watcher = Open();
    ASSERT_TRUE(watcher);
    // Nobody else maps the ring: the stream stops with the handle that started it.
    pid_t child = StartStreamInChild(m_socket);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(InputRunsWithin(*watcher, true, std::chrono::milliseconds(100)));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(InputRunsWithin(*watcher, false, std::chrono::seconds(5)));
    // The host says so once the stop has finished.
    const std::string said = "stopped the input and output streams of process " + std::to_string(child);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The stream can read as stopped before the message is written, so the log is polled
    // separately.
    while (m_host.Errors().find(said) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(m_host.Errors().find(said), std::string::npos) << m_host.Errors();
    // Another handle maps the input ring: it keeps the stream, which stops when it closes.
    DSP_PARAMS m = Call(*watcher, IOCTL_DSP_MAP_RING, DSP_PARAMS{});
    ASSERT_EQ(m.result, 0u);
    child = StartStreamInChild(m_socket);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(InputRunsWithin(*watcher, true, std::chrono::milliseconds(100)));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Gives the host time to notice the death and, wrongly, stop the stream. The check after it
    // takes the current state, without a grace period.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(InputRunsWithin(*watcher, true, std::chrono::milliseconds(0))) << m_host.Errors();
    watcher.reset();
    // The watcher's handle had to close to release the ring, so a new one is needed to see the
    // stream stop.
    auto last = Open();
    ASSERT_TRUE(last);
    EXPECT_TRUE(InputRunsWithin(*last, false, std::chrono::seconds(5)));
}

// Two handles against each other: one loops start and stop of the output stream, the other
// stops the input and the output stream in turn and now and then starts the input (each input
// stop waits for its request's abort, about a second). The streams end stopped, the host still
// serves and exits on SIGTERM.
TEST_F(HostTest, StartStopStormEndsStoppedAndTheHostExitsOnSigterm) {
    auto a = Open(), b = Open();
    ASSERT_TRUE(a && b);
    std::atomic<bool> failed{false};
    // Records a failed transport and ignores the driver's result, since the two threads may well
    // start a running stream or stop a stopped one. Direction 0 is the input, 1 the output.
    auto send = [&](DeviceHandle& h, std::uint32_t code, int direction) {
        DSP_PARAMS p{};
        p.direction = static_cast<std::uint16_t>(direction);
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 0;
        if (!h.DeviceIoControl(code, &p, sizeof p, &p, sizeof p, &bytes, &status)) failed = true;
    };
    auto starter = [&] {
        for (int round = 0; round < 300 && !failed; ++round) {
            send(*a, IOCTL_DSP_START, 1);
            send(*a, IOCTL_DSP_STOP, 1);
        }
    };
    auto stopper = [&] {
        for (int round = 0; round < 300 && !failed; ++round) {
            // True in rounds 75 and 225. Both are odd and stop the output, so the input started
            // there runs until the even round that follows stops it.
            if (round % 150 == 75) send(*b, IOCTL_DSP_START, 0);
            send(*b, IOCTL_DSP_STOP, round % 2);
        }
    };
    // A host that deadlocks never answers; bound the wait and end it so the calls return.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            failed = true;
            // Killing the host breaks the connections, so blocked calls return with an error and
            // the joins below can finish.
            kill(m_host.pid, SIGKILL);
        }
    });
    std::thread ta(starter), tb(stopper);
    ta.join();
    tb.join();
    send(*a, IOCTL_DSP_STOP, 0);
    DSP_PARAMS g{};
    std::uint32_t bytes = 0;
    lyr::wdf::NTSTATUS status = 1;
    const bool answered = a->DeviceIoControl(IOCTL_DSP_GET_PARAMS, &g, sizeof g, &g, sizeof g, &bytes, &status);
    // Set after the last request has been answered, so the watchdog covers that one too. The
    // thread is joined before the assertions, which may leave the function, and destroying a
    // joinable thread ends the process.
    done = true;
    watchdog.join();
    ASSERT_FALSE(failed) << "start and stop did not all return";
    ASSERT_TRUE(answered && status == 0);
    EXPECT_EQ(g.adcRunning, 0);
    EXPECT_EQ(g.dacRunning, 0);
    EXPECT_TRUE(Answers(*b));
    a.reset();
    b.reset();
    EXPECT_EQ(StopHost(), 0);
}

// Runs the host with the arguments (bounded by `timeout`); returns its exit code, with its
// standard output and error in *out.
int RunHost(const std::string& runDir, const std::string& args, std::string* out) {
    // Joins both outputs so the caller can search one text. The run ends after 10 seconds if the
    // host starts serving instead of exiting; timeout then reports 124, which no case expects.
    return lyr::wdf::test::RunCommand(
        "USBDAQ_RUN_DIR='" + runDir + "' timeout 10 " USBDAQA_PATH " " + args + " 2>&1 </dev/null", out);
}

// Exit code 0 goes with help and version, 1 with a file that cannot be used and 2 with a wrong
// command line. No host is running beside these short runs.
TEST_F(HostLimitsTest, CommandLineConventionsAndFilesThatCannotBeRead) {
    // Two unprintable bytes as a value; the error message has to show them in escaped form.
    std::ofstream(m_base + "/binary.conf") << "adc_channels = \x01\xfe\n";
    struct Case {
        std::string args;
        int exit;
        const char* mentions;
    } cases[] = {
        {"--help", 0, "usage: usbdaqA"},
        {"-h", 0, "packet_rate = 0"},
        {"--version", 0, "usbdaqA 0.1"},
        {"--emulate /tmp", 1, "\"/tmp\": not a regular file"},
        {"--emulate " + m_base + "/none.conf", 1, "none.conf\": No such file"},
        {"--emulate " + m_moduleFile + " --parameters /nonexist.conf", 1, "\"/nonexist.conf\": No such file"},
        {"--emulate " + m_base + "/binary.conf", 1, "\\x01\\xFE"},
        {"--emulate " + m_moduleFile + " --max-connections 0", 2, "--max-connections"},
        {"--emulate " + m_moduleFile + " --max-connections 12x", 2, "12x"},
        {"--emulate", 2, "--emulate"},
        {"--bogus", 2, "--bogus"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(RunHost(m_runDir, c.args, &out), c.exit) << c.args << ": " << out;
        EXPECT_NE(out.find(c.mentions), std::string::npos) << c.args << ": " << out;
    }
}

}  // namespace
