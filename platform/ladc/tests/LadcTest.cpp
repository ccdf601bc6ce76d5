/*
 * These tests drive a registry parser and the device calls that answer from it, standing in for
 * recorder hardware. The two parser tests work on text alone. The others use a fixture that writes
 * a registry into a fresh folder and hands it to Configure, whose result the free device calls
 * then share. The order that counts is Configure, LOpen, LExclusive1Open, then a send followed by
 * a receive. Results come back on two levels, as the return value of a call and as a status inside
 * the reply.
 */
#include "platform/ladc/Ladc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ladc/RecorderEmulator.h"
#include "platform/ladc/Registry.h"

namespace lyr::ladc {
namespace {

namespace fs = std::filesystem;

TEST(LadcRegistry, ParsesFieldsAndDefaults) {
    std::string error;
    // The text mixes what the parser must step over (comment lines, a blank line, a CRLF ending, a
    // trailing comment) with decimal, hex, negative and quoted values. A fault such as 312:0x17
    // splits at the colon into code 312 and value 0x17.
    auto devices = ParseRegistry(
        "# comment\n"
        "device type=3 number=2 serial=815 channels=4 version=\"A B\"\r\n"
        "\n"
        "device type=12 number=0 ready=0xFF00 busy=1 slot=9 fail-send=312:0x17 status=313:-2 # tail\n"
        "device type=10 number=5 version=\"\" enable=0 enableresult=3 versionresult=7 fail-recv=305:33\n",
        &error);
    ASSERT_TRUE(devices) << error;
    ASSERT_EQ(devices->size(), 3u);
    const auto& a = (*devices)[0];
    EXPECT_EQ(a.type, 3);
    EXPECT_EQ(a.number, 2);
    EXPECT_EQ(a.serial, 815);
    EXPECT_EQ(a.channels, 4);
    EXPECT_EQ(a.version, "A B");
    // Neither ready nor busy is on the first device's line, so these two checks pin the defaults.
    EXPECT_EQ(a.ready, 1);
    EXPECT_FALSE(a.busy);
    const auto& b = (*devices)[1];
    EXPECT_EQ(b.ready, 0xFF00);
    EXPECT_TRUE(b.busy);
    EXPECT_EQ(b.slot, 9);
    ASSERT_EQ(b.sendFaults.size(), 1u);
    EXPECT_EQ(b.sendFaults[0].code, 312);
    EXPECT_EQ(b.sendFaults[0].value, 0x17);
    ASSERT_EQ(b.statusFaults.size(), 1u);
    EXPECT_EQ(b.statusFaults[0].value, -2);
    const auto& c = (*devices)[2];
    EXPECT_EQ(c.version, "");
    EXPECT_EQ(c.enable, 0);
    EXPECT_EQ(c.enableResult, 3);
    EXPECT_EQ(c.versionResult, 7);
    ASSERT_EQ(c.receiveFaults.size(), 1u);
    EXPECT_EQ(c.receiveFaults[0].value, 33);
}

TEST(LadcRegistry, ErrorsNameTheLineAndField) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"device type=3 number=30\n", "line 1: bad value \"30\" of field \"number\""},
        {"\ndevice type=3 number=1 color=red\n", "line 2: unknown field \"color\""},
        {"device number=1\n", "line 1: a device needs type= and number= (0..29)"},
        {"dev type=1 number=1\n", "line 1: expected \"device\", found \"dev\""},
        {"device type=1 number=1 serial\n", "line 1: field \"serial\" is not key=value"},
        {"device type=1 number=1 version=\"open\n", "line 1: unterminated quote"},
        {"device type=1 number=1 fail-send=312\n", "line 1: bad value \"312\" of field \"fail-send\""},
        {"device type=1 number=1 serial=12x\n", "line 1: bad value \"12x\" of field \"serial\""},
        {"device type=1 number=1\ndevice type=1 number=1\n", "line 2: device type 1 number 1 given twice"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseRegistry(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

class LadcTest : public ::testing::Test {
protected:
    // Clearing both variables keeps settings of the calling shell from redirecting Configure.
    // mkdtemp overwrites the six X characters in place, so afterwards pattern holds the real
    // folder name. The slash is added because file names are simply appended to m_dir.
    void SetUp() override {
        unsetenv("LYR_LADC_REGISTRY");
        unsetenv("LYR_LADC_STATE_DIR");
        std::string pattern = (fs::temp_directory_path() / "ladc_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern + "/";
    }
    void TearDown() override {
        unsetenv("LYR_LADC_REGISTRY");
        unsetenv("LYR_LADC_STATE_DIR");
        fs::remove_all(m_dir);
    }
    void Registry(const std::string& text) {
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // Configure reads it.
        std::ofstream(m_dir + "ladc_devices.cfg") << text;
        std::string error;
        ASSERT_TRUE(Configure(m_dir, &error)) << error;
    }
    // Sends `request` (code and payload) and receives; returns the send or receive result.
    int Exchange(int number, uint16_t code, std::array<uint8_t, 512>& buf, std::span<const uint8_t> payload = {}) {
        // A frame holds the code in bytes 0 and 1, low byte first, the status in bytes 2 and 3,
        // and the payload from byte 8. Code 305 is 0x0131 and is stored as 0x31, 0x01. The payload
        // may have at most 504 bytes.
        buf.fill(0);
        buf[0] = static_cast<uint8_t>(code);
        buf[1] = static_cast<uint8_t>(code >> 8);
        std::copy(payload.begin(), payload.end(), buf.begin() + 8);
        int size = 512;
        // After a failed send there is no reply to fetch, so its result is returned without a
        // receive.
        if (int e = LSendCommand(12, number, buf, size)) {
            return e;
        }
        size = 512;
        return LReceiveCommand(12, number, buf, size);
    }
    // The cast to a signed 16-bit value lets negative statuses through: bytes 0xFE, 0xFF give -2.
    static int16_t Status(const std::array<uint8_t, 512>& buf) { return static_cast<int16_t>(buf[2] | (buf[3] << 8)); }
    std::string m_dir;
};

TEST_F(LadcTest, QueriesFollowTheRegistry) {
    Registry("device type=3 number=2 serial=815 channels=4 version=3.1 ready=0xFF00\n");
    EXPECT_EQ(AdcOpen(3, 2), 0);
    EXPECT_EQ(AdcOpen(3, 1), kErrNoDevice);
    std::string v, d, e;
    EXPECT_EQ(AdcGetVersion(3, 2, v, d, e), 0);
    EXPECT_EQ(v, "3.1");
    EXPECT_EQ(AdcGetVersion(3, 3, v, d, e), kErrNoDevice);
    // The failed query must also clear the "3.1" left in v by the call before.
    EXPECT_EQ(v, "");
    int value = 0;
    EXPECT_EQ(AdcGetEnableAdc(3, 2, value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(LGetSerialNumberDSP(3, 2, value), 0);
    EXPECT_EQ(value, 815);
    EXPECT_EQ(LGetQuantityChannelADC(3, 2, value), 0);
    EXPECT_EQ(value, 4);
    // The registry's ready value is handed on unchanged, while an unlisted device gives kNotReady
    // instead of an error code.
    EXPECT_EQ(LnetGetReady(3, 2), 0xFF00);
    EXPECT_EQ(LnetGetReady(4, 0), kNotReady);
}

TEST_F(LadcTest, ExclusiveUseNeedsOpenAndRefusesBusyDevices) {
    Registry("device type=12 number=0\ndevice type=12 number=1 busy=1\ndevice type=3 number=0\n");
    EXPECT_EQ(LExclusive1Open(12, 0), kErrNotOpen);
    EXPECT_EQ(LOpen(12, 0), 0);
    EXPECT_EQ(LExclusive1Open(12, 0), 0);
    EXPECT_EQ(LExclusive1Open(12, 0), kErrBusy);
    EXPECT_EQ(LExclusive1Close(12, 0), 0);
    EXPECT_EQ(LClose(12, 0), 0);
    // A device marked busy can still be opened; only exclusive use is refused.
    EXPECT_EQ(LOpen(12, 1), 0);
    EXPECT_EQ(LExclusive1Open(12, 1), kErrBusy);
    EXPECT_EQ(LOpen(12, 5), kErrNoDevice);

    std::array<uint8_t, 512> buf{};
    EXPECT_EQ(Exchange(1, 305, buf), kErrNotOpen);  // no exclusive use
    // Exchange is fixed to type 12, so the type 3 device is sent to directly. It is open and held
    // exclusively, which leaves its type as the reason for the refusal.
    ASSERT_EQ(LOpen(3, 0), 0);
    ASSERT_EQ(LExclusive1Open(3, 0), 0);
    int size = 512;
    EXPECT_EQ(LSendCommand(3, 0, buf, size), kErrNoCommands);
}

TEST_F(LadcTest, RecordsSurviveAReconfiguration) {
    Registry("device type=12 number=4 serial=4711 slot=2\n");
    ASSERT_EQ(LOpen(12, 4), 0);
    ASSERT_EQ(LExclusive1Open(12, 4), 0);
    std::array<uint8_t, 512> buf{};
    ASSERT_EQ(Exchange(4, 305, buf), 0);
    EXPECT_EQ(Status(buf), 0);
    // Offsets count from the payload at byte 8. The slot number is at 58 and the keys start at 52,
    // two bytes each, so slot 2 has its key at 52 + 2 * 2 = 56.
    const uint16_t slot = static_cast<uint16_t>(buf[8 + 58] | (buf[8 + 59] << 8));
    const uint16_t key = static_cast<uint16_t>(buf[8 + 52 + 2 * slot] | (buf[8 + 53 + 2 * slot] << 8));
    EXPECT_EQ(slot, 2);

    // The write payload is the slot (2 bytes), the key (2 bytes) and a 188-byte record. The record
    // bytes count up from 0, so a shifted or shortened copy would show.
    std::array<uint8_t, 4 + 188> write{};
    write[0] = static_cast<uint8_t>(slot);
    write[2] = static_cast<uint8_t>(key);
    write[3] = static_cast<uint8_t>(key >> 8);
    for (int i = 0; i < 188; ++i) {
        write[4 + i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(Exchange(4, 312, buf, write), 0);
    EXPECT_EQ(Status(buf), 0);

    // A later run: a new configuration forgets the open states, the slot file stays.
    std::string error;
    ASSERT_TRUE(Configure(m_dir, &error)) << error;
    EXPECT_EQ(LExclusive1Open(12, 4), kErrNotOpen);
    ASSERT_EQ(LOpen(12, 4), 0);
    ASSERT_EQ(LExclusive1Open(12, 4), 0);
    // A read needs just the slot and key, the first four bytes of the write payload.
    ASSERT_EQ(Exchange(4, 313, buf, std::span(write).first(4)), 0);
    EXPECT_EQ(Status(buf), 0);
    EXPECT_TRUE(std::equal(buf.begin() + 8, buf.begin() + 8 + 188, write.begin() + 4));
    EXPECT_TRUE(fs::exists(m_dir + "osprey4711.rec"));

    // Another slot is still erased; a wrong key and a slot out of range are refused.
    std::array<uint8_t, 4> other{1, 0, 0x01, 0x5A};
    ASSERT_EQ(Exchange(4, 313, buf, other), 0);
    EXPECT_EQ(Status(buf), 0);
    EXPECT_EQ(buf[8], 0xFF);
    EXPECT_EQ(buf[8 + 187], 0xFF);
    std::array<uint8_t, 4> wrongKey{1, 0, 0x02, 0x5A};
    // A refused key or slot is not a transport error: the exchange returns 0 and the refusal is in
    // the status.
    ASSERT_EQ(Exchange(4, 313, buf, wrongKey), 0);
    EXPECT_EQ(Status(buf), kStatusBadKey);
    std::array<uint8_t, 4> badSlot{8, 0, 0, 0};
    ASSERT_EQ(Exchange(4, 313, buf, badSlot), 0);
    EXPECT_EQ(Status(buf), kStatusBadSlot);
}

TEST_F(LadcTest, InjectedFaultsAndTheEnvironmentRegistry) {
    const std::string registry = m_dir + "elsewhere.cfg";
    std::ofstream(registry) << "device type=12 number=0 serial=1 fail-send=305:0x17 fail-recv=313:0x21 "
                               "status=312:5\n";
    const std::string stateDir = m_dir + "state";
    fs::create_directory(stateDir);
    setenv("LYR_LADC_REGISTRY", registry.c_str(), 1);
    setenv("LYR_LADC_STATE_DIR", stateDir.c_str(), 1);
    std::string error;
    // The folder passed here does not exist, so success shows that the registry path came from the
    // environment.
    ASSERT_TRUE(Configure("/nonexistent/", &error)) << error;
    ASSERT_EQ(LOpen(12, 0), 0);
    ASSERT_EQ(LExclusive1Open(12, 0), 0);

    std::array<uint8_t, 512> buf{};
    // The three faults act at different points: 305 fails in the send, 313 in the receive, and 312
    // completes with status 5 in its reply. The failed send leaves nothing queued, hence
    // kErrNoReply below.
    EXPECT_EQ(Exchange(0, 305, buf), 0x17);
    int size = 512;
    EXPECT_EQ(LReceiveCommand(12, 0, buf, size), kErrNoReply);
    std::array<uint8_t, 4> slot0{0, 0, 0x00, 0x5A};
    EXPECT_EQ(Exchange(0, 313, buf, slot0), 0x21);
    std::array<uint8_t, 4 + 188> write{0, 0, 0x00, 0x5A};
    ASSERT_EQ(Exchange(0, 312, buf, write), 0);
    EXPECT_EQ(Status(buf), 5);
    EXPECT_FALSE(fs::exists(stateDir + "/osprey1.rec"));  // a refused write stores nothing

    setenv("LYR_LADC_REGISTRY", (m_dir + "missing.cfg").c_str(), 1);
    EXPECT_FALSE(Configure(m_dir, &error));
    EXPECT_NE(error.find("missing.cfg"), std::string::npos) << error;
}

}  // namespace
}  // namespace lyr::ladc
