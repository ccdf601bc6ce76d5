// Two lyrserver processes federated over DDS on this machine (loopback configuration): a
// generator exported by one, imported by the other and read by a client of the second; the
// exporter killed and restarted; the importer stalled. Then the same across two network
// namespaces joined by a veth pair, where the machine allows them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/ChannelStore.h"
#include "platform/server/shm/ShmServer.h"
#include "platform/text/TextUtf.h"

namespace lyr::server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
bool WaitFor(F done, double seconds = 15.0) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class Federation : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lyr-federation-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The channel name carries the process id: federation tests that run side by side on
        // one machine never import each other's channels.
        m_channel = "G" + std::to_string(getpid());
        m_alpha = "alpha" + std::to_string(getpid());
    }
    void TearDown() override {
        for (pid_t& p : m_children) Stop(p, SIGKILL);
        fs::remove_all(m_dir);
    }

    pid_t StartServer(const std::string& name, const std::vector<std::string>& extra, const std::string& uri,
                      const std::string& netns = {}) {
        const std::string socket = m_dir + "/" + name + ".sock";
        std::vector<std::string> argv;
        if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
        argv.insert(argv.end(), {LYRSERVER_PATH, "--socket", socket, "--name", name});
        argv.insert(argv.end(), extra.begin(), extra.end());
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("CYCLONEDDS_URI", uri.c_str(), 1);
            freopen("/dev/null", "w", stdout);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        m_children.push_back(pid);
        struct stat st {};
        EXPECT_TRUE(WaitFor([&] { return stat(socket.c_str(), &st) == 0; })) << name << " did not start";
        return pid;
    }

    static void Stop(pid_t& pid, int signal = SIGTERM) {
        if (pid <= 0) return;
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }

    std::string Socket(const std::string& name) const { return m_dir + "/" + name + ".sock"; }
    std::vector<std::string> ExportArgs(int rate = 1000) const {
        return {"-c", m_channel + " rate=" + std::to_string(rate) + " units=V source=ramp(1)", "--dds-export",
                m_channel};
    }
    // The importing server's history is sized by its own fastest channel: give it one as fast
    // as the imports.
    std::vector<std::string> ImportArgs(int rate = 1000) const {
        return {"-c", "L rate=" + std::to_string(rate) + " source=const(0)", "--dds-import", m_channel};
    }

    static int32_t Find(DataServer& s, const std::u16string& name) {
        for (int32_t i = 0; i < s.GetChannelCount(); ++i)
            if (s.GetChannelName(i) == name) return i;
        return -1;
    }

    // The client of the importing server sees the exporter's channel with its samples and times.
    void ExpectImportedRamp(shm::ShmServer& client, double rate = 1000.0) {
        const std::u16string name = Utf8ToUtf16Lossy(m_alpha + ":" + m_channel);
        int32_t ch = -1;
        ASSERT_TRUE(WaitFor([&] { return (ch = Find(client, name)) > 0; })) << "imported channel never appeared";
        EXPECT_EQ(client.GetChannelRate(ch), static_cast<float>(rate));
        EXPECT_EQ(client.GetChannelUnits(ch), u"V");
        // The importer has what arrived since it subscribed: the exporter may have run a while
        // before, so the half second read below must lie after the first block it saw.
        ASSERT_TRUE(WaitFor([&] { return client.GetChannelTime(ch) >= 0.0; }));
        const double seen = client.GetChannelTime(ch);
        ASSERT_TRUE(WaitFor([&] { return client.GetChannelTime(ch) >= std::max(1.0, seen + 0.8); }));
        const double t = client.GetChannelTime(ch) - 0.5;
        const double t0 = std::floor(t * 10.0) / 10.0;
        const auto n = static_cast<int32_t>(rate / 10.0);
        std::vector<float> v(static_cast<std::size_t>(n), -1.0f);
        ASSERT_EQ(client.ReadChannelBlock(ch, 0, t0, n, v.data()), n);
        // ramp(1): sample k is k / 1000 on the exporter; the importer keeps the index and time.
        SourceSpec ramp;
        ramp.kind = SourceSpec::Kind::Ramp;
        ramp.frequency = 1.0;
        ramp.phase = 0.0;
        const auto k0 = static_cast<int64_t>(std::llround(t0 * rate));
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(v[i], SourceValue(ramp, rate, k0 + i)) << "sample " << k0 + i;
    }

    std::string m_dir;
    std::string m_channel;
    std::string m_alpha;  // the exporter's name, unique on the bus as every server's must be
    std::vector<pid_t> m_children;
};

