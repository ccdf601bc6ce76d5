#include "recsync/sinhroFromOsprey/SinhroFromOsprey.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/ladc/Ladc.h"
#include "platform/recfile/RecFile.h"
#include "recsync/common/RecorderCommand.h"
#include "recsync/common/TableFormat.h"

namespace lyr::recsync {
namespace {

// A line's rest is read into 199 characters, its line feed included.
constexpr size_t kMaxRestBytes = 198;
// Longer lines are cut when read; this only bounds what a header line may cost.
constexpr size_t kMaxLineBytes = 4096;

// Types whose numbers need not be contiguous: a failed open does not end their scan.
bool ScansPastGaps(int type) { return type == 10 || type == 14 || type == 16; }

int Readiness(int type, int number) {
    const int ready = ladc::LnetGetReady(type, number);
    return ready == 0xFF00 ? 0 : ready;
}

// The rest of the next data line after its channel number with its line end as read (a
// carriage return stays, the line feed is included), cut to the rest's room. A last line
// without a line feed gets one, so that the next channel's line never joins it. Blank lines
// are passed over, as reading a number passes over them; a line that does not begin with a
// number is all rest. nullopt at the end of the file.
std::optional<std::string> NextRest(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t\r\v\f");
        if (i == std::string::npos) {
            continue;
        }
        size_t j = i;
        if (line[j] == '+' || line[j] == '-') {
            ++j;
        }
        const size_t digits = j;
        while (j < line.size() && line[j] >= '0' && line[j] <= '9') {
            ++j;
        }
        std::string rest = j > digits ? line.substr(j) : line.substr(i);
        if (rest.size() > kMaxRestBytes) {
            rest.resize(kMaxRestBytes);
        }
        return rest + '\n';
    }
    return std::nullopt;
}

void Say(std::ostream& out, const std::string& text) {
    out << text << '\n';
    out.flush();
}

// Step 3.3: the recorder's record into its device table. The old table stays when the
// recorder is busy, a command fails or the serial number cannot be read.
void RefreshRecorderTable(const std::string& folder, int number, std::ostream& out) {
    if (ladc::LExclusive1Open(kRecorderType, number) != 0) {
        return;
    }
    std::optional<SensorRecord> record;
    if (const auto slot = ReadRecorderSlot(kRecorderType, number, out)) {
        record = ReadSensorRecord(kRecorderType, number, *slot, out);
    }
    int serial = 0;
    const bool haveSerial = ladc::LGetSerialNumberDSP(kRecorderType, number, serial) == 0;
    (void)ladc::LExclusive1Close(kRecorderType, number);
    if (!record || !haveSerial) {
        return;
    }
    const std::string path = DeviceTableName(folder, kRecorderType, FileKey(kRecorderType, number, serial));
    std::string error;
    if (!ReplaceFile(path, RecorderDeviceTable(*record), &error)) {
        Say(out, "Recorder table not written: " + error);
    }
}

}  // namespace

std::string RecorderDeviceTable(const SensorRecord& record) {
    std::string text = "comment\n1\t";
    text += FormatLossless("%f", record.sensitivity.get());
    text += '\t';
    text += WithoutControls(GetText(record.units));
    text += '\t';
    text += FormatLossless("%f", record.amplification.get());
    text += record.preampFlag.get() == 1 ? "\t2\t" : "\t0\t";
    text += FormatLossless("%g", record.reference.get());
    text += "\t0\t";
    text += FormatLossless("%f", record.dc.get());
    text += '\t';
    text += WithoutControls(GetText(record.name));
    text += '\n';
    return text;
}

int RunSinhroFromOsprey(const std::string& folder, std::ostream& out) {
    const std::string tablePath = folder + std::string(kChannelTableFile);
    const std::string workPath = folder + std::string(kWorkTableFile);

    const bool oldTableOpened = recfile::OpenTable(tablePath) == 0;
    std::ofstream work(workPath, std::ios::binary | std::ios::trunc);
    if (!work) {
        Say(out,
            "Cannot create \"" + workPath + "\": " + std::strerror(errno) + "; \"" + tablePath + "\" stays as it was");
        recfile::CloseTable();
        return 1;
    }
    work << HeaderLine();

    int global = 0;
    for (int type = 0; type < kDeviceTypes; ++type) {
        if (type == 13) {
            continue;
        }
        for (int number = 0; number < kDeviceNumbers; ++number) {
            if (ladc::LOpen(type, number) != 0) {
                if (ScansPastGaps(type)) {
                    continue;
                }
                break;
            }
            // Every device opened here is closed again once its lines are written.
            struct CloseOnExit {
                int type, number;
                ~CloseOnExit() { (void)ladc::LClose(type, number); }
            } closer{type, number};

            std::string version, date, extra;
            const int versionResult = ladc::AdcGetVersion(type, number, version, date, extra);
            if (versionResult != 0 || (version.empty() && Readiness(type, number) != 0)) {
                continue;
            }
            if (type == kRecorderType) {
                RefreshRecorderTable(folder, number, out);
            }
            int enable = 0;
            const int enableResult = ladc::AdcGetEnableAdc(type, number, enable);
            if (enable != 1 || enableResult != 0 || Readiness(type, number) > 1) {
                continue;
            }
            int serial = 0;
            int channels = 0;
            if (ladc::LGetSerialNumberDSP(type, number, serial) != 0 ||
                ladc::LGetQuantityChannelADC(type, number, channels) != 0) {
                continue;
            }
            const std::string devicePath = DeviceTableName(folder, type, FileKey(type, number, serial));

            std::error_code ec;
            std::ifstream device;
            if (std::filesystem::is_regular_file(devicePath, ec)) {
                device.open(devicePath, std::ios::binary);
            }
            if (device.is_open()) {
                (void)ReadLine(device, kMaxLineBytes);
                // A table with fewer data lines than channels repeats its last data line;
                // without any, the default line.
                std::string rest;
                for (int k = 1; k <= channels; ++k) {
                    ++global;
                    if (auto next = NextRest(device)) {
                        rest = std::move(*next);
                    }
                    if (rest.empty()) {
                        work << DefaultLine(global);
                    } else {
                        work << global << rest;
                    }
                }
                continue;
            }
            for (int k = 1; k <= channels; ++k) {
                ++global;
                std::string rest;
                if (oldTableOpened) {
                    (void)recfile::LookupRow(std::to_string(global), rest);
                } else {
                    rest = DefaultRest(global);
                }
                work << (rest.empty() ? DefaultLine(global) : NumberedLine(global, rest));
            }
        }
    }
    recfile::CloseTable();
    work.close();

    namespace fs = std::filesystem;
    std::error_code ec;
    if (!work) {
        Say(out, "Cannot write \"" + workPath + "\"; \"" + tablePath + "\" stays as it was");
        fs::remove(workPath, ec);
        return 1;
    }
    if (!oldTableOpened && fs::exists(tablePath, ec)) {
        Say(out,
            "\"" + tablePath + "\" cannot be read and stays as it was; the new channel table is \"" + workPath + "\"");
        return 1;
    }
    // The rename replaces the old table in one step: there is no moment without a table.
    if (std::rename(workPath.c_str(), tablePath.c_str()) != 0) {
        Say(out, "Cannot replace \"" + tablePath + "\" by \"" + workPath + "\": " + std::strerror(errno) +
                     "; the old table stays");
        return 1;
    }
    return 0;
}

}  // namespace lyr::recsync
