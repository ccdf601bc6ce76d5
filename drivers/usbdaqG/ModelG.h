#pragma once
#include "drivers/common/ModelConfig.h"

namespace usbdaqG {

// Model configuration of the driver for the LYRD05 modules.
[[nodiscard]] const dsp::ModelConfig& Model();

}  // namespace usbdaqG
