#pragma once
// Test fixture of the transfer programs: a temporary configuration folder holding the device
// registry, the table files and the recorders' slot files. Texts given to it are UTF-8 and
// stored as Windows-1251, as the programs' files are.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/ladc/Ladc.h"
#include "recsync/common/Cp1251.h"
#include "recsync/common/RecorderCommand.h"
#include "recsync/common/TableFormat.h"

namespace lyr::recsync::testing {

class ConfigFolder : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("LYR_LADC_REGISTRY");
        unsetenv("LYR_LADC_STATE_DIR");
        std::string pattern = (std::filesystem::temp_directory_path() / "recsync_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern + "/";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Writes the registry and configures the device-access library for it.
    void Registry(const std::string& text) {
        WriteRaw("ladc_devices.cfg", text);
        std::string error;
        ASSERT_TRUE(ladc::Configure(m_dir, &error)) << error;
    }
    void WriteRaw(const std::string& name, const std::string& bytes) {
        std::ofstream(m_dir + name, std::ios::binary) << bytes;
    }
    void Write(const std::string& name, const std::string& utf8) { WriteRaw(name, Utf8ToCp1251(utf8)); }
    std::string ReadRaw(const std::string& name) const {
        std::ifstream in(m_dir + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string Read(const std::string& name) const { return Cp1251ToUtf8(ReadRaw(name)); }
    // Writes `record` into recorder `number`'s current slot, as a recorder set up by hand.
    void StoreRecord(int number, const SensorRecord& record) {
        ASSERT_EQ(ladc::LOpen(kRecorderType, number), 0);
        ASSERT_EQ(ladc::LExclusive1Open(kRecorderType, number), 0);
        std::ostringstream out;
        const auto slot = ReadRecorderSlot(kRecorderType, number, out);
        ASSERT_TRUE(slot) << out.str();
        ASSERT_TRUE(WriteSensorRecord(kRecorderType, number, *slot, record, out)) << out.str();
        ASSERT_EQ(ladc::LExclusive1Close(kRecorderType, number), 0);
        ASSERT_EQ(ladc::LClose(kRecorderType, number), 0);
    }
    // The record in recorder `number`'s current slot, read without checks.
    SensorRecord LoadRecord(int number) {
        SensorRecord record{};
        EXPECT_EQ(ladc::LOpen(kRecorderType, number), 0);
        EXPECT_EQ(ladc::LExclusive1Open(kRecorderType, number), 0);
        std::ostringstream out;
        if (const auto slot = ReadRecorderSlot(kRecorderType, number, out)) {
            SlotAddress address;
            address.slot.set(slot->number);
            address.key.set(slot->key);
            EXPECT_TRUE(RecorderCommand(kRecorderType, number, kCmdReadSensor,
                                        std::span(reinterpret_cast<const uint8_t*>(&address), sizeof address),
                                        std::span(reinterpret_cast<uint8_t*>(&record), sizeof record), out))
                << out.str();
        }
        EXPECT_EQ(ladc::LExclusive1Close(kRecorderType, number), 0);
        EXPECT_EQ(ladc::LClose(kRecorderType, number), 0);
        return record;
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(m_dir + name); }

    std::string m_dir;  // ends with a separator
};

}  // namespace lyr::recsync::testing
