#pragma once
#include "drivers/common/ModelConfig.h"

namespace usbdaqA {

// Model configuration of the driver for the LYRD01 modules.
[[nodiscard]] const dsp::ModelConfig& Model();

}  // namespace usbdaqA
