// usbdaqctl against a usbdaqA host with an emulated module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "drivers/usbdaqA/ModelA.h"
#include "platform/usb/EmulatedModule.h"

namespace {

class UsbdaqctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/usbdaqctl-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_base = tmpl;
        m_runDir = m_base + "/run";
        const std::string moduleFile = m_base + "/module.conf";
        std::ofstream(moduleFile) << "adc_channels = 4\npacket_rate = 50000\n";
        m_host = fork();
        ASSERT_GE(m_host, 0);
        if (m_host == 0) {
            setenv("USBDAQ_RUN_DIR", m_runDir.c_str(), 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execl(USBDAQA_PATH, USBDAQA_PATH, "--emulate", moduleFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string socket = m_runDir + "/" + lyr::usbdaqA::Model().interfaceClass + "/usbdaqA-0";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct stat st;
        while (stat(socket.c_str(), &st) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "host did not publish " << socket;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void TearDown() override {
        if (m_host > 0) {
            kill(m_host, SIGTERM);
            int status = 0;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (waitpid(m_host, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    kill(m_host, SIGKILL);
                    waitpid(m_host, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        (void)std::system(("rm -rf '" + m_base + "'").c_str());
    }

    // Runs usbdaqctl with the arguments; returns its exit code and fills *out with stdout
    // and stderr.
    int Ctl(const std::string& args, std::string* out) {
        const std::string cmd = "USBDAQ_RUN_DIR='" + m_runDir + "' " USBDAQCTL_PATH " " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        out->clear();
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
        int status = pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_base, m_runDir;
    pid_t m_host = 0;
};

TEST_F(UsbdaqctlTest, ListGetSetAndStream) {
    std::string out;
    ASSERT_EQ(Ctl("list", &out), 0) << out;
    EXPECT_NE(out.find("LYRD01"), std::string::npos) << out;
    EXPECT_NE(out.find("4 input channels"), std::string::npos) << out;
    ASSERT_EQ(Ctl("get adcChannels modelName", &out), 0) << out;
    EXPECT_EQ(out, "adcChannels = 4\nmodelName = \"LYRD01\"\n");
    ASSERT_EQ(Ctl("set adcSamplesPerPacket=252 adcPacketsPerTransfer=16 adcGainCode[1]=2", &out), 0) << out;
    EXPECT_EQ(out, "set: result 0\n");
    ASSERT_EQ(Ctl("get adcTransferSamples", &out), 0);
    EXPECT_EQ(out, "adcTransferSamples = 4032\n");

    const std::string file = m_base + "/samples.bin";
    ASSERT_EQ(Ctl("stream 0.5 " + file, &out), 0) << out;
    EXPECT_NE(out.find("lost packets 0"), std::string::npos) << out;
    // The file holds the packets from number 1 on, in order, with the module's samples.
    std::ifstream again(file, std::ios::binary | std::ios::ate);
    const std::size_t samples = static_cast<std::size_t>(again.tellg()) / 2;
    ASSERT_GT(samples, 100u * 252);
    std::vector<std::uint16_t> data(samples);
    again.seekg(0);
    again.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(samples * 2));
    for (std::size_t k = 0; k < samples / 252; ++k)
        for (unsigned i = 0; i < 252; i += 25)
            ASSERT_EQ(data[k * 252 + i], lyr::usb::EmulatedModule::SampleValue(k + 1, i)) << "packet " << k + 1;
}

// A device is found through its own driver's interface class only.
TEST_F(UsbdaqctlTest, DriverOptionFindsOnlyThatDriversDevices) {
    std::string out;
    ASSERT_EQ(Ctl("--driver usbdaqA list", &out), 0) << out;
    EXPECT_NE(out.find("0  usbdaqA  "), std::string::npos) << out;
    ASSERT_EQ(Ctl("--driver usbdaqA get modelName", &out), 0) << out;
    EXPECT_EQ(out, "modelName = \"LYRD01\"\n");
    ASSERT_EQ(Ctl("--driver usbdaqB list", &out), 0) << out;
    EXPECT_NE(out.find("no devices"), std::string::npos) << out;
    EXPECT_NE(Ctl("--driver usbdaqB get", &out), 0);
    EXPECT_NE(out.find("no device 0"), std::string::npos) << out;
    EXPECT_EQ(Ctl("--driver usbdaqZ list", &out), 2);
    EXPECT_NE(out.find("usbdaqZ"), std::string::npos) << out;
}

TEST_F(UsbdaqctlTest, ErrorsNameTheBadInput) {
    struct Case {
        const char* args;
        const char* mentions;
    } cases[] = {{"set nosuch=1", "nosuch"},
                 {"set adcGainCode[40]=1", "index 40"},
                 {"set adcSamplesPerPacket=70000", "70000"},
                 {"start sideways", "sideways"},
                 {"-d 7 get", "no device 7"},
                 {"stream -1 x", "-1"}};
    for (const Case& c : cases) {
        std::string out;
        EXPECT_NE(Ctl(c.args, &out), 0) << c.args;
        EXPECT_NE(out.find(c.mentions), std::string::npos) << c.args << ": " << out;
    }
    std::string out;
    ASSERT_EQ(Ctl("ioctl 0x223058", &out), 1);
    EXPECT_NE(out.find("status 0xC000000D"), std::string::npos) << out;
    ASSERT_EQ(Ctl("ioctl 0x22302C", &out), 0);
    EXPECT_NE(out.find("0 bytes"), std::string::npos) << out;
}

}  // namespace
