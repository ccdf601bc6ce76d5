/*
 * Runs the transfer to the recorders against a simulated server and a test folder, then compares
 * the device tables, sensor records and messages it leaves. A test first describes the devices
 * with Registry and writes the tables it needs, then calls Run, then reads the results back with
 * Read or LoadRecord. The order matters, because the split inside Run rewrites device tables
 * whenever a channel table exists. Tests that set up device tables by hand therefore write no
 * "tabconfig.cfg". The line parser is tested on its own, without folder or server.
 */
#include "recsync/sinhro2Osprey/Sinhro2Osprey.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/server/SimServer.h"
#include "recsync/common/Cp1251.h"
#include "recsync/common/SensorRecord.h"
#include "recsync/common/TableFormat.h"
#include "recsync/common/tests/ConfigFolder.h"

namespace lyr::recsync {
namespace {

// First line of every device table the split writes; the header of the channel table is not
// carried over.
const std::string kHeader = ";num   sense   convert   ampl   preampl   refer   afch   dc   comment\n";

// The line expected for a channel the channel table lacks. The number stands twice, in the first
// field and at the end of the name, so Default(2) begins with "2" and ends with "Сигнал 2".
std::string Default(int n) {
    return std::to_string(n) + "\t0.001\tмВ\t1\t0\t0.001\t0\t0\tСигнал " + std::to_string(n) + "\n";
}

// `type` and `number` decide which recorder the channel belongs to; `mode` and `factor` end up in
// the record's preampFlag and dc.
server::ChannelConfig Channel(std::u16string name, int type, int number, int mode = 0, float factor = 0.0f) {
    server::ChannelConfig c;
    c.name = std::move(name);
    c.units.assign(1, u'V');  // (GCC 12 warns falsely on assigning a short literal)
    c.rate = 100.0f;
    c.deviceType = type;
    c.deviceNumber = number;
    c.mode = mode;
    c.factor = factor;
    return c;
}

// Keeps the messages of the last run in `m_out` for the tests to compare.
class Sinhro2Osprey : public testing::ConfigFolder {
protected:
    // Clears `m_out` first, so that it holds the messages of this run alone. The result is that of
    // RunSinhro2Osprey: 0 when completed, 1 without a server.
    int Run(server::SimServer& sim) {
        suite::CSrvctrl1 control(sim.OpenControl());
        m_out.str("");
        return RunSinhro2Osprey(
            control, [this] { return m_dir; }, m_out);
    }
    std::ostringstream m_out;
};

// Global channel numbers run on over the enabled devices: 3/0 takes 1 and 2, 3/2 takes 3 to 6, 3/3
// takes 7 and the recorder 12/0 takes 8. The disabled 3/1 uses up no number but does not end the
// scan either, while the missing 3/4 does.
TEST_F(Sinhro2Osprey, SplitGivesEachDeviceItsLines) {
    Registry(
        "device type=3 number=0 channels=2\n"
        "device type=3 number=1 channels=1 enable=0\n"  // not in use: no table, no numbers
        "device type=3 number=2 serial=815 channels=4\n"
        "device type=3 number=3 channels=1\n"
        "device type=3 number=5 channels=1\n"  // after the gap: not reached
        "device type=12 number=0 serial=4711 channels=1\n");
    Write("tabconfig.cfg",
          "header\n"
          "1\t0.1\tмВ\t1\t0\t0.001\t0\t0\tone\n"
          "3\t0.3\tV\t1\t0\t1\t0\t0\tthree\n"
          "4 0.4\tV\n"
          "6\t0.6\tg\t2\t1\t2\tfoo\t3\tsix, unknown afch kept\n"
          "7\t0.7\tV\t1\t0\t1\t0\t0\tseven\n"
          "8\t0.8\tм/с^2\t10\t0\t0.000001\t0\t0\trec\n");
    // A server without channels: the run still splits the table but has no record to write.
    server::SimServer sim({});
    ASSERT_EQ(Run(sim), 0) << m_out.str();
    EXPECT_EQ(Read("tab030000.cfg"), kHeader + "1\t0.1\tмВ\t1\t0\t0.001\t0\t0\tone\n" + Default(2));
    EXPECT_FALSE(Exists("tab030001.cfg"));
    // Type 3, number 2: keyed by its number, lines 1 to 4 from the global lines 3 to 6.
    EXPECT_EQ(Read("tab030002.cfg"), kHeader + "1\t0.3\tV\t1\t0\t1\t0\t0\tthree\n" + "2\t0.4\tV\n" + Default(5) +
                                         "4\t0.6\tg\t2\t1\t2\tfoo\t3\tsix, unknown afch kept\n");
    EXPECT_EQ(Read("tab030003.cfg"), kHeader + "1\t0.7\tV\t1\t0\t1\t0\t0\tseven\n");
    EXPECT_FALSE(Exists("tab030005.cfg"));
    // A recorder is keyed by its serial number.
    EXPECT_EQ(Read("tab124711.cfg"), kHeader + "1\t0.8\tм/с^2\t10\t0\t0.000001\t0\t0\trec\n");
    EXPECT_FALSE(Exists("tab120000.cfg"));
}

// A missing channel table is no failure: the run still returns 0 and leaves the device tables
// alone. A table that exists but holds no usable line is another case, where default lines are
// written.
TEST_F(Sinhro2Osprey, WithoutAChannelTableNoDeviceTableIsWritten) {
    Registry("device type=3 number=0 channels=2\n");
    server::SimServer sim({});
    ASSERT_EQ(Run(sim), 0);
    EXPECT_FALSE(Exists("tab030000.cfg"));
}

// The fields are taken by position: sensitivity, unit, amplification, one field that is passed
// over, then reference. So "\t0.5\tV\t3\t2" gives amplification 3, while the 2 is the passed-over
// field and the reference stays 0.001.
TEST(Sinhro2OspreyLine, DeviceTableLine1GivesTheRecordsSettings) {
    struct Case {
        const char* rest;
        float sensitivity;
        const char* units;
        float amplification;
        float reference;
    };
    const Case cases[] = {
        {"\t0.01\tм/с^2\t10\t0\t0.000001\t0\t0\tname", 0.01f, "м/с^2", 10.0f, 0.000001f},
        {"0.01\tм/с^2\t10\t0\t0.000001", 0.01f, "м/с^2", 10.0f, 0.000001f},  // no leading tab
        {"", 0.05f, "мВ", 1.0f, 0.001f},                                     // no line 1
        {"\t0.5", 0.5f, "мВ", 1.0f, 0.001f},
        {"\t0.5\tV", 0.5f, "V", 1.0f, 0.001f},
        {"\t0.5\tV\t3\t2", 0.5f, "V", 3.0f, 0.001f},
        {"\tx\tV\ty\t0\tz", 0.05f, "V", 1.0f, 0.001f},  // unreadable numbers
        {"\t2.49999999e-07\tV\t1\t0\t1e-06", 2.5e-7f, "V", 1.0f, 1e-6f},
        {"\t1\t0123456789abcdefghij\t1", 1.0f, "0123456789abcde", 1.0f, 0.001f},  // unit cut to 15
    };
    for (const auto& c : cases) {
        // A new template for each case, so that no value of the previous line can pass for a
        // default.
        SensorRecord r = SensorRecordTemplate();
        (void)ApplyDeviceTableLine(r, Utf8ToCp1251(c.rest));
        // Exact comparison works because both sides are the nearest float: 2.49999999e-07 and
        // 2.5e-7f are the same value.
        EXPECT_EQ(r.sensitivity.get(), c.sensitivity) << c.rest;
        EXPECT_EQ(Cp1251ToUtf8(GetText(r.units)), c.units) << c.rest;
        EXPECT_EQ(r.amplification.get(), c.amplification) << c.rest;
        EXPECT_EQ(r.reference.get(), c.reference) << c.rest;
        // The last byte stays zero even when the unit is cut, so the text always ends inside its
        // field.
        EXPECT_EQ(r.units[15], '\0');
    }
}

TEST_F(Sinhro2Osprey, RecordTakesLine1AndTheServerChannel) {
    Registry(
        "device type=12 number=0 serial=4711 channels=1 slot=3\n"
        "device type=12 number=1 serial=4712 channels=1\n"
        "device type=12 number=2 serial=4713 channels=1\n");
    // Without a "tabconfig.cfg" the split writes nothing, so these two tables reach the recorders
    // as they are.
    Write("tab124711.cfg", "header\n1\t0.01\tм/с^2\t10\t0\t0.000001\t0\t0\tname\n");
    Write("tab124713.cfg", "header\n2\t0.07\tV\t3\t0\t1\t0\t0\tnot line 1\n");
    // Longer than the name field: 200 letters are cut to 127, each one byte (0xC6) in code page
    // 1251.
    const std::u16string longName(200, u'Ж');
    server::SimServer sim({Channel(u"other", 3, 0), Channel(longName, 12, 0, 2, 0.25f), Channel(u"Канал 2", 12, 1),
                           Channel(u"c", 12, 2)});
    ASSERT_EQ(Run(sim), 0) << m_out.str();
    EXPECT_EQ(m_out.str(), "tab124713.cfg: no line for channel 1, the record keeps its defaults\n");

    const SensorRecord r = LoadRecord(0);
    EXPECT_TRUE(IsValidSensorRecord(r));
    EXPECT_EQ(r.sensitivity.get(), 0.01f);
    EXPECT_EQ(Cp1251ToUtf8(GetText(r.units)), "м/с^2");
    EXPECT_EQ(r.amplification.get(), 10.0f);
    EXPECT_EQ(r.reference.get(), 0.000001f);
    EXPECT_EQ(GetText(r.name), std::string(127, '\xC6'));
    // Mode 2 of the server channel sets the flag; the channels with mode 0 leave it at 0.
    EXPECT_EQ(r.preampFlag.get(), 1);
    EXPECT_EQ(r.dc.get(), 0.25f);
    EXPECT_EQ(r.marker16.get(), 0x1234);
    EXPECT_EQ(r.marker32.get(), 0x9ABC5678u);

    // Without a device table the template's settings stay; name, flag and dc from the server.
    const SensorRecord t = LoadRecord(1);
    EXPECT_EQ(t.sensitivity.get(), 0.05f);
    EXPECT_EQ(GetText(t.units), "Env");
    EXPECT_EQ(t.amplification.get(), 1.0f);
    EXPECT_EQ(t.reference.get(), 0.001f);
    EXPECT_EQ(Cp1251ToUtf8(GetText(t.name)), "Канал 2");
    EXPECT_EQ(t.preampFlag.get(), 0);
    EXPECT_EQ(t.dc.get(), 0.0f);

    // A device table without a line 1.
    const SensorRecord u = LoadRecord(2);
    EXPECT_EQ(u.sensitivity.get(), 0.05f);
    // The table exists, so the missing line is parsed as an empty one and the unit falls back to
    // millivolt instead of keeping "Env".
    EXPECT_EQ(GetText(u.units), std::string(kUnitMillivolt));
    EXPECT_EQ(u.amplification.get(), 1.0f);
    EXPECT_EQ(u.reference.get(), 0.001f);
}

// Both channels are written in server order into the same slot, so the second record remains and
// the loss of the first is reported. The message counts channels from 1.
TEST_F(Sinhro2Osprey, TwoChannelsOfOneRecorderShareItsSlot) {
    Registry("device type=12 number=4 serial=9 channels=2\n");
    server::SimServer sim({Channel(u"first", 12, 4), Channel(u"second", 12, 4)});
    ASSERT_EQ(Run(sim), 0) << m_out.str();
    EXPECT_EQ(GetText(LoadRecord(4).name), "second");
    EXPECT_EQ(m_out.str(), "Recorder 4: the record of channel 1 \"first\" is replaced by channel 2 \"second\"\n");
}

TEST(Sinhro2OspreyLine, EveryValueThatFallsBackIsNamed) {
    SensorRecord r = SensorRecordTemplate();
    // The control character after "q" appears as a space in the message, which keeps the output
    // readable.
    const auto fallbacks = ApplyDeviceTableLine(r, "\txyz\tV\t2x\t0\tq\x01");
    ASSERT_EQ(fallbacks.size(), 2u);  // "2x" reads as 2
    EXPECT_EQ(fallbacks[0], "sensitivity \"xyz\" is not a number, 0.05 used");
    EXPECT_EQ(fallbacks[1], "reference \"q \" is not a number, 0.001 used");
    EXPECT_EQ(r.amplification.get(), 2.0f);
    EXPECT_TRUE(ApplyDeviceTableLine(r, "\t1\tV\t1\t0\t1").empty());
    // An empty line counts as one fallback, not as one for each value.
    EXPECT_EQ(ApplyDeviceTableLine(r, "").size(), 1u);
}

TEST_F(Sinhro2Osprey, AChannelWithoutALineInTheChannelTableIsNamed) {
    Registry("device type=3 number=0 channels=2\n");
    // The explicit length is needed: the text begins with a zero byte, at which a plain C string
    // would end and leave the file empty.
    Write("tabconfig.cfg", std::string("\x00\x01\x02binary\xff", 10));
    server::SimServer sim({});
    ASSERT_EQ(Run(sim), 0);
    EXPECT_EQ(Read("tab030000.cfg"), kHeader + Default(1) + Default(2));
    // One message for each channel, although the whole file is unusable.
    EXPECT_EQ(m_out.str(),
              "tabconfig.cfg: no line for channel 1, the default line is used\n"
              "tabconfig.cfg: no line for channel 2, the default line is used\n");
}

// Recorders 0 to 3 fail in different ways: status error, busy, slot out of range and failed send.
// Number 4 is not registered. The busy and the absent one give no message, hence three messages
// for five channels.
TEST_F(Sinhro2Osprey, FailuresSkipTheChannelAndGoOn) {
    Registry(
        "device type=12 number=0 serial=1 status=312:5\n"
        "device type=12 number=1 serial=2 busy=1\n"
        "device type=12 number=2 serial=3 slot=8\n"
        "device type=12 number=3 serial=4 fail-send=305:0x17\n"
        "device type=12 number=5 serial=6\n");
    server::SimServer sim({Channel(u"a", 12, 0), Channel(u"b", 12, 1), Channel(u"c", 12, 2), Channel(u"d", 12, 3),
                           Channel(u"absent", 12, 4), Channel(u"e", 12, 5)});
    // Failures of single recorders do not change the result; only an unavailable server gives 1.
    ASSERT_EQ(Run(sim), 0);
    EXPECT_EQ(m_out.str(),
              "Command 312. Receive error = 0x5\n\r"
              "Command 305. Slot number 8 out of range 0..7!\n\r"
              "Command 305 not send! Error = 0x17\n\r");
    for (int serial : {1, 2, 3, 4}) {
        EXPECT_FALSE(Exists("osprey" + std::to_string(serial) + ".rec")) << serial;  // never written
    }
    // The last channel still gets its record, so none of the failures before it ended the loop.
    EXPECT_EQ(GetText(LoadRecord(5).name), "e");
}

// The connection is refused, so the run ends with 1 before any record is sent; size -1 is what an
// erased slot reads as.
TEST_F(Sinhro2Osprey, NoServerWritesNoRecorder) {
    Registry("device type=12 number=0 serial=1\n");
    server::SimServer sim({Channel(u"a", 12, 0)});
    sim.SetConnectable(false);
    EXPECT_EQ(Run(sim), 1);
    EXPECT_EQ(LoadRecord(0).size.get(), -1);
}

}  // namespace
}  // namespace lyr::recsync
