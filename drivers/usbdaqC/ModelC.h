#pragma once
#include "drivers/common/ModelConfig.h"

namespace usbdaqC {

// Model configuration of the driver for the LYRD03 modules.
[[nodiscard]] const dsp::ModelConfig& Model();

}  // namespace usbdaqC
