// Both programs as the user runs them: channel tables in, sinhro2Osprey writes the recorders,
// sinhroFromOsprey reads them back into the device tables and the rebuilt channel table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "recsync/common/tests/ConfigFolder.h"

namespace lyr::recsync {
namespace {

// Both programs begin the tables they build from channel lines with this header; a table made from
// a recorder's record begins with "comment" instead.
const std::string kHeader = ";num   sense   convert   ampl   preampl   refer   afch   dc   comment\n";

// Starts the two built programs as separate processes, so command line, exit status and output are
// tested along with the transfer.
class RoundTrip : public testing::ConfigFolder {
protected:
    void SetUp() override {
        ConfigFolder::SetUp();
        // The child processes inherit this variable, which is how they find the test folder; no
        // argument passes it. The 1 replaces a value already set in the environment.
        setenv("LYR_DIR_CONFIG", m_dir.c_str(), 1);
    }
    // Runs `program` with its output into `output`; returns its exit status.
    int RunProgram(const std::string& program, const std::string& args, std::string& output) {
        const std::string outFile = m_dir + "program.out";
        // The quotes keep paths with spaces whole. The error stream joins the output because
        // argument errors are written there.
        const std::string command = "'" + program + "' " + args + " > '" + outFile + "' 2>&1";
        const int status = std::system(command.c_str());
        output = ReadRaw("program.out");
        std::remove(outFile.c_str());
        // A program ended by a signal has no exit status and gives -1, which no test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(RoundTrip, SettingsGoToTheRecordersAndComeBack) {
    WriteRaw("ladc_devices.cfg",
             "device type=3 number=0 serial=77 channels=2\n"
             "device type=12 number=0 serial=4711 channels=1 slot=2\n"
             "device type=12 number=1 serial=4712 channels=1 slot=6\n");
    Write("tabconfig.cfg",
          "old header\n"
          "1\t0.1\tмВ\t1\t0\t0.001\t0\t0\tU1\n"
          "2\t0.2\tмВ\t1\t0\t0.001\tAFCH\t0\tU2\n"
          "3\t2.5e-07\tм/с^2\t10\t0\t0.000001\t0\t0\tAccel\n"
          "4 0.02\tPa\t2\t0\t2e-05\t0\t0\tMic\n");
    // The group number picks the recorder, not the order of the channels. Name, mode and factor
    // given here replace what the channel table says: "Accel" becomes "Accel X".
    WriteRaw("server.cfg",
             "\"Accel X\" type=12 group=0 mode=2 factor=0.5 rate=100\n"
             "\"Микрофон\" type=12 group=1 factor=0.125 rate=100\n"
             "\"U1\" type=3 group=0 rate=100\n");
    const std::string server = "--server 'sim:" + m_dir + "server.cfg'";

    std::string output;
    ASSERT_EQ(RunProgram(SINHRO2OSPREY_EXE, server, output), 0) << output;
    EXPECT_EQ(output, "");
    EXPECT_EQ(Read("tab030000.cfg"),
              kHeader + "1\t0.1\tмВ\t1\t0\t0.001\t0\t0\tU1\n" + "2\t0.2\tмВ\t1\t0\t0.001\tAFCH\t0\tU2\n");
    EXPECT_EQ(Read("tab124711.cfg"), kHeader + "1\t2.5e-07\tм/с^2\t10\t0\t0.000001\t0\t0\tAccel\n");
    // Kept as raw bytes for the comparison after the second transfer.
    const std::string written4711 = ReadRaw("osprey4711.rec");
    const std::string written4712 = ReadRaw("osprey4712.rec");
    // The file holds all 8 slots of 188 bytes each, 1504 in total, not just the slot written.
    ASSERT_EQ(written4711.size(), 8u * 188u);

    ASSERT_EQ(RunProgram(SINHROFROMOSPREY_EXE, server, output), 0) << output;
    EXPECT_EQ(output, "");
    // Six decimals would turn 2.5e-07 into 0.000000, so the sensitivity is written with nine
    // digits that read back to the same float. Mode 2 comes back as preamplifier field 2, factor
    // 0.5 as 0.500000.
    const std::string line4711 = "\t2.49999999e-07\tм/с^2\t10.000000\t2\t1e-06\t0\t0.500000\tAccel X\n";
    const std::string line4712 = "\t0.020000\tPa\t2.000000\t0\t2e-05\t0\t0.125000\tМикрофон\n";
    EXPECT_EQ(Read("tab124711.cfg"), "comment\n1" + line4711);
    EXPECT_EQ(Read("tab124712.cfg"), "comment\n1" + line4712);
    // The lines of device 3/0 are copied as text, so "AFCH" survives although no record has a
    // place for it. The recorder lines only change their number from 1 to 3 and 4.
    EXPECT_EQ(Read("tabconfig.cfg"), kHeader + "1\t0.1\tмВ\t1\t0\t0.001\t0\t0\tU1\n" +
                                         "2\t0.2\tмВ\t1\t0\t0.001\tAFCH\t0\tU2\n" + "3" + line4711 + "4" + line4712);
    EXPECT_FALSE(Exists("tabconfig.tmp"));

    // A second transfer from the rebuilt tables writes exactly the same records.
    ASSERT_EQ(RunProgram(SINHRO2OSPREY_EXE, server, output), 0) << output;
    EXPECT_EQ(ReadRaw("osprey4711.rec"), written4711);
    EXPECT_EQ(ReadRaw("osprey4712.rec"), written4712);
}

// Each program checks in a fixed order: arguments (exit 2), then the device registry (exit 1),
// then, for sinhro2Osprey, the server (exit 1).
TEST_F(RoundTrip, CommandLineAndRegistryErrorsAreNamed) {
    std::string output;
    EXPECT_EQ(RunProgram(SINHRO2OSPREY_EXE, "--verbose", output), 2);
    EXPECT_NE(output.find("unknown argument \"--verbose\""), std::string::npos) << output;
    EXPECT_EQ(RunProgram(SINHROFROMOSPREY_EXE, "extra", output), 2);
    EXPECT_NE(output.find("unknown argument \"extra\""), std::string::npos) << output;

    WriteRaw("ladc_devices.cfg", "device type=3 number=0 colour=red\n");
    EXPECT_EQ(RunProgram(SINHROFROMOSPREY_EXE, "", output), 1);
    EXPECT_NE(output.find("line 1: unknown field \"colour\""), std::string::npos) << output;
    // The registry error ends the program before the transfer starts, so not even a default table
    // appears.
    EXPECT_FALSE(Exists("tabconfig.cfg"));

    // An empty registry passes the check, which lets the missing server file be the error that is
    // reported.
    WriteRaw("ladc_devices.cfg", "");
    EXPECT_EQ(RunProgram(SINHRO2OSPREY_EXE, "--server=sim:" + m_dir + "missing.cfg", output), 1);
    EXPECT_NE(output.find("missing.cfg"), std::string::npos) << output;
}

}  // namespace
}  // namespace lyr::recsync
