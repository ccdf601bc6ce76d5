/*
 * Tests the shared parts of the transfer programs from the inside out. The first groups are pure:
 * record layout, code page conversion, table lines, number text and line reading. The CommonFiles
 * tests need a folder on disk, and those that talk to recorders first write a device registry
 * there, whose options set serial numbers, slot numbers and forced failures. Recorder messages are
 * compared as whole strings, so a change of wording or line ending in the exchange code shows up
 * here. The command line cases at the end stand alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ladc/Ladc.h"
#include "recsync/common/CommandLine.h"
#include "recsync/common/Cp1251.h"
#include "recsync/common/RecorderCommand.h"
#include "recsync/common/SensorRecord.h"
#include "recsync/common/TableFormat.h"
#include "recsync/common/tests/ConfigFolder.h"

namespace lyr::recsync {
namespace {

namespace fs = std::filesystem;

// Puts a value together from single bytes, lowest first, so the result does not depend on the
// host's byte order: bytes 34 12 give 0x1234. The bits gather in 32 bits, so T must be 2 or 4
// bytes wide.
template <typename T>
T ReadLe(const uint8_t* p) {
    uint32_t raw = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        raw |= static_cast<uint32_t>(p[i]) << (8 * i);
    }
    if constexpr (sizeof(T) == 2) {
        // bit_cast needs source and target of equal size, hence the narrowing to 16 bits first.
        return std::bit_cast<T>(static_cast<uint16_t>(raw));
    } else {
        return std::bit_cast<T>(raw);
    }
}

// Looks at the raw bytes instead of the record's own get(), so a mistake made alike in get() and
// set() cannot hide. The two marker bytes are checked one by one because they show the byte order
// directly: 0x1234 is stored as 34 12.
TEST(SensorRecord, TemplateBytesAreLittleEndianAtTheirOffsets) {
    const SensorRecord r = SensorRecordTemplate();
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(ReadLe<int32_t>(b + 0), 188);
    EXPECT_EQ(std::memcmp(b + 4, "SENSOR\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(ReadLe<int16_t>(b + 20), 1);
    EXPECT_EQ(b[22], 0x34);
    EXPECT_EQ(b[23], 0x12);
    EXPECT_EQ(ReadLe<uint32_t>(b + 24), 0x9ABC5678u);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 28), "NameSensor");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 156), "Env");
    EXPECT_EQ(ReadLe<float>(b + 172), 0.05f);
    EXPECT_EQ(ReadLe<float>(b + 176), 0.0f);
    EXPECT_EQ(ReadLe<float>(b + 180), 0.001f);
    EXPECT_EQ(ReadLe<float>(b + 184), 1.0f);
    EXPECT_TRUE(IsValidSensorRecord(r));
}

// Writing cuts to the field size less one: 200 characters become 127 in name, and the 20 given to
// units become 15. Reading has the same limit, which matters when the field has no zero at all.
TEST(SensorRecord, TextFieldsAreBoundedBothWays) {
    SensorRecord r = SensorRecordTemplate();
    SetText(r.name, std::string(200, 'n'));
    EXPECT_EQ(GetText(r.name), std::string(127, 'n'));
    EXPECT_EQ(r.name[127], '\0');
    SetText(r.units, "0123456789abcdefghij");
    EXPECT_EQ(GetText(r.units), "0123456789abcde");

    // An erased slot: no zero anywhere; reading stays inside the fields.
    std::memset(&r, 0xFF, sizeof r);
    EXPECT_EQ(GetText(r.name).size(), 127u);
    EXPECT_EQ(GetText(r.units).size(), 15u);
}

TEST(SensorRecord, ValidityNeedsSizeAndTag) {
    struct Case {
        const char* what;
        void (*change)(SensorRecord&);
        bool valid;
    };
    // SENSORX matches the six tag characters but has 'X' where the zero must be; SENSO has its
    // zero where 'R' must be. The change at tag[10] lies in the padding after the zero and leaves
    // the record valid.
    const Case cases[] = {
        {"template", [](SensorRecord&) {}, true},
        {"padding after the tag", [](SensorRecord& r) { r.tag[10] = 'x'; }, true},
        {"erased", [](SensorRecord& r) { std::memset(&r, 0xFF, sizeof r); }, false},
        {"size 187", [](SensorRecord& r) { r.size.set(187); }, false},
        {"tag SENSORX", [](SensorRecord& r) { SetText(r.tag, "SENSORX"); }, false},
        {"tag SENSO", [](SensorRecord& r) { SetText(r.tag, "SENSO"); }, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh template, so one change cannot affect the next case.
        SensorRecord r = SensorRecordTemplate();
        c.change(r);
        EXPECT_EQ(IsValidSensorRecord(r), c.valid) << c.what;
    }
}

TEST(Cp1251, ConvertsAtTheEdges) {
    EXPECT_EQ(Utf8ToCp1251("мВ"), kUnitMillivolt);
    EXPECT_EQ(Utf8ToCp1251("м/с^2"), "\xEC/\xF1^2");
    EXPECT_EQ(Cp1251ToUtf8(DefaultRest(7)), "\t0.001\tмВ\t1\t0\t0.001\t0\t0\tСигнал 7");
    EXPECT_EQ(Utf16ToCp1251(u"Сигнал 1"), Utf8ToCp1251("Сигнал 1"));
    // Outside the code page, invalid input and the undefined byte become one '?' each.
    EXPECT_EQ(Utf8ToCp1251("a日b"), "a?b");
    // The literal is split because a hex escape takes in every hex digit after it, and 'b' is one.
    // The final 0xD0 is a lead byte with nothing following and still gives one '?'.
    EXPECT_EQ(Utf8ToCp1251("a\xFF"
                           "b\xD0"),
              "a?b?");
    // U+1F600 takes two UTF-16 units, a surrogate pair, yet must give one '?', not two.
    EXPECT_EQ(Utf16ToCp1251(u"x\U0001F600y\u65E5"), "x?y?");
    EXPECT_EQ(Cp1251ToUtf8("a\x98"
                           "b"),
              "a?b");
    std::string longText;
    for (int i = 0; i < 300; ++i) {
        longText += "Ж";
    }
    // 300 letters are 600 bytes in UTF-8 and 300 in Windows-1251, so the result length differs
    // from the input length.
    EXPECT_EQ(Utf8ToCp1251(longText), std::string(300, '\xC6'));
}

TEST(TableFormat, NamesAndLines) {
    EXPECT_EQ(HeaderLine(), ";num   sense   convert   ampl   preampl   refer   afch   dc   comment\n");
    EXPECT_EQ(Cp1251ToUtf8(DefaultLine(12)), "12\t0.001\tмВ\t1\t0\t0.001\t0\t0\tСигнал 12\n");
    EXPECT_EQ(DeviceTableName("/cfg/", 3, FileKey(3, 2, 815)), "/cfg/tab030002.cfg");
    EXPECT_EQ(DeviceTableName("/cfg/", 12, FileKey(12, 2, 4711)), "/cfg/tab124711.cfg");
    // Types 7 and 8 are the two sides of the key rule: type 8 is the first to use its serial
    // number, type 7 the last to use its device number. The six-digit serial also shows that a key
    // longer than four digits is not cut.
    EXPECT_EQ(DeviceTableName("/cfg/", 8, FileKey(8, 0, 123456)), "/cfg/tab08123456.cfg");
    EXPECT_EQ(FileKey(7, 3, 99), 3);

    struct Case {
        int n;
        const char* rest;
        const char* line;
    };
    // The first two cases differ only in the leading tab and must give the same line; the third
    // already ends with a line feed and must not get a second one.
    const Case cases[] = {
        {1, "\t0.5\tmV", "1\t0.5\tmV\n"},
        {1, "0.5\tmV", "1\t0.5\tmV\n"},  // the number never runs into the sense field
        {3, "\t0.5\n", "3\t0.5\n"},
        {4, "", "4\t\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NumberedLine(c.n, c.rest), c.line) << c.rest;
    }
}

TEST(TableFormat, NumbersSurviveTheirText) {
    struct Case {
        const char* format;
        float value;
        const char* text;
    };
    // Both formats appear with values they keep and values they lose. 1.2345678e-5 under "%g" has
    // only six digits, 1.23457e-05, which reads back as another float, so nine digits are
    // expected.
    const Case cases[] = {
        {"%f", 0.01f, "0.010000"},         {"%f", 10.0f, "10.000000"}, {"%f", 0.0f, "0.000000"},
        {"%f", 2.5e-7f, "2.49999999e-07"}, {"%f", 1e-6f, "0.000001"},  // "%f" kept where it loses nothing
        {"%g", 0.001f, "0.001"},           {"%g", 1e-6f, "1e-06"},     {"%g", 1.2345678e-5f, "1.23456784e-05"},
    };
    for (const auto& c : cases) {
        const std::string text = FormatLossless(c.format, c.value);
        EXPECT_EQ(text, c.text) << c.format << " " << c.value;
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.value) << text;
    }
}

TEST(TableFormat, TextsAndLinesStayInTheirPlace) {
    // The byte 0xEC must stay, as it is a letter in Windows-1251 and not a control character.
    EXPECT_EQ(WithoutControls("a\tb\nc\rd\x7F"
                              "e\xEC"),
              "a b c d e\xEC");

    std::istringstream in(std::string(500, 'x') + "\nshort\r\nlast");
    // The first line has 500 characters and 199 are returned; the next call must give "short" and
    // not the other 301. The last line has no line feed and is still returned before nullopt.
    EXPECT_EQ(ReadLine(in, 199), std::string(199, 'x'));
    EXPECT_EQ(ReadLine(in, 199), "short\r");
    EXPECT_EQ(ReadLine(in, 199), "last");
    EXPECT_EQ(ReadLine(in, 199), std::nullopt);
}

// Adds opened recorders to the temporary folder, because the exchange functions under test neither
// open nor close a device themselves.
class CommonFiles : public testing::ConfigFolder {
protected:
    // The registry, with every recorder in it opened for exclusive use.
    void Recorders(const std::string& text) {
        Registry(text);
        for (int n = 0; n < 30; ++n) {
            // Numbers that fail to open are passed over, so a registry may list any of 0 to 29. A
            // recorder that opens but refuses exclusive use fails the test.
            if (ladc::LOpen(kRecorderType, n) == 0) {
                ASSERT_EQ(ladc::LExclusive1Open(kRecorderType, n), 0);
            }
        }
    }
};

TEST_F(CommonFiles, ReplaceFileKeepsTheOldOneOnFailure) {
    const std::string path = m_dir + "tab030002.cfg";
    std::string error;
    ASSERT_TRUE(ReplaceFile(path, "new\n", &error)) << error;
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "new\n");
    // After success the temporary file must be gone, since rename moved it to the final name.
    EXPECT_FALSE(fs::exists(path + ".new"));

    // A folder in the temporary file's place makes the write fail, for root as well.
    fs::create_directory(path + ".new");
    EXPECT_FALSE(ReplaceFile(path, "other\n", &error));
    // The message must name the temporary file, as that is the one that could not be created.
    EXPECT_NE(error.find("tab030002.cfg.new"), std::string::npos) << error;
    std::ifstream again(path);
    std::string kept((std::istreambuf_iterator<char>(again)), {});
    EXPECT_EQ(kept, "new\n");
}

TEST_F(CommonFiles, FailedExchangesPrintTheirMessage) {
    Recorders(
        "device type=12 number=0 fail-send=305:0x17\n"
        "device type=12 number=1 fail-recv=305:0x2A\n"
        "device type=12 number=2 status=312:5\n"
        "device type=12 number=3 status=305:-2\n");
    struct Case {
        int number;
        uint16_t code;
        const char* message;
    };
    // Each recorder fails at one stage: sending, receiving, or a nonzero status in a reply that
    // did arrive. Status -2 is printed as 0xFFFFFFFE, the 16-bit field widened with its sign to 32
    // bits. Number 4 is not in the registry, so its send fails.
    const Case cases[] = {
        {0, 305, "Command 305 not send! Error = 0x17\n\r"},  {1, 305, "Command 305 not receive! Error = 0x2A\n\r"},
        {2, 312, "Command 312. Receive error = 0x5\n\r"},    {3, 305, "Command 305. Receive error = 0xFFFFFFFE\n\r"},
        {4, 305, "Command 305 not send! Error = 0x101\n\r"},  // no such recorder
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        std::array<uint8_t, 68> reply{};
        EXPECT_FALSE(RecorderCommand(kRecorderType, c.number, c.code, {}, reply, out));
        EXPECT_EQ(out.str(), c.message);
    }
}

TEST_F(CommonFiles, SlotNumbersAndRecordsAreChecked) {
    Recorders(
        "device type=12 number=0 serial=1 slot=7\n"
        "device type=12 number=1 serial=2 slot=8\n"
        "device type=12 number=2 serial=3 slot=65535\n");
    std::ostringstream out;
    const auto slot = ReadRecorderSlot(kRecorderType, 0, out);
    ASSERT_TRUE(slot);
    // Slot 7 is kMaxSlot, (68 - 52) / 2 - 1. Its key starts at 52 + 2 * 7 = 66 and ends with the
    // reply; the key of slot 8 would start at 68, past the end.
    EXPECT_EQ(slot->number, 7);
    EXPECT_EQ(slot->key, 0x5A07);  // the last key of the reply, bytes 66 and 67
    EXPECT_EQ(out.str(), "");

    EXPECT_FALSE(ReadRecorderSlot(kRecorderType, 1, out));
    EXPECT_EQ(out.str(), "Command 305. Slot number 8 out of range 0..7!\n\r");
    out.str("");
    // 65535 is the largest value of the 16-bit slot field and must be printed as such, not as -1.
    EXPECT_FALSE(ReadRecorderSlot(kRecorderType, 2, out));
    EXPECT_EQ(out.str(), "Command 305. Slot number 65535 out of range 0..7!\n\r");

    // A slot never written is erased: not taken as a record.
    out.str("");
    // Size -1 in the message is four 0xFF bytes read as a signed number.
    EXPECT_FALSE(ReadSensorRecord(kRecorderType, 0, *slot, out));
    EXPECT_EQ(out.str(), "Command 313. Slot 7 holds no sensor record (size -1)!\n\r");

    SensorRecord r = SensorRecordTemplate();
    SetText(r.name, "Accel X");
    r.sensitivity.set(2.5e-7f);
    out.str("");
    ASSERT_TRUE(WriteSensorRecord(kRecorderType, 0, *slot, r, out)) << out.str();
    const auto back = ReadSensorRecord(kRecorderType, 0, *slot, out);
    ASSERT_TRUE(back) << out.str();
    // Comparing all 188 bytes also covers the markers and the padding, which a comparison of
    // fields could miss.
    EXPECT_EQ(std::memcmp(&*back, &r, sizeof r), 0);

    // The same slot under a wrong key is refused by the recorder.
    out.str("");
    // The slot's key is 0x5A07, as read above; with 0x1111 the recorder answers with status 3.
    EXPECT_FALSE(WriteSensorRecord(kRecorderType, 0, RecorderSlot{7, 0x1111}, r, out));
    EXPECT_EQ(out.str(), "Command 312. Receive error = 0x3\n\r");
}

}  // namespace
}  // namespace lyr::recsync

namespace lyr::recsync {
namespace {

// Checks both spellings of the server option, with a blank and with an equals sign, and that an
// error leaves the server at its default "sim".
TEST(CommandLineTest, OnlyTheServerChoiceIsTaken) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<const char*> args;
        Action action;
        const char* server;
        const char* error;
    };
    const Case cases[] = {
        {{}, Action::Run, "sim", ""},
        {{"--server", "sim:/tmp/a b.cfg"}, Action::Run, "sim:/tmp/a b.cfg", ""},
        {{"--server=sim:x.cfg"}, Action::Run, "sim:x.cfg", ""},
        {{"--help"}, Action::Help, "sim", ""},
        {{"--version"}, Action::Version, "sim", ""},
        {{"--server"}, Action::Error, "sim", "--server needs a value"},
        {{"-z"}, Action::Error, "sim", "unknown argument \"-z\""},
    };
    for (const auto& c : cases) {
        // Arguments begin after the program name, so each case gets "prog" in front; the empty
        // case therefore passes an argc of 1.
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.action, c.action) << argv.size();
        EXPECT_EQ(line.server, c.server);
        EXPECT_EQ(line.error, c.error);
    }
}

}  // namespace
}  // namespace lyr::recsync
