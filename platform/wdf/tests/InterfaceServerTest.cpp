// The interface server with a small echo device: publishing and withdrawing while serving,
// the cap on connections per device, ownership of interface names, and what the observer
// hears.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wdf/ControlProtocol.h"
#include "platform/wdf/Device.h"
#include "platform/wdf/InterfaceServer.h"
#include "platform/wdf/client/DeviceClient.h"

namespace lyr::wdf {
namespace {

constexpr const char* kClass = "test-echo";
constexpr std::uint32_t kEcho = 0x7000;

void Echo(Device&, DeviceControlRequest& r, std::size_t, std::size_t in, std::uint32_t code) {
    if (code != kEcho) return r.CompleteWithInformation(STATUS_INVALID_PARAMETER, 0);
    void* buffer = nullptr;
    if (in && !NT_SUCCESS(r.RetrieveInputBuffer(in, &buffer, nullptr)))
        return r.CompleteWithInformation(STATUS_BUFFER_TOO_SMALL, 0);
    r.CompleteWithInformation(STATUS_SUCCESS, in);
}

NTSTATUS AddEcho(Driver&, DeviceInit& init) {
    Device* d = nullptr;
    NTSTATUS s = Device::Create(init, nullptr, &d);
    if (!NT_SUCCESS(s)) return s;
    QueueConfig q;
    q.deviceControl = Echo;
    s = d->CreateDefaultQueue(q);
    if (!NT_SUCCESS(s)) return s;
    return d->CreateDeviceInterface(kClass);
}

// Echoes "ping" through the handle.
bool Answers(client::DeviceHandle& h) {
    char in[4] = {'p', 'i', 'n', 'g'}, out[4] = {};
    std::uint32_t bytes = 0;
    NTSTATUS status = 1;
    return h.DeviceIoControl(kEcho, in, 4, out, 4, &bytes, &status) && status == STATUS_SUCCESS && bytes == 4 &&
           std::memcmp(in, out, 4) == 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A run folder, echo devices, and servers that serve on threads of their own.
class InterfaceServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wdf-iface-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_runDir = tmpl;
        m_dir = m_runDir + "/" + kClass;
        DriverConfig config;
        config.deviceAdd = AddEcho;
        ASSERT_EQ(Driver::Create(config, "", &m_driver), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Servers go before the devices their connections use.
        for (auto& s : m_serving) Stop(s);
        m_serving.clear();
        m_devices.clear();
        (void)std::system(("rm -rf '" + m_runDir + "'").c_str());
    }

    Device* NewDevice() {
        std::unique_ptr<Device> d;
        EXPECT_EQ(m_driver->AddDevice(nullptr, &d), STATUS_SUCCESS);
        m_devices.push_back(std::move(d));
        return m_devices.back().get();
    }
    void Destroy(Device* d) {
        std::erase_if(m_devices, [&](const std::unique_ptr<Device>& p) { return p.get() == d; });
    }

    struct Serving {
        std::unique_ptr<InterfaceServer> server;
        int stop = -1;
        std::thread thread;
    };
    Serving& Serve(InterfaceServerOptions options = {}) {
        auto created = InterfaceServer::Create(m_runDir, std::move(options));
        EXPECT_TRUE(created) << created.error().reason;
        m_serving.push_back(std::make_unique<Serving>());
        Serving& s = *m_serving.back();
        s.server = std::move(*created);
        s.stop = eventfd(0, EFD_CLOEXEC);
        s.thread = std::thread([&s] { s.server->Run(s.stop); });
        return s;
    }
    static void Stop(std::unique_ptr<Serving>& s) {
        if (!s || s->stop < 0) return;
        const std::uint64_t one = 1;
        EXPECT_EQ(write(s->stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        s->thread.join();
        s->server->Shutdown();
        close(s->stop);
        s->stop = -1;
    }

    std::unique_ptr<client::DeviceHandle> Open(const std::string& name) {
        std::string error;
        auto h = client::DeviceHandle::Open(m_dir + "/" + name, &error);
        EXPECT_TRUE(h) << error;
        return h;
    }

    std::string m_runDir, m_dir;
    std::unique_ptr<Driver> m_driver;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::vector<std::unique_ptr<Serving>> m_serving;
};

TEST_F(InterfaceServerTest, PublishAndWithdrawWhileServing) {
    auto a = NewDevice(), b = NewDevice();
    Serving& s = Serve();
    auto nameA = s.server->Publish(*a, "echo");
    ASSERT_TRUE(nameA) << nameA.error().reason;
    EXPECT_EQ(*nameA, "echo-0");
    auto ha = Open("echo-0");
    ASSERT_TRUE(ha);
    EXPECT_TRUE(Answers(*ha));

    // A device published while the server runs takes connections at once.
    auto nameB = s.server->Publish(*b, "echo");
    ASSERT_TRUE(nameB) << nameB.error().reason;
    EXPECT_EQ(*nameB, "echo-1");
    auto hb = Open("echo-1");
    ASSERT_TRUE(hb);
    EXPECT_TRUE(Answers(*hb));
    EXPECT_EQ(s.server->SocketPaths().size(), 2u);

    // Withdrawn: its socket and lock are gone, its open handle fails, the other device still
    // serves, and the device may be destroyed right away.
    s.server->Unpublish(*b);
    EXPECT_FALSE(Exists(m_dir + "/echo-1"));
    EXPECT_FALSE(Exists(m_dir + "/echo-1.lock"));
    EXPECT_FALSE(Answers(*hb));
    std::string error;
    EXPECT_FALSE(client::DeviceHandle::Open(m_dir + "/echo-1", &error));
    Destroy(b);
    EXPECT_TRUE(Answers(*ha));
    auto again = Open("echo-0");
    ASSERT_TRUE(again);
    EXPECT_TRUE(Answers(*again));
    EXPECT_EQ(s.server->SocketPaths().size(), 1u);

    Stop(m_serving.back());
    EXPECT_FALSE(s.server->Publish(*a, "echo"));
    EXPECT_FALSE(Exists(m_dir));  // the empty folder goes with the last socket
}

TEST_F(InterfaceServerTest, ConnectionsBeyondTheCapAreRefusedWithTheirReason) {
    auto d = NewDevice();
    std::vector<std::string> notices;
    std::mutex noticesLock;
    InterfaceServerOptions options;
    options.maxConnectionsPerDevice = 3;
    options.notice = [&](const std::string& line) {
        std::lock_guard lk(noticesLock);
        notices.push_back(line);
    };
    Serving& s = Serve(options);
    ASSERT_TRUE(s.server->Publish(*d, "echo"));
    std::vector<std::unique_ptr<client::DeviceHandle>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Open("echo-0"));
        ASSERT_TRUE(held.back() && Answers(*held.back())) << i;
    }
    for (int i = 0; i < 2; ++i) {
        auto extra = Open("echo-0");
        ASSERT_TRUE(extra);
        EXPECT_FALSE(Answers(*extra));
        EXPECT_NE(extra->LastError().find("3 open handles"), std::string::npos) << extra->LastError();
    }
    {
        std::lock_guard lk(noticesLock);
        ASSERT_EQ(notices.size(), 1u);  // said once, not per refusal
        EXPECT_NE(notices[0].find("at most 3"), std::string::npos) << notices[0];
    }
    // A handle that closes frees its place without any other connection arriving.
    held.pop_back();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.server->ConnectionCount() > 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(s.server->ConnectionCount(), 2u);
    auto next = Open("echo-0");
    ASSERT_TRUE(next);
    EXPECT_TRUE(Answers(*next)) << next->LastError();
}

// Out of descriptors, a caller that arrives while a closed handle's cleanup still runs is
// served once that cleanup has freed the descriptor, not turned away.
TEST_F(InterfaceServerTest, OutOfDescriptorsACallerWaitsForAClosedHandlesCleanup) {
    // Static: a connection's cleanup may still run in it after the test body has returned.
    static struct SlowCleanup : ConnectionObserver {
        void Closed(Device&, FileObject&, std::uint32_t) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    } slow;
    auto d = NewDevice();
    InterfaceServerOptions options;
    options.observer = &slow;
    Serving& s = Serve(options);
    ASSERT_TRUE(s.server->Publish(*d, "echo"));
    {
        // One handle served and ended in full before: the undefined-behaviour sanitizer checks
        // a type the first time it meets it with a pipe, which it cannot make without descriptors.
        auto warmUp = Open("echo-0");
        ASSERT_TRUE(warmUp && Answers(*warmUp));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.server->ConnectionCount() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto first = Open("echo-0");
    ASSERT_TRUE(first && Answers(*first));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor below the limit is taken: the one the first handle frees goes to the
    // next caller's socket, and the server has none but its reserve until the cleanup ends.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    first.reset();
    auto next = Open("echo-0");
    const bool served = next && Answers(*next);
    const std::string why = next ? next->LastError() : "";
    next.reset();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(served) << why;
}

TEST_F(InterfaceServerTest, ANameBelongsToTheServerThatHoldsIt) {
    auto a = NewDevice(), b = NewDevice(), c = NewDevice();
    Serving& first = Serve();
    ASSERT_EQ(*first.server->Publish(*a, "echo"), "echo-0");
    // A second server in the same run folder takes the next free index and leaves the
    // first's socket alone.
    Serving& second = Serve();
    auto name = second.server->Publish(*b, "echo");
    ASSERT_TRUE(name) << name.error().reason;
    EXPECT_EQ(*name, "echo-1");
    auto ha = Open("echo-0");
    ASSERT_TRUE(ha);
    EXPECT_TRUE(Answers(*ha));

    // A socket whose owner is gone (no lock held) is replaced.
    const std::string stale = m_dir + "/echo-2";
    {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    ASSERT_TRUE(Exists(stale));
    EXPECT_EQ(*second.server->Publish(*c, "echo"), "echo-2");
    auto hc = Open("echo-2");
    ASSERT_TRUE(hc);
    EXPECT_TRUE(Answers(*hc));

    // The second server's shut-down keeps the folder that still holds the first's socket.
    Stop(m_serving[1]);
    EXPECT_FALSE(Exists(m_dir + "/echo-1"));
    EXPECT_TRUE(Exists(m_dir + "/echo-0"));
    EXPECT_TRUE(Answers(*ha));
    auto again = Open("echo-0");
    ASSERT_TRUE(again);
    EXPECT_TRUE(Answers(*again));
    ha.reset();
    again.reset();
    Stop(m_serving[0]);
    EXPECT_FALSE(Exists(m_dir));
}

// Records what the server tells its observer.
struct Recorder : ConnectionObserver {
    std::mutex lock;
    std::vector<std::string> events;
    void Add(std::string e) {
        std::lock_guard lk(lock);
        events.push_back(std::move(e));
    }
    void Opened(Device&, FileObject&, std::uint32_t pid) override {
        Add("opened " + std::to_string(pid == static_cast<std::uint32_t>(getpid())));
    }
    void Completed(Device&, FileObject&, const DeviceControlRequest& r) override {
        Add("completed " + std::to_string(r.Code()));
    }
    void Closed(Device&, FileObject&, std::uint32_t) override { Add("closed"); }
    std::vector<std::uint8_t> Query(Device&, FileObject&, std::uint32_t code,
                                    std::span<const std::uint8_t> in) override {
        if (code != 5) return {};
        std::vector<std::uint8_t> out(in.begin(), in.end());
        out.push_back(0x55);
        return out;
    }
};

TEST_F(InterfaceServerTest, TheObserverHearsHandlesAndAnswersHostQueries) {
    auto d = NewDevice();
    Recorder recorder;
    InterfaceServerOptions options;
    options.observer = &recorder;
    Serving& s = Serve(options);
    ASSERT_TRUE(s.server->Publish(*d, "echo"));
    auto h = Open("echo-0");
    ASSERT_TRUE(h);
    EXPECT_TRUE(Answers(*h));
    std::uint8_t in[2] = {1, 2}, out[8] = {};
    std::uint32_t bytes = 0;
    NTSTATUS status = 1;
    ASSERT_TRUE(h->HostQuery(5, in, 2, out, sizeof out, &bytes, &status)) << h->LastError();
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(bytes, 3u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 0x55);
    ASSERT_TRUE(h->HostQuery(6, in, 2, out, sizeof out, &bytes, &status));
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(bytes, 0u);
    h.reset();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard lk(recorder.lock);
            if (recorder.events.size() == 3 || std::chrono::steady_clock::now() > end) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard lk(recorder.lock);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"opened 1", "completed " + std::to_string(kEcho), "closed"}));
}

}  // namespace
}  // namespace lyr::wdf
