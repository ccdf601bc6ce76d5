// usbdaqctl against a usbdaqA host with an emulated module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "drivers/common/DspProtocol.h"
#include "drivers/usbdaqA/ModelA.h"
#include "platform/sound/Sound.h"
#include "platform/usb/EmulatedModule.h"
#include "platform/wdf/client/DeviceClient.h"
#include "platform/wdf/tests/RunCommand.h"

namespace {

// Each test gets its own host process and temporary directory, so a setting changed in one test
// cannot reach the next. The host and the usbdaqctl runs find each other through USBDAQ_RUN_DIR
// alone, which must name the same directory on both sides.
class UsbdaqctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/usbdaqctl-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_base = tmpl;
        m_runDir = m_base + "/run";
        const std::string moduleFile = m_base + "/module.conf";
        // Paced so that everything a stream of a few seconds produces fits in the input ring
        // (1000 packets of at most 252 samples a second against 1048576 samples): a reader
        // slowed down by instrumentation or a loaded machine falls behind but loses nothing,
        // so "lost samples 0" is checked exactly.
        std::ofstream(moduleFile) << "adc_channels = 4\npacket_rate = 1000\n";
        // The child sets the run directory in its own environment only; the test process keeps its
        // own unchanged, which is why Ctl passes the variable on each command line. If execl
        // fails, _exit leaves without running the exit handlers inherited from the test process,
        // and the parent sees the failure as a timeout below.
        m_host = fork();
        ASSERT_GE(m_host, 0);
        if (m_host == 0) {
            setenv("USBDAQ_RUN_DIR", m_runDir.c_str(), 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execl(USBDAQA_PATH, USBDAQA_PATH, "--emulate", moduleFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The appearance of this path is the sign that the host is ready. It is polled every 5 ms,
        // and after 20 s the setup fails and the test body is skipped.
        const std::string socket = m_runDir + "/" + lyr::usbdaqA::Model().interfaceClass + "/usbdaqA-0";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct stat st;
        while (stat(socket.c_str(), &st) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "host did not publish " << socket;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void TearDown() override {
        // Also runs after a failed SetUp, when m_host may be 0 or -1. The check matters because
        // kill would take those values as a whole process group or every process it may signal.
        if (m_host > 0) {
            kill(m_host, SIGTERM);
            int status = 0;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // With WNOHANG, 0 means the host is still running. It gets 20 s to end on SIGTERM;
            // after SIGKILL the blocking waitpid reaps it, so no zombie is left.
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
        // The line goes through a shell, so quotes and substitutions in args are expanded there;
        // CommandLineConventions uses this to pass raw bytes.
        return lyr::wdf::test::RunCommand("USBDAQ_RUN_DIR='" + m_runDir + "' " USBDAQCTL_PATH " " + args + " 2>&1",
                                          out);
    }

    std::string m_base, m_runDir;
    // 0 until SetUp forks, so TearDown knows there is nothing to stop.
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
    // A derived value that follows the set above: 252 samples per packet * 16 packets per transfer
    // = 4032.
    ASSERT_EQ(Ctl("get adcTransferSamples", &out), 0);
    EXPECT_EQ(out, "adcTransferSamples = 4032\n");

    const std::string file = m_base + "/samples.bin";
    ASSERT_EQ(Ctl("stream 0.5 " + file, &out), 0) << out;
    EXPECT_NE(out.find("lost samples 0 (0 packets)"), std::string::npos) << out;
    // The file holds the packets from number 1 on, in order, with the module's samples.
    std::ifstream again(file, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so tellg gives its size in bytes, at two bytes per sample.
    const std::size_t samples = static_cast<std::size_t>(again.tellg()) / 2;
    // Half a second at 1000 packets a second is about 500 packets; asking for more than 100 leaves
    // room for a slow start.
    ASSERT_GT(samples, 100u * 252);
    std::vector<std::uint16_t> data(samples);
    again.seekg(0);
    again.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(samples * 2));
    // k counts from 0 but packets from 1, hence k + 1. The division leaves out an incomplete last
    // packet, and the step of 25 checks 11 samples in each packet, indexes 0 to 250.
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
    // An empty list is a success, while get needs device 0 and so fails. A driver name that is not
    // known at all is a command line error, exit code 2.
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
    // A request that the device refuses gives exit code 1 and prints the status, unlike a
    // malformed command line, which gives 2.
    ASSERT_EQ(Ctl("ioctl 0x223058", &out), 1);
    EXPECT_NE(out.find("status 0xC000000D"), std::string::npos) << out;
    ASSERT_EQ(Ctl("ioctl 0x22302C", &out), 0);
    EXPECT_NE(out.find("0 bytes"), std::string::npos) << out;
}

TEST_F(UsbdaqctlTest, CommandLineConventions) {
    // Numbers must be consumed whole and fit their target: 524288x has a tail, 1e400 overflows a
    // double, and 0x1FFFFFFFF needs 33 bits. The mention for "stream 0 x" includes the quotes, so
    // that some other 0 in the message does not match.
    struct Case {
        const char* args;
        int exit;
        const char* mentions;
    } cases[] = {
        {"help", 0, "usage: usbdaqctl"},
        {"--help", 0, "usage: usbdaqctl"},
        {"stream --help", 0, "usage: usbdaqctl"},
        {"--version", 0, "usbdaqctl 0.1"},
        {"ring in 4295491584", 2, "4295491584"},
        {"ring in 524288x", 2, "524288x"},
        {"ring in -1", 2, "-1"},
        {"set adcRate=-5", 2, "-5"},
        {"set adcRate=nan", 2, "nan"},
        {"set adcChannelMask=0x1FFFFFFFF", 2, "0x1FFFFFFFF"},
        {"set adcGainCode[1x]=1", 2, "1x"},
        {"-d 7x get", 2, "7x"},
        {"stream 0 x", 2, "\"0\""},
        {"stream 1e400 x", 2, "1e400"},
        {"ioctl 0x223058x", 2, "0x223058x"},
        {"ioctl 0x223004 --size 100000", 2, "100000"},
        {"frobnicate", 2, "frobnicate"},
        {"", 2, "no command"},
        {"get \"$(printf '\\001\\377')\"", 2, "\\x01\\xFF"},  // raw bytes are escaped in the message
    };
    // All cases run against the same host, so a bad value that took effect would still be there
    // for the check after the loop.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Ctl(c.args, &out), c.exit) << c.args << ": " << out;
        EXPECT_NE(out.find(c.mentions), std::string::npos) << c.args << ": " << out;
    }
    // The ring length that wrapped silently before is refused, and the driver's own one is kept.
    std::string out;
    // 4295491584 is 2^32 + 524288, so keeping only the low 32 bits would leave the plausible
    // length 524288. Reading back 1048576 shows that neither this nor 524288x was applied.
    ASSERT_EQ(Ctl("get adcRingSamples", &out), 0);
    EXPECT_EQ(out, "adcRingSamples = 1048576\n");
}

TEST_F(UsbdaqctlTest, AStreamEndedEarlySaysWhyAndHowMuchWasRecorded) {
    const std::string file = m_base + "/early.bin";
    // Started with popen because Ctl would block until the stream ends, and the stop has to come
    // from a second client meanwhile.
    FILE* background =
        popen(("USBDAQ_RUN_DIR='" + m_runDir + "' " USBDAQCTL_PATH " stream 20 " + file + " 2>&1").c_str(), "r");
    ASSERT_TRUE(background);
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The stop must not arrive before the stream has started. Waiting at most 10 s keeps this well
    // inside the 20 s stream.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(Ctl("get adcRunning", &out), 0);
    } while (out != "adcRunning = 1\n" && std::chrono::steady_clock::now() < end);
    // Time for some packets to be recorded, about 100 at the emulated rate, so that the file is
    // not empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(Ctl("stop in", &out), 0) << out;
    EXPECT_EQ(lyr::wdf::test::FinishCommand(background, &out), 1);
    EXPECT_NE(out.find("stopped by another client"), std::string::npos) << out;
    EXPECT_NE(out.find("recorded"), std::string::npos) << out;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    // The reported count must match the file itself, at two bytes per sample.
    EXPECT_NE(out.find(std::to_string(st.st_size / 2) + " samples"), std::string::npos) << out;
}

TEST_F(UsbdaqctlTest, ARefusedStreamNamesTheProcessThatHoldsIt) {
    const std::string socket = m_runDir + "/" + lyr::usbdaqA::Model().interfaceClass + "/usbdaqA-0";
    // Carries one byte from the holder, telling the test that the start has been tried and whether
    // it succeeded.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        std::string error;
        auto h = lyr::wdf::client::DeviceHandle::Open(socket, &error);
        lyr::usbdaq::DSP_PARAMS p{};
        std::uint32_t bytes = 0;
        // Starts nonzero, so a status that was never filled in cannot pass for success.
        lyr::wdf::NTSTATUS status = 1;
        // Success needs all three: the call went through, the status is 0, and the result written
        // back into p is 0.
        const bool ok = h &&
                        h->DeviceIoControl(lyr::usbdaq::IOCTL_DSP_START, &p, sizeof p, &p, sizeof p, &bytes, &status) &&
                        status == 0 && p.result == 0;
        (void)!write(ready[1], ok ? "y" : "n", 1);
        // Keeps the handle open, and keeps the child from returning into the test framework, until
        // the parent kills it.
        for (;;) pause();
    }
    char c = 0;
    // Blocks until the holder has reported, so the refused stream below cannot get in first.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    std::string out;
    EXPECT_EQ(Ctl("stream 0.2 " + m_base + "/x.bin", &out), 1);
    EXPECT_NE(out.find("started by process " + std::to_string(holder)), std::string::npos) << out;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(UsbdaqctlTest, StreamToWavGivesVoltsPerChannelAtTheChannelRate) {
    const std::string file = m_base + "/rec.wav";
    std::string out;
    ASSERT_EQ(Ctl("set adcChannelMask=0x5", &out), 0) << out;  // channels 0 and 2
    ASSERT_EQ(Ctl("stream 0.3 --wav " + file, &out), 0) << out;
    // The sscanf format relies on get printing the values in the order they are asked for.
    ASSERT_EQ(Ctl("get adcRate adcSamplesPerPacket adcChannelWeightBits", &out), 0);
    double rate = 0;
    unsigned S = 0;
    std::uint32_t weightBits = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "adcRate = %lf\nadcSamplesPerPacket = %u\nadcChannelWeightBits = %u", &rate, &S,
                          &weightBits),
              3)
        << out;
    auto reader = lyr::sound::SoundReader::Open(file);
    ASSERT_TRUE(reader) << reader.error().reason;
    EXPECT_EQ(reader->Info().channels, 2);
    EXPECT_EQ(reader->Info().rate, rate);
    EXPECT_EQ(reader->Info().encoding, "float32");
    ASSERT_GT(reader->Info().frames, 1000);
    // 1000 frames of two interleaved channels; Read counts frames, not floats.
    std::vector<float> frames(2 * 1000);
    ASSERT_EQ(*reader->Read(frames.data(), 1000), 1000);
    // The weight is fetched as the bit pattern of the float, so no digits are lost in the text and
    // the samples can be compared for exact equality.
    const float weight = std::bit_cast<float>(weightBits);
    // The odd step alternates between the two channels: 0 is the first, 7 the second, 14 the first
    // again. With S = 252, a = 259 would be index 7 of packet 2.
    for (std::size_t a = 0; a < frames.size(); a += 7) {
        // Sample a of the ring: packet a / S + 1, index a % S within it, as a signed count.
        const auto count = static_cast<std::int16_t>(lyr::usb::EmulatedModule::SampleValue(a / S + 1, a % S));
        ASSERT_EQ(frames[a], static_cast<float>(count) * weight) << "sample " << a;
    }
}

}  // namespace
