#pragma once
#include "drivers/common/ModelConfig.h"

namespace lyr::usbdaqB {

// Model configuration of the driver for the LYRD02 modules.
[[nodiscard]] const usbdaq::ModelConfig& Model();

}  // namespace lyr::usbdaqB
