/*
 * Carries channel settings to the recorders in two steps. First the channel table of all devices
 * is split into one table per device. Then, for each server channel on a recorder, a sensor record
 * is built from the template, the recorder's device table and the server's channel data, and
 * written into the recorder's current slot. The split must come first because the second step
 * reads tables it writes. The open table is state shared through recfile: its calls take no
 * handle, so each table is closed before the next is opened.
 */
#include "recsync/sinhro2Osprey/Sinhro2Osprey.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/ladc/Ladc.h"
#include "platform/recfile/RecFile.h"
#include "platform/text/TextUtf.h"
#include "recsync/common/Cp1251.h"
#include "recsync/common/RecorderCommand.h"
#include "recsync/common/TableFormat.h"

namespace lyr::recsync {
namespace {

// A number at the start of `field` (leading blanks passed over); `value` is kept when there
// is none, and the fall-back is added to `fallbacks` naming the field and its text.
void ReadNumber(std::string_view field, float& value, const char* what, std::vector<std::string>& fallbacks) {
    // strtof needs a terminating zero, which a string_view does not promise, hence the copy.
    const std::string text(field);
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    // strtof leaves end at the start when it finds no number; otherwise text after the number is
    // ignored.
    if (end != text.c_str()) {
        value = v;
        return;
    }
    char used[32];
    std::snprintf(used, sizeof used, "%g", static_cast<double>(value));
    // For the sensitivity the caller passes the whole rest of the line, so the text shown is cut
    // at the first tab.
    const std::string_view shown = field.substr(0, field.find('\t'));
    fallbacks.push_back(std::string(what) + " \"" + WithoutControls(shown) + "\" is not a number, " + used + " used");
}

// The field after the next tab of `rest` from `pos` on; false when no tab follows.
bool NextField(std::string_view rest, size_t& pos, std::string_view& field) {
    // pos stays at the start of the field last returned, so the search finds the tab that ends it.
    // In "0.5\tmV\t2" the first call from 0 gives "mV" with pos 4, the second gives "2" with pos
    // 7. On failure pos is unchanged, so later calls fail too.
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
            // The first number that does not open ends its type, so devices are found only while
            // their numbers run on from 0 without a gap.
            if (ladc::AdcOpen(type, number) != 0) {
                break;
            }
            std::string version, date, extra;
            // Devices skipped here or by the checks below take no line numbers: `global` moves
            // only in the channel loop.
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
                if (rest.empty()) {
                    out << kChannelTableFile << ": no line for channel " << global << ", the default line is used\n";
                    out.flush();
                }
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

// Takes the fields in file order: sense, convert, ampl, preampl, refer. "\t0.5\tmV\t2\t0\t0.01"
// gives sensitivity 0.5, unit mV, amplification 2 and reference 0.01. The caller gets one message
// for each number that could not be read; fields missing at the end of a line take their defaults
// without a message.
std::vector<std::string> ApplyDeviceTableLine(SensorRecord& record, std::string_view rest) {
    std::vector<std::string> fallbacks;
    if (rest.empty()) {
        fallbacks.push_back("no line for channel 1, the record keeps its defaults");
    }
    // With the leading tab gone, the sensitivity starts at position 0 and the first NextField
    // gives the unit.
    if (!rest.empty() && rest.front() == '\t') {
        rest.remove_prefix(1);
    }
    float sensitivity = record.sensitivity.get();
    if (!rest.empty()) {
        ReadNumber(rest, sensitivity, "sensitivity", fallbacks);
    }
    record.sensitivity.set(sensitivity);

    size_t pos = 0;
    std::string_view field;
    // The unit is cut to its 15 characters and the terminating zero.
    SetText(record.units, NextField(rest, pos, field) ? field : kUnitMillivolt);
    float amplification = 1.0f;
    if (NextField(rest, pos, field)) {
        ReadNumber(field, amplification, "amplification", fallbacks);
    }
    record.amplification.set(amplification);
    float reference = 0.001f;
    // Two steps on purpose: the first passes over preampl, the second lands on refer.
    if (NextField(rest, pos, field) && NextField(rest, pos, field)) {
        ReadNumber(field, reference, "reference", fallbacks);
    }
    record.reference.set(reference);
    return fallbacks;
}

// Later sources overwrite earlier ones: template, then device table, then server. When the serial
// number or the table cannot be had, sensitivity, unit, amplification and reference stay as in the
// template. Name, preamplifier flag and dc come from the server in either case.
SensorRecord BuildSensorRecord(suite::CSrvctrl1& server, int channel, int number, const std::string& folder,
                               std::ostream& out) {
    SensorRecord record = SensorRecordTemplate();
    int serial = 0;
    if (ladc::LGetSerialNumberDSP(kRecorderType, number, serial) == 0) {
        const std::string path = DeviceTableName(folder, kRecorderType, FileKey(kRecorderType, number, serial));
        if (recfile::OpenTable(path) == 0) {
            std::string rest;
            (void)recfile::LookupRow("1", rest);
            for (const std::string& fallback : ApplyDeviceTableLine(record, rest)) {
                // Dropping the folder part leaves the bare file name, such as tab124711.cfg for
                // serial number 4711.
                out << path.substr(folder.size()) << ": " << fallback << '\n';
            }
            out.flush();
            recfile::CloseTable();
        }
    }
    SetText(record.name, Utf16ToCp1251(server.GetChannelName(channel)));
    record.preampFlag.set(server.GetChannelMode(channel) == 2 ? 1 : 0);
    record.dc.set(server.GetChannelFactor(channel));
    return record;
}

// False means only that the server could not be connected. A recorder that cannot be opened or
// written is passed over, and the result is still true.
bool WriteRecorders(suite::CSrvctrl1& server, const ConfigFolderSource& folder, std::ostream& out) {
    if (server.Connect() < 0) {
        return false;
    }
    // A recorder has one slot for all its server channels: the last channel's record stays,
    // and every record it replaces is named.
    std::map<int, int> writtenBy;
    for (int channel = 0; channel < server.GetChannelCount(); ++channel) {
        if (server.GetChannelDeviceType(channel) != kRecorderType) {
            continue;
        }
        const int number = server.GetChannelDeviceNumber(channel);
        (void)ladc::LOpen(kRecorderType, number);
        // The result of this open alone decides whether the recorder is used; that of LOpen is
        // ignored.
        if (ladc::LExclusive1Open(kRecorderType, number) == 0) {
            const SensorRecord record = BuildSensorRecord(server, channel, number, folder(), out);
            if (const auto slot = ReadRecorderSlot(kRecorderType, number, out)) {
                if (WriteSensorRecord(kRecorderType, number, *slot, record, out)) {
                    // Looked up before the entry is overwritten below, as the message names the
                    // channel that held the slot until now.
                    if (const auto previous = writtenBy.find(number); previous != writtenBy.end()) {
                        out << "Recorder " << number << ": the record of channel " << previous->second << " \""
                            << Utf16ToUtf8(server.GetChannelName(previous->second)) << "\" is replaced by channel "
                            << channel << " \"" << Utf16ToUtf8(server.GetChannelName(channel)) << "\"\n";
                        out.flush();
                    }
                    // Set only after a successful write, so after a failed one the entry still
                    // names the channel whose record was last written.
                    writtenBy[number] = channel;
                }
            }
            (void)ladc::LExclusive1Close(kRecorderType, number);
        }
        (void)ladc::LClose(kRecorderType, number);
    }
    (void)server.Disconnect();
    return true;
}

// Gives the process result: 0 once the server was connected, 1 otherwise. Problems with single
// tables or recorders appear only in `out`.
int RunSinhro2Osprey(suite::CSrvctrl1& server, const ConfigFolderSource& folder, std::ostream& out) {
    SplitChannelTable(folder(), out);
    return WriteRecorders(server, folder, out) ? 0 : 1;
}

}  // namespace lyr::recsync
