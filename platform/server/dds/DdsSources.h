#pragma once
// The DDS module of lyrserver: an export source that publishes chosen channels of the store
// (inputs and program outputs alike) block by block, and an import source that offers other
// servers' exported channels as this server's input channels. Both are polled on the daemon's
// serving thread; the importer's deliveries are queued by its own thread and applied there.

#include <memory>
#include <string>
#include <vector>

#include "platform/base/Result.h"
#include "platform/server/daemon/Daemon.h"

namespace lyr::server::ddslink {

struct DdsOptions {
    std::string serverName;                   // this server's name on the bus
    std::vector<std::string> exportPatterns;  // channel names (shell patterns) to publish
    std::vector<std::string> importPatterns;  // channel names of other servers to offer
    // Name of an imported channel: `prefix` with "{server}" replaced by the exporter's name,
    // then the channel's own name.
    std::string prefix = "{server}:";
    int historyBlocks = 16;  // blocks per channel kept for subscribers that are behind
};

// The imported channel's name for `server`'s channel `name`.
std::string ImportedName(const std::string& prefix, const std::string& server, const std::string& name);

Result<std::vector<std::unique_ptr<daemon::PushSource>>> OpenDds(const DdsOptions& options);

}  // namespace lyr::server::ddslink
