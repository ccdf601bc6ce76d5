#pragma once
#include "drivers/common/ModelConfig.h"

namespace lyr::usbdaq {

// The driver host program of a model: runs the driver entry, adds a device for every
// module it is given (--emulate FILE, several allowed), starts them, publishes their
// interfaces under the run folder and serves callers until SIGTERM or SIGINT; then stops
// and removes the devices and their sockets. Returns the process exit code.
[[nodiscard]] int RunDriverHost(const ModelConfig& model, int argc, char** argv);

}  // namespace lyr::usbdaq
