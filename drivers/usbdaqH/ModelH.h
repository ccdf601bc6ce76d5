#pragma once
#include "drivers/common/ModelConfig.h"

namespace usbdaqH {

// Model configuration of the driver for the LYRD06 modules.
[[nodiscard]] const dsp::ModelConfig& Model();

}  // namespace usbdaqH
