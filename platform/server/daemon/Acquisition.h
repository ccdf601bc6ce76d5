#pragma once
// Acquisition sources of the daemon: modules served by the usbdaq driver hosts, read through
// the driver client library from the host's mapped input ring (docs/lyrserver.md).

#include <memory>
#include <string>
#include <vector>

#include "platform/base/Result.h"
#include "platform/server/ChannelStore.h"
#include "platform/server/daemon/Daemon.h"

namespace lyr::server::daemon {

// One source per module named by the channels' usbdaq(DEVICE[,CHANNEL]) sources: opens the
// device, sets its rate and enabled channels, maps the input ring and starts the stream.
// `channels` are the store's pushed inputs in configuration order; `runDir` empty: the hosts'
// default run folder.
Result<std::vector<std::unique_ptr<PushSource>>> OpenAcquisition(ChannelStore& store,
                                                                 const std::vector<ChannelConfig>& channels,
                                                                 const std::string& runDir);

// Physical value of one count of input channel `channel` of a parameter block: the count
// times the channel's weight (adcChannelWeightBits as a float, adcCountWeight when 0) times
// its gain factor (adcGainFactor, 1 when 0 or not finite).
double CountWeight(const void* dspParams, int channel);

}  // namespace lyr::server::daemon
