// End to end: the usbdaqA host in its own process with an emulated module, driven through
// the client library.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "drivers/common/DspProtocol.h"
#include "drivers/usbdaqA/ModelA.h"
#include "platform/usb/EmulatedModule.h"
#include "platform/wdf/ControlProtocol.h"
#include "platform/wdf/client/DeviceClient.h"

namespace {

using namespace lyr::usbdaq;
using lyr::wdf::client::DeviceHandle;

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/usbdaq-host-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_base = tmpl;
        m_runDir = m_base + "/run";
        const std::string moduleFile = m_base + "/module.conf";
        std::ofstream(moduleFile) << "adc_channels = 4\npacket_rate = 20000\nname = unused\n";
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            setenv("USBDAQ_RUN_DIR", m_runDir.c_str(), 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execl(USBDAQA_PATH, USBDAQA_PATH, "--emulate", moduleFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        m_socket = m_runDir + "/" + lyr::usbdaqA::Model().interfaceClass + "/usbdaqA-0";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct stat st;
        while (stat(m_socket.c_str(), &st) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "host did not publish " << m_socket;
            int status;
            ASSERT_EQ(waitpid(m_pid, &status, WNOHANG), 0) << "host exited early";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Stops the host with SIGTERM and returns its exit status (-1 if it had to be killed).
    int StopHost() {
        if (m_pid <= 0) return m_exitStatus;
        kill(m_pid, SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_pid = 0;
                return m_exitStatus = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_pid = 0;
        return m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void TearDown() override {
        StopHost();
        std::string cmd = "rm -rf '" + m_base + "'";
        (void)std::system(cmd.c_str());
    }

    std::unique_ptr<DeviceHandle> Open() {
        auto found = lyr::wdf::client::FindDevices(lyr::usbdaqA::Model().interfaceClass, m_runDir);
        EXPECT_EQ(found.size(), 1u);
        std::string error;
        auto h = DeviceHandle::Open(found.empty() ? m_socket : found[0], &error);
        EXPECT_TRUE(h) << error;
        return h;
    }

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

    std::string m_base, m_runDir, m_socket;
    pid_t m_pid = 0;
    int m_exitStatus = 0;
};

TEST_F(HostTest, StreamThroughTheMappedRing) {
    auto h = Open();
    ASSERT_TRUE(h);
    DSP_PARAMS p = Call(*h, IOCTL_DSP_READ_STATE, DSP_PARAMS{});
    EXPECT_EQ(p.result, 0u);
    EXPECT_EQ(p.adcChannels, 4);
    EXPECT_STREQ(p.modelName, "LYRD01");
    p.adcSamplesPerPacket = 160;
    p.adcPacketsPerTransfer = 8;
    p.adcChannelMask = 0x3;
    EXPECT_EQ(Call(*h, IOCTL_DSP_SET_PARAMS, p).result, 0u);
    DSP_PARAMS m = Call(*h, IOCTL_DSP_MAP_RING, DSP_PARAMS{});
    ASSERT_EQ(m.result, 0u);
    EXPECT_EQ(h->MappingCount(), 1u);
    const auto* ring = reinterpret_cast<const std::uint16_t*>(m.adcRingUserAddress.get());
    const std::uint32_t R = m.adcRingSamples;
    ASSERT_EQ(R, 0x100000u);
    EXPECT_EQ(Call(*h, IOCTL_DSP_START, DSP_PARAMS{}).result, 0u);

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    DSP_PARAMS g;
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g = Call(*h, IOCTL_DSP_GET_PARAMS, DSP_PARAMS{});
    } while (g.adcPacketNumber < 2000);
    // The 100 packets behind the published write position, straight from the shared pages.
    const std::uint64_t last = g.adcPacketNumber;
    const std::uint32_t pos = g.adcWritePosition;
    EXPECT_EQ(pos, (last * 160) % R);
    for (std::uint64_t k = 0; k < 100; ++k) {
        const std::uint64_t n = last - k;
        const std::uint32_t at = static_cast<std::uint32_t>((pos + R - (k + 1) * 160) % R);
        for (unsigned i = 0; i < 160; i += 13)
            ASSERT_EQ(ring[(at + i) % R], lyr::usb::EmulatedModule::SampleValue(n, i))
                << "packet " << n << " sample " << i;
    }
    EXPECT_EQ(Call(*h, IOCTL_DSP_STOP, DSP_PARAMS{}).result, 0u);
    EXPECT_EQ(Call(*h, IOCTL_DSP_GET_PARAMS, DSP_PARAMS{}).adcRunning, 0);
    DSP_PARAMS u{};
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
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((m_runDir + "/" + lyr::usbdaqA::Model().interfaceClass).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(m_socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

int RawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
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
    return recv(fd, b, sizeof b, 0) == 0;
}

TEST_F(HostTest, MalformedMessagesCloseOnlyTheirConnection) {
    auto good = Open();
    ASSERT_TRUE(good);
    lyr::wdf::ctl::MessageHeader h{};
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
             b.inputLength = 2072;
             b.outputLength = 2072;
             (void)send(fd, &b, sizeof b, 0);
         }},
        {"oversized buffer",
         [&](int fd) {
             auto b = h;
             b.outputLength = 1u << 30;
             (void)send(fd, &b, sizeof b, 0);
         }},
        {"descriptor attached",
         [&](int fd) {
             int passed = open("/dev/null", O_RDONLY);
             iovec iov{&h, sizeof h};
             alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
             msghdr msg{};
             msg.msg_iov = &iov;
             msg.msg_iovlen = 1;
             msg.msg_control = control;
             msg.msg_controllen = sizeof control;
             cmsghdr* c = CMSG_FIRSTHDR(&msg);
             c->cmsg_level = SOL_SOCKET;
             c->cmsg_type = SCM_RIGHTS;
             c->cmsg_len = CMSG_LEN(sizeof(int));
             std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
             (void)sendmsg(fd, &msg, 0);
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
        _exit(ok && status == 0 && u.result == kResultBlocked ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DSP_PARAMS u{};
    u.adcRingUserAddress = m.adcRingUserAddress.get();
    EXPECT_EQ(Call(*h, IOCTL_DSP_UNMAP_RING, u).result, 0u);
}

TEST_F(HostTest, CallerBuffersTravelWithTheirRequests) {
    auto h = Open();
    ASSERT_TRUE(h);
    std::vector<std::uint8_t> out(300), in(300, 0xEE);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    DSP_PARAMS p{};
    p.userBuffer = reinterpret_cast<std::uintptr_t>(out.data());
    p.userLength = 300;
    EXPECT_EQ(Call(*h, IOCTL_DSP_WRITE_BLOCK, p, out.data(), 300).result, 0u);
    p.userBuffer = reinterpret_cast<std::uintptr_t>(in.data());
    p.userLength = 300;
    DSP_PARAMS r = Call(*h, IOCTL_DSP_READ_BLOCK, p, in.data(), 300);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.userLength, 300u);
    EXPECT_EQ(in, out);
    // An address outside the buffer that travelled with the request fails the probe.
    p.userBuffer = reinterpret_cast<std::uintptr_t>(in.data()) + 100;
    EXPECT_EQ(Call(*h, IOCTL_DSP_READ_BLOCK, p, in.data(), 300).result, 5u);
}

}  // namespace
