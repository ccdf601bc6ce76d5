#pragma once
// Writing the channel settings to the recorders: the channel table "tabconfig.cfg" is split
// into one device table per device, then every server channel of a recorder gets a sensor
// record built from line 1 of the recorder's device table and from the channel's server
// properties, written into the recorder's current slot.
//
// Context: single-threaded, one run per process start; uses the process-wide device-access
// and table-file libraries (ladc must be configured before).

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "recsync/common/SensorRecord.h"
#include "suite/Srvctrl1.h"

namespace lyr::recsync {

// The configuration folder, ending with a separator; asked again where the transfer needs it.
using ConfigFolderSource = std::function<std::string()>;

// One device table per enabled device, lines taken from the channel table by running global
// channel number. Without a readable channel table nothing is written. Messages (a device
// table that cannot be written, a channel without a line, which gets the default line) go to
// `out`.
void SplitChannelTable(const std::string& folder, std::ostream& out);

// Sensitivity, unit, amplification and reference from the rest of a device table's line 1
// (as the table-file library returns it, with or without its leading tab). Returns one text per
// value that fell back to its default (a missing line, a field that is not a number).
std::vector<std::string> ApplyDeviceTableLine(SensorRecord& record, std::string_view rest);

// The sensor record of server channel `channel`, a channel of recorder `number`. Values of the
// device table that fell back are reported on `out`, naming the file.
SensorRecord BuildSensorRecord(suite::CSrvctrl1& server, int channel, int number, const std::string& folder,
                               std::ostream& out);

// Connects and writes the record of every recorder channel; nothing when the server is not
// available (returns false then).
bool WriteRecorders(suite::CSrvctrl1& server, const ConfigFolderSource& folder, std::ostream& out);

// The whole transfer: split, then writes. 0 on completion, 1 when the server was unavailable.
int RunSinhro2Osprey(suite::CSrvctrl1& server, const ConfigFolderSource& folder, std::ostream& out);

}  // namespace lyr::recsync
