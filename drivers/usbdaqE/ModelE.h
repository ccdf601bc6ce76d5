#pragma once
#include "drivers/common/ModelConfig.h"

namespace usbdaqE {

// Model configuration of the driver for the LYRD07 and LYRD08 modules.
[[nodiscard]] const dsp::ModelConfig& Model();

}  // namespace usbdaqE
