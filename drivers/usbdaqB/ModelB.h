#pragma once
#include "drivers/common/ModelConfig.h"

namespace usbdaqB {

// Model configuration of the driver for the LYRD02 modules.
[[nodiscard]] const dsp::ModelConfig& Model();

}  // namespace usbdaqB
