// End to end over the driver hosts usbdaqB to usbdaqI: each host runs in its own process
// with an emulated module of its family, is found through its own interface class only,
// and streams the module's samples into a ring mapped into this process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "drivers/common/DspProtocol.h"
#include "drivers/common/InterfaceClasses.h"
#include "platform/usb/EmulatedModule.h"
#include "platform/wdf/client/DeviceClient.h"

namespace {

using namespace lyr::usbdaq;
using lyr::wdf::client::DeviceHandle;

// One row drives one run: SetUp writes `module` to a file and starts `program` with it, and the
// test then looks the host up by `interfaceClass`.
struct Host {
    const char* program;
    const char* interfaceClass;
    const char* module;  // the family module's settings
    const char* modelName;
    // Byte count that each DeviceIoControl must report. It is 2072 or 1200 depending on the row,
    // although Call passes a buffer of the same size for both.
    std::uint32_t block;
};

// Each module text must end with a newline, because SetUp appends the packet_rate setting directly
// after it.
const Host kHosts[] = {
    {USBDAQ_BIN_DIR "/usbdaqB", kInterfaceClassB, "adc_channels = 4\ndac_channels = 4\n", "LYRD02", 2072},
    {USBDAQ_BIN_DIR "/usbdaqC", kInterfaceClassC, "adc_channels = 16\ndac_channels = 2\n", "LYRD03", 2072},
    {USBDAQ_BIN_DIR "/usbdaqD", kInterfaceClassD, "adc_channels = 2\ndac_channels = 1\nmodule_mode = 0\n", "Q08U2",
     2072},
    {USBDAQ_BIN_DIR "/usbdaqE", kInterfaceClassE,
     "adc_channels = 4\ndac_channels = 1\nsamples_per_packet = 252\nword130 = 2\n", "LYRD08U4", 2072},
    {USBDAQ_BIN_DIR "/usbdaqF", kInterfaceClassF, "adc_channels = 16\ndac_channels = 2\n", "LYRD04", 1200},
    {USBDAQ_BIN_DIR "/usbdaqG", kInterfaceClassG,
     "endpoints = 0x82:bulk, 0x06:bulk, 0x88:bulk\ndata_in_ep = 0x82\ncmd_out_ep = 0x06\nadc_channels = 1\n", "LYRD05",
     2072},
    {USBDAQ_BIN_DIR "/usbdaqH", kInterfaceClassH, "adc_channels = 2\n", "LYRD06", 1200},
    {USBDAQ_BIN_DIR "/usbdaqI", kInterfaceClassI, "adc_channels = 2\ndac_channels = 2\nsamples_per_packet = 252\n",
     "Q07U2", 1200},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would be
// printed as the raw bytes of the struct.
void PrintTo(const Host& h, std::ostream* os) { *os << h.program; }

class HostsTest : public ::testing::TestWithParam<Host> {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/usbdaq-hosts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_base = tmpl;
        m_runDir = m_base + "/run";
        const std::string moduleFile = m_base + "/module.conf";
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the host is started.
        std::ofstream(moduleFile) << GetParam().module << "packet_rate = 20000\n";
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            // Set after the fork, so it changes the child's environment and leaves the test
            // process as it was.
            setenv("USBDAQ_RUN_DIR", m_runDir.c_str(), 1);
            int devnull = open("/dev/null", O_WRONLY);
            // Standard error stays connected, so the host's own error messages still show up in
            // the test output.
            dup2(devnull, 1);
            // execl returns only on failure; _exit then ends the child without running the exit
            // handlers or flushing the stdio buffers copied from the test process.
            execl(GetParam().program, GetParam().program, "--emulate", moduleFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    void TearDown() override {
        // The pid stays 0 when SetUp fails before the fork and is -1 when the fork fails. Passed
        // to kill, these would signal the whole process group or every process the user may
        // signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host exit status " << status;
        }
        std::string cmd = "rm -rf '" + m_base + "'";
        (void)std::system(cmd.c_str());
    }

    // Sends `p` as both input and output buffer and returns the overwritten copy. The checks are
    // EXPECT, so a failed call is reported and the test carries on.
    DSP_PARAMS Call(DeviceHandle& h, std::uint32_t code, DSP_PARAMS p) {
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 0;
        EXPECT_TRUE(h.DeviceIoControl(code, &p, sizeof p, &p, sizeof p, &bytes, &status)) << h.LastError();
        EXPECT_EQ(status, lyr::wdf::STATUS_SUCCESS) << std::hex << code;
        EXPECT_EQ(bytes, GetParam().block);
        return p;
    }

    std::string m_base, m_runDir;
    pid_t m_pid = 0;
};

TEST_P(HostsTest, FoundThroughItsOwnClassAndStreams) {
    const Host& host = GetParam();
    std::vector<std::string> found;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((found = lyr::wdf::client::FindDevices(host.interfaceClass, m_runDir)).empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "host did not publish its device";
        int status;
        // With WNOHANG, 0 means that the child is still running, so a host that fails to start
        // ends the test here instead of after the 20 s limit.
        ASSERT_EQ(waitpid(m_pid, &status, WNOHANG), 0) << "host exited early";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(found.size(), 1u);
    // Class A has no row in kHosts but is searched too: no host here may appear under it.
    for (const char* other : {kInterfaceClassA, kInterfaceClassB, kInterfaceClassC, kInterfaceClassD, kInterfaceClassE,
                              kInterfaceClassF, kInterfaceClassG, kInterfaceClassH, kInterfaceClassI})
        if (std::string(other) != host.interfaceClass) {
            EXPECT_TRUE(lyr::wdf::client::FindDevices(other, m_runDir).empty()) << other;
        }

    std::string error;
    auto h = DeviceHandle::Open(found[0], &error);
    ASSERT_TRUE(h) << error;
    DSP_PARAMS p = Call(*h, IOCTL_DSP_READ_STATE, DSP_PARAMS{});
    EXPECT_EQ(p.result, 0u);
    EXPECT_STREQ(p.modelName, host.modelName);
    const std::uint32_t S = p.adcSamplesPerPacket;
    DSP_PARAMS m = Call(*h, IOCTL_DSP_MAP_RING, DSP_PARAMS{});
    ASSERT_EQ(m.result, 0u);
    const auto* ring = reinterpret_cast<const std::uint16_t*>(m.adcRingUserAddress.get());
    const std::uint32_t R = m.adcRingSamples;
    ASSERT_EQ(Call(*h, IOCTL_DSP_START, DSP_PARAMS{}).result, 0u);
    DSP_PARAMS g;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g = Call(*h, IOCTL_DSP_GET_PARAMS, DSP_PARAMS{});
    } while (g.adcPacketNumber < 400);
    const std::uint64_t last = g.adcPacketNumber;
    // The write position is a sample index that wraps at the ring size: 400 packets of 252 samples
    // give 100800 modulo R.
    EXPECT_EQ(g.adcWritePosition, (last * S) % R);
    // Compares the newest 101 packets, so the ring must still hold them. Packets count from 1:
    // with S = 252, packet 301 starts at sample 300 * 252 = 75600, modulo R. As `last` is at least
    // 400, the subtraction cannot wrap.
    for (std::uint64_t n = last - 100; n <= last; ++n)
        for (std::uint32_t i = 0; i < S; ++i)
            ASSERT_EQ(ring[((n - 1) * S + i) % R], lyr::usb::EmulatedModule::SampleValue(n, i))
                << "packet " << n << " " << i;
    DSP_PARAMS stop{};
    EXPECT_EQ(Call(*h, IOCTL_DSP_STOP, stop).result, 0u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostsTest, ::testing::ValuesIn(kHosts), [](const ::testing::TestParamInfo<Host>& i) {
    // Test names may not contain a slash, so only the program's file name is used, such as
    // usbdaqB.
    std::string p = i.param.program;
    return p.substr(p.rfind('/') + 1);
});

}  // namespace
