#include "recsync/sinhro2Osprey/Sinhro2Osprey.h"

#include <cstdlib>

#include "platform/ladc/Ladc.h"
#include "platform/recfile/RecFile.h"
#include "recsync/common/Cp1251.h"
#include "recsync/common/RecorderCommand.h"
#include "recsync/common/TableFormat.h"

namespace lyr::recsync {
namespace {

// A number at the start of `field` (leading blanks passed over); `value` is kept when there
// is none.
void ReadNumber(std::string_view field, float& value) {
    const std::string text(field);
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (end != text.c_str()) {
        value = v;
    }
}

// The field after the next tab of `rest` from `pos` on; false when no tab follows.
bool NextField(std::string_view rest, size_t& pos, std::string_view& field) {
    const size_t tab = rest.find('\t', pos);
    if (tab == std::string_view::npos) {
        return false;
    }
    pos = tab + 1;
    const size_t end = rest.find('\t', pos);
    field = rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    return true;
}

}  // namespace

void SplitChannelTable(const std::string& folder, std::ostream& out) {
    if (recfile::OpenTable(folder + std::string(kChannelTableFile)) != 0) {
        return;
    }
    int global = 0;
    for (int type = 0; type < kDeviceTypes; ++type) {
        for (int number = 0; number < kDeviceNumbers; ++number) {
            if (ladc::AdcOpen(type, number) != 0) {
                break;
            }
            std::string version, date, extra;
            if (ladc::AdcGetVersion(type, number, version, date, extra) != 0 || version.empty()) {
                continue;
            }
            int enable = 0;
            if (ladc::AdcGetEnableAdc(type, number, enable) != 0 || enable != 1) {
                continue;
            }
            int serial = 0;
            int channels = 0;
            if (ladc::LGetSerialNumberDSP(type, number, serial) != 0 ||
                ladc::LGetQuantityChannelADC(type, number, channels) != 0) {
                continue;
            }
            std::string table(HeaderLine());
            std::string rest;
            for (int k = 1; k <= channels; ++k) {
                ++global;
                (void)recfile::LookupRow(std::to_string(global), rest);
                table += rest.empty() ? DefaultLine(global) : NumberedLine(k, rest);
            }
            // The global numbers advance even when this device's table cannot be written, so
            // the devices after it still get their own lines.
            std::string error;
            if (!ReplaceFile(DeviceTableName(folder, type, FileKey(type, number, serial)), table, &error)) {
                out << "Device table not written: " << error << '\n';
                out.flush();
            }
        }
    }
    recfile::CloseTable();
}

void ApplyDeviceTableLine(SensorRecord& record, std::string_view rest) {
    if (!rest.empty() && rest.front() == '\t') {
        rest.remove_prefix(1);
    }
    float sensitivity = record.sensitivity.Get();
    ReadNumber(rest, sensitivity);
    record.sensitivity.Set(sensitivity);

    size_t pos = 0;
    std::string_view field;
    // The unit is cut to its 15 characters and the terminating zero.
    SetText(record.units, NextField(rest, pos, field) ? field : kUnitMillivolt);
    float amplification = 1.0f;
    if (NextField(rest, pos, field)) {
        ReadNumber(field, amplification);
    }
    record.amplification.Set(amplification);
    float reference = 0.001f;
    if (NextField(rest, pos, field) && NextField(rest, pos, field)) {
        ReadNumber(field, reference);
    }
    record.reference.Set(reference);
}

SensorRecord BuildSensorRecord(suite::CSrvctrl1& server, int channel, int number, const std::string& folder) {
    SensorRecord record = SensorRecordTemplate();
    int serial = 0;
    if (ladc::LGetSerialNumberDSP(kRecorderType, number, serial) == 0 &&
        recfile::OpenTable(DeviceTableName(folder, kRecorderType, FileKey(kRecorderType, number, serial))) == 0) {
        std::string rest;
        (void)recfile::LookupRow("1", rest);
        ApplyDeviceTableLine(record, rest);
        recfile::CloseTable();
    }
    SetText(record.name, Utf16ToCp1251(server.GetChannelName(channel)));
    record.preampFlag.Set(server.GetChannelMode(channel) == 2 ? 1 : 0);
    record.dc.Set(server.GetChannelFactor(channel));
    return record;
}

bool WriteRecorders(suite::CSrvctrl1& server, const ConfigFolderSource& folder, std::ostream& out) {
    if (server.Connect() < 0) {
        return false;
    }
    for (int channel = 0; channel < server.GetChannelCount(); ++channel) {
        if (server.GetChannelDeviceType(channel) != kRecorderType) {
            continue;
        }
        const int number = server.GetChannelDeviceNumber(channel);
        (void)ladc::LOpen(kRecorderType, number);
        if (ladc::LExclusive1Open(kRecorderType, number) == 0) {
            const SensorRecord record = BuildSensorRecord(server, channel, number, folder());
            if (const auto slot = ReadRecorderSlot(kRecorderType, number, out)) {
                (void)WriteSensorRecord(kRecorderType, number, *slot, record, out);
            }
            (void)ladc::LExclusive1Close(kRecorderType, number);
        }
        (void)ladc::LClose(kRecorderType, number);
    }
    (void)server.Disconnect();
    return true;
}

int RunSinhro2Osprey(suite::CSrvctrl1& server, const ConfigFolderSource& folder, std::ostream& out) {
    SplitChannelTable(folder(), out);
    return WriteRecorders(server, folder, out) ? 0 : 1;
}

}  // namespace lyr::recsync
