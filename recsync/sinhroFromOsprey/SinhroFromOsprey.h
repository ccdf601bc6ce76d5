#pragma once
// Reading the recorders' settings back: every connected recorder's sensor record goes into
// its device table, then the channel table "tabconfig.cfg" is rebuilt from all device
// tables through the work file "tabconfig.tmp".
//
// Context: single-threaded, one run per process start; uses the process-wide device-access
// and table-file libraries (ladc must be configured before).

#include <ostream>
#include <string>

#include "recsync/common/SensorRecord.h"

namespace lyr::recsync {

// The recorder's device table as written here: "comment", then the record as channel 1.
std::string RecorderDeviceTable(const SensorRecord& record);

// The whole transfer for configuration folder `folder` (ending with a separator). Messages
// go to `out`. Returns 0 when the channel table was rebuilt and replaced, 1 otherwise.
int RunSinhroFromOsprey(const std::string& folder, std::ostream& out);

}  // namespace lyr::recsync
