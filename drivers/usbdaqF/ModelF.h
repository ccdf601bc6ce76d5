#pragma once
#include "drivers/common/ModelConfig.h"

namespace usbdaqF {

// Model configuration of the driver for the LYRD04 modules.
[[nodiscard]] const dsp::ModelConfig& Model();

}  // namespace usbdaqF
