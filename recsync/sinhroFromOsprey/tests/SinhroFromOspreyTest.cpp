/*
 * Runs the transfer back from the recorders on a test folder with simulated devices and compares
 * the rebuilt channel table, the recorders' device tables and the messages. Each test registers
 * devices, writes the old tables it needs, calls Run and reads the files afterwards. Channel lines
 * come from three sources in turn: the device's own table, the old channel table by global number,
 * then the default line. A recorder's table is refreshed from its record before it is read, so new
 * settings reach the channel table in the same run.
 */
#include "recsync/sinhroFromOsprey/SinhroFromOsprey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "recsync/common/SensorRecord.h"
#include "recsync/common/TableFormat.h"
#include "recsync/common/tests/ConfigFolder.h"

namespace lyr::recsync {
namespace {

// Written anew at the top of each rebuilt channel table, whatever header the old one had.
const std::string kHeader = ";num   sense   convert   ampl   preampl   refer   afch   dc   comment\n";

// The line expected when neither a device table nor the old channel table supplies one; `n` is the
// global channel number.
std::string Default(int n) {
    return std::to_string(n) + "\t0.001\tмВ\t1\t0\t0.001\t0\t0\tСигнал " + std::to_string(n) + "\n";
}

class SinhroFromOsprey : public testing::ConfigFolder {
protected:
    // Clears the messages of an earlier run first, which matters where one test runs the transfer
    // twice.
    int Run() {
        m_out.str("");
        return RunSinhroFromOsprey(m_dir, m_out);
    }
    std::ostringstream m_out;
};

// Numbers run on across devices and types: 3/0 gives 1 and 2, 3/1 gives 3, 5/0 gives 4 and 5.
TEST_F(SinhroFromOsprey, WithoutTablesOnlyDefaultLinesAcrossAllDevices) {
    Registry(
        "device type=3 number=0 channels=2\n"
        "device type=3 number=1 channels=1\n"
        "device type=5 number=0 channels=2\n");
    ASSERT_EQ(Run(), 0) << m_out.str();
    EXPECT_EQ(Read("tabconfig.cfg"), kHeader + Default(1) + Default(2) + Default(3) + Default(4) + Default(5));
    EXPECT_FALSE(Exists("tabconfig.tmp"));
    EXPECT_EQ(m_out.str(), "");
}

// Each device has one channel and a device table naming it, so the channel table shows which
// devices the scan read, in order.
TEST_F(SinhroFromOsprey, ScanOrderGapsAndProbes) {
    std::string registry;
    struct Device {
        int type, number;
        const char* extra;
        bool read;
    };
    // A device that opens but fails a later check is passed over without ending its type: 5/1 to
    // 5/5 are skipped and 5/6 is still read. Only a failed open ends a type, and not for 10, 14
    // and 16.
    const Device devices[] = {
        {3, 0, "", true},
        {3, 2, "", false},                          // after the gap at 3/1
        {4, 1, "", false},                          // 4/0 is missing: type 4 ends there
        {5, 0, "version=\"\" ready=0xFF00", true},  // empty version, but ready (0xFF00 is 0)
        {5, 1, "version=\"\" ready=1", false},
        {5, 2, "versionresult=7", false},
        {5, 3, "enable=0", false},
        {5, 4, "enableresult=1", false},
        {5, 5, "ready=2", false},
        {5, 6, "", true},
        {10, 1, "", true},  // 10, 14 and 16 go on past failed opens
        {10, 5, "", true},
        {13, 0, "", false},  // never read
        {14, 29, "", true},
        {16, 2, "", true},
        {17, 1, "", false},
    };
    std::string expected = kHeader;
    int g = 0;
    for (const auto& d : devices) {
        registry += "device type=" + std::to_string(d.type) + " number=" + std::to_string(d.number) +
                    " serial=" + std::to_string(100 + d.number) + " " + d.extra + "\n";
        const std::string name = "dev " + std::to_string(d.type) + "/" + std::to_string(d.number);
        const int key = FileKey(d.type, d.number, 100 + d.number);
        // Skipped devices get a table too, so one that was read by mistake would show up by its
        // name in the result.
        Write(DeviceTableName("", d.type, key), "h\n1\t0.5\tV\t1\t0\t1\t0\t0\t" + name + "\n");
        if (d.read) {
            // Only devices that are read use up a number, so the expected lines run from 1 to 7
            // without gaps.
            expected += std::to_string(++g) + "\t0.5\tV\t1\t0\t1\t0\t0\t" + name + "\n";
        }
    }
    Registry(registry);
    ASSERT_EQ(Run(), 0) << m_out.str();
    EXPECT_EQ(Read("tabconfig.cfg"), expected);
}

TEST_F(SinhroFromOsprey, DeviceTableLinesAreRenumberedAndCopied) {
    Registry(
        "device type=3 number=0 channels=2\n"
        "device type=3 number=1 channels=4\n"
        "device type=3 number=2 channels=3\n"
        "device type=3 number=3 channels=2\n");
    Write("tab030000.cfg", "h\n1\t0.1\tмВ\t1\t0\t0.001\tAFCH-X\t0\tимя один\n2\t0.2\tg\t2\t1\t3\tfoo\t4\tbar baz\n");
    // CR line ends, a blank line, a line without a number, fewer lines than channels.
    Write("tab030001.cfg", "h\r\n1\t7\tV\t1\t0\t1\t0\t0\tx\r\n\n2\t8\tV\r\nnonumber\tq\n");
    // A name longer than a line's rest may hold, then the same line repeated.
    const std::string longName(300, 'N');
    // One data line for three channels, so its cut rest must appear three times under new numbers.
    Write("tab030002.cfg", ";num\n1\t9\tV\t1\t0\t1\t0\t0\t" + longName + "\n");
    Write("tab030003.cfg", "only a header\n");
    ASSERT_EQ(Run(), 0) << m_out.str();
    // The rest is cut to 198 bytes before its line feed: 15 bytes of fields and tabs, then 183 of
    // the 300 letters.
    const std::string rest3 = ("\t9\tV\t1\t0\t1\t0\t0\t" + longName).substr(0, 198);
    EXPECT_EQ(Read("tabconfig.cfg"), kHeader + "1\t0.1\tмВ\t1\t0\t0.001\tAFCH-X\t0\tимя один\n" +
                                         "2\t0.2\tg\t2\t1\t3\tfoo\t4\tbar baz\n" + "3\t7\tV\t1\t0\t1\t0\t0\tx\r\n" +
                                         "4\t8\tV\r\n" + "5nonumber\tq\n" + "6nonumber\tq\n" + "7" + rest3 + "\n" +
                                         "8" + rest3 + "\n" + "9" + rest3 + "\n" + Default(10) + Default(11));
}

// The default line is used only if no data line was read at all. A line holding just its number
// still has its line feed as rest and is copied as "1\n".
TEST_F(SinhroFromOsprey, ARestOfOnlyTheLineEndIsCopiedNotReplaced) {
    Registry("device type=3 number=0 channels=3\n");
    // Line 1 holds only its number, line 2 ends in CR LF, line 3 has no line feed at the end.
    Write("tab030000.cfg", "h\n1\n2\t5\tV\t1\t0\t1\t0\t0\tA\r\n3\t6\tV");
    ASSERT_EQ(Run(), 0) << m_out.str();
    EXPECT_EQ(Read("tabconfig.cfg"), kHeader + "1\n" + "2\t5\tV\t1\t0\t1\t0\t0\tA\r\n" + "3\t6\tV\n");
}

TEST_F(SinhroFromOsprey, DevicesWithoutTablesTakeTheOldChannelTable) {
    Registry("device type=3 number=0 channels=4\ndevice type=3 number=1 channels=1\n");
    Write("tabconfig.cfg", "old header\n1\t0.3\tмВ\t1\t0\t0.001\t0\t0\tone\n2 0.4 V\n4\t\n5\tfive\n9\tnine\n");
    // Not a readable file: treated as missing.
    std::filesystem::create_directory(m_dir + "tab030001.cfg");
    ASSERT_EQ(Run(), 0) << m_out.str();
    EXPECT_EQ(Read("tabconfig.cfg"),
              kHeader + "1\t0.3\tмВ\t1\t0\t0.001\t0\t0\tone\n" + "2\t0.4 V\n" + Default(3) + "4\t\n" + "5\tfive\n");
}

// The recorder has no device table before the run; it is made from the record and then supplies
// the channel lines.
TEST_F(SinhroFromOsprey, RecorderRecordBecomesItsDeviceTable) {
    Registry("device type=12 number=0 serial=4711 channels=2 slot=5\n");
    SensorRecord r = SensorRecordTemplate();
    r.preampFlag.set(1);
    r.reference.set(0.001f);
    r.sensitivity.set(2.5e-7f);
    r.amplification.set(10.0f);
    r.dc.set(0.25f);
    SetText(r.units, Utf8ToCp1251("м/с^2"));
    // Tab and line feed inside the name would break the table into extra fields and lines, so both
    // are written as spaces.
    SetText(r.name, Utf8ToCp1251("Датчик\t1\nX"));
    StoreRecord(0, r);
    ASSERT_EQ(Run(), 0) << m_out.str();
    // The flag value 1 is written as 2 in the preamplifier field; any other value would give 0.
    const std::string line = "\t2.49999999e-07\tм/с^2\t10.000000\t2\t0.001\t0\t0.250000\tДатчик 1 X\n";
    EXPECT_EQ(Read("tab124711.cfg"), "comment\n1" + line);
    // The table made from a record has a single data line, so both channels of the recorder get
    // the same one.
    EXPECT_EQ(Read("tabconfig.cfg"), kHeader + "1" + line + "2" + line);
}

// Texts that fill their fields without a closing zero are read only up to 15 and 127 characters,
// so they never run on into the next field.
TEST_F(SinhroFromOsprey, RecordTextsWithoutZerosStayInTheirFields) {
    SensorRecord r = SensorRecordTemplate();
    std::memset(r.name, 'n', sizeof r.name);
    std::memset(r.units, 'u', sizeof r.units);
    r.preampFlag.set(0);
    EXPECT_EQ(RecorderDeviceTable(r), "comment\n1\t0.050000\t" + std::string(15, 'u') +
                                          "\t1.000000\t0\t0.001\t0\t0.000000\t" + std::string(127, 'n') + "\n");
}

// Each recorder fails at another point: no record in the slot, busy, failed read, slot out of
// range. The busy one gives no message, and none of the failures changes the result.
TEST_F(SinhroFromOsprey, RecordersThatFailKeepTheirOldTable) {
    Registry(
        "device type=12 number=0 serial=1\n"  // erased slot
        "device type=12 number=1 serial=2 busy=1\n"
        "device type=12 number=2 serial=3 status=313:5\n"
        "device type=12 number=3 serial=4 slot=12\n");
    for (int serial = 1; serial <= 4; ++serial) {
        Write(DeviceTableName("", 12, serial),
              "comment\n1\t0.5\tV\t1\t0\t1\t0\t0\told " + std::to_string(serial) + "\n");
    }
    ASSERT_EQ(Run(), 0) << m_out.str();
    EXPECT_EQ(m_out.str(),
              "Command 313. Slot 0 holds no sensor record (size -1)!\n\r"
              "Command 313. Receive error = 0x5\n\r"
              "Command 305. Slot number 12 out of range 0..7!\n\r");
    std::string expected = kHeader;
    for (int serial = 1; serial <= 4; ++serial) {
        const std::string line = "1\t0.5\tV\t1\t0\t1\t0\t0\told " + std::to_string(serial) + "\n";
        EXPECT_EQ(Read(DeviceTableName("", 12, serial)), "comment\n" + line);
        // The device line's own number 1 is replaced by the global number, here equal to the
        // serial number because each recorder has one channel.
        expected += std::to_string(serial) + line.substr(1);
    }
    EXPECT_EQ(Read("tabconfig.cfg"), expected);
}

// Two ways to fail, both with result 1 and the old table untouched.
TEST_F(SinhroFromOsprey, ChannelTableIsReplacedOnlyWhenSafe) {
    Registry("device type=3 number=0 channels=1\n");
    // The work file cannot be created: nothing changes.
    Write("tabconfig.cfg", "old\n");
    // A directory of the same name keeps the work file from being created.
    std::filesystem::create_directory(m_dir + "tabconfig.tmp");
    EXPECT_EQ(Run(), 1);
    EXPECT_NE(m_out.str().find("tabconfig.tmp"), std::string::npos) << m_out.str();
    EXPECT_EQ(Read("tabconfig.cfg"), "old\n");
    std::filesystem::remove(m_dir + "tabconfig.tmp");

    // An old table that exists but cannot be read is not replaced; the new one is left beside it.
    std::filesystem::remove(m_dir + "tabconfig.cfg");
    // A directory stands for a table that exists but cannot be opened. A missing table would
    // simply be created, so the two cases have to be told apart.
    std::filesystem::create_directory(m_dir + "tabconfig.cfg");
    EXPECT_EQ(Run(), 1);
    EXPECT_NE(m_out.str().find("stays as it was"), std::string::npos) << m_out.str();
    EXPECT_TRUE(std::filesystem::is_directory(m_dir + "tabconfig.cfg"));
    // The new table is complete and kept for the user. Its line is the default one, since the old
    // table could not be searched.
    EXPECT_EQ(Read("tabconfig.tmp"), kHeader + Default(1));
}

}  // namespace
}  // namespace lyr::recsync