TEST_F(Federation, AnExportedGeneratorIsReadThroughTheImportingServer) {
    const std::string uri = "file://" LYR_DDS_LOOPBACK;
    StartServer(m_alpha, ExportArgs(), uri);
    StartServer("beta", ImportArgs(), uri);
    shm::ShmServer client(Socket("beta"));
    ASSERT_EQ(client.Connect(), 0);
    ExpectImportedRamp(client);
    EXPECT_NE(client.StatusText().find("dds import: 1 channels"), std::string::npos) << client.StatusText();
}

TEST_F(Federation, AKilledExporterEndsItsChannelAndItsReturnResumesIt) {
    const std::string uri = "file://" LYR_DDS_LOOPBACK;
    pid_t alpha = StartServer(m_alpha, ExportArgs(), uri);
    StartServer("beta", ImportArgs(), uri);
    shm::ShmServer client(Socket("beta"));
    ASSERT_EQ(client.Connect(), 0);
    std::atomic<int> stateChanges{0};
    client.Subscribe([&](ServerEvent e, double) {
        if (e == ServerEvent::StateChanged) ++stateChanges;
    });
    const std::u16string name = Utf8ToUtf16Lossy(m_alpha + ":" + m_channel);
    int32_t ch = -1;
    ASSERT_TRUE(WaitFor([&] { return (ch = Find(client, name)) > 0 && client.GetChannelTime(ch) >= 0.3; }));

    Stop(alpha, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return stateChanges.load() >= 1; })) << "no StateChanged for the ended channel";
    const double ended = client.GetChannelTime(ch);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(client.GetChannelTime(ch), ended) << "an ended channel does not advance";

    const int before = stateChanges.load();
    StartServer(m_alpha, ExportArgs(), uri);
    EXPECT_TRUE(WaitFor([&] { return stateChanges.load() > before; })) << "no StateChanged when it resumed";
    EXPECT_TRUE(WaitFor([&] { return client.GetChannelTime(ch) >= 0.5 && client.GetChannelTime(ch) != ended; }));
}

TEST_F(Federation, AStalledImporterLosesBlocksWithACountAndTheExporterGoesOn) {
    // Fast enough that 4 s of blocks overflow what the middleware and the sockets hold.
    constexpr int kRate = 200000;
    const std::string uri = "file://" LYR_DDS_LOOPBACK;
    StartServer(m_alpha, ExportArgs(kRate), uri);
    pid_t beta = StartServer("beta", ImportArgs(kRate), uri);
    shm::ShmServer exporterView(Socket(m_alpha));
    ASSERT_EQ(exporterView.Connect(), 0);
    shm::ShmServer client(Socket("beta"));
    ASSERT_EQ(client.Connect(), 0);
    const std::u16string name = Utf8ToUtf16Lossy(m_alpha + ":" + m_channel);
    int32_t ch = -1;
    ASSERT_TRUE(WaitFor([&] { return (ch = Find(client, name)) > 0 && client.GetChannelTime(ch) >= 0.3; }));
    client.Disconnect();

    const int32_t own = Find(exporterView, std::u16string(m_channel.begin(), m_channel.end()));
    const double before = exporterView.GetChannelTime(own);
    kill(beta, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // The exporter's own channel kept its pace while nobody took its blocks.
    EXPECT_GT(exporterView.GetChannelTime(own), before + 3.5);
    kill(beta, SIGCONT);

    // The resumed importer first works through the 4 s of blocks it finds waiting, which on a
    // loaded machine (or under ThreadSanitizer) takes longer than one connection attempt waits
    // for an answer, and many seconds more before it has caught up.
    constexpr double kCatchUp = 60.0;
    ASSERT_TRUE(WaitFor([&] { return client.Connect() == 0; }, kCatchUp)) << "the resumed importer never served again";
    ASSERT_TRUE(WaitFor([&] { return client.GetChannelTime(ch) > before + 5.0; }, kCatchUp))
        << client.GetChannelTime(ch) << " " << before << "\n"
        << client.StatusText() << exporterView.StatusText();
    // Blocks past the middleware's history were lost and counted; the samples the client reads
    // are still the exporter's, never filler.
    const std::string status = client.StatusText();
    EXPECT_EQ(status.find("dds import: 1 channels"), status.find("dds import"));
    EXPECT_EQ(status.find(" 0 samples lost"), std::string::npos) << status;
    ExpectImportedRamp(client, kRate);
}

TEST_F(Federation, ChannelsCrossANetworkInterfaceBetweenNamespaces) {
    const std::string tag = std::to_string(getpid() % 100000);
    const std::string a = "lyrfed-a" + tag, b = "lyrfed-b" + tag;
    if (geteuid() != 0 || Shell("/usr/sbin/ip netns add " + a) != 0) {
        GTEST_SKIP() << "network namespaces cannot be made here (needs root and ip netns)";
    }
    struct Cleanup {
        std::string a, b;
        ~Cleanup() {
            Shell("/usr/sbin/ip netns del " + a);
            Shell("/usr/sbin/ip netns del " + b);
        }
    } cleanup{a, b};
    // Addresses of the test's own in 10.214.x.0/24, x from the process id.
    const std::string net = "10.214." + std::to_string(getpid() % 250);
    const std::string va = "vfa" + tag, vb = "vfb" + tag;
    const std::vector<std::string> setup = {
        "/usr/sbin/ip netns add " + b,
        "/usr/sbin/ip link add " + va + " type veth peer name " + vb,
        "/usr/sbin/ip link set " + va + " netns " + a + " && /usr/sbin/ip link set " + vb + " netns " + b,
        "/usr/sbin/ip -n " + a + " addr add " + net + ".1/24 dev " + va + " && /usr/sbin/ip -n " + b + " addr add " +
            net + ".2/24 dev " + vb,
        "/usr/sbin/ip -n " + a + " link set " + va + " up && /usr/sbin/ip -n " + b + " link set " + vb +
            " up && /usr/sbin/ip -n " + a + " link set lo up && /usr/sbin/ip -n " + b + " link set lo up",
    };
    for (const std::string& command : setup)
        if (Shell(command) != 0) GTEST_SKIP() << "cannot set up the veth pair here: " << command;
    auto config = [&](const std::string& side, const std::string& dev, const std::string& peer) {
        const std::string path = m_dir + "/" + side + ".xml";
        std::ofstream(path) << "<CycloneDDS xmlns=\"https://cdds.io/config\"><Domain Id=\"any\"><General>"
                               "<Interfaces><NetworkInterface name=\""
                            << dev
                            << "\"/></Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
                               "<ParticipantIndex>auto</ParticipantIndex><Peers><Peer address=\""
                            << peer << "\"/></Peers></Discovery></Domain></CycloneDDS>\n";
        return "file://" + path;
    };
    StartServer(m_alpha, ExportArgs(), config("a", va, net + ".2"), a);
    StartServer("beta", ImportArgs(), config("b", vb, net + ".1"), b);
    shm::ShmServer client(Socket("beta"));
    ASSERT_EQ(client.Connect(), 0);
    ExpectImportedRamp(client);
    for (pid_t& p : m_children) Stop(p);
}

}  // namespace
}  // namespace lyr::server
