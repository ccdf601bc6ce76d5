#pragma once
#include "drivers/common/ModelConfig.h"

namespace lyr::usbdaqC {

// Model configuration of the driver for the LYRD03 modules.
[[nodiscard]] const usbdaq::ModelConfig& Model();

}  // namespace lyr::usbdaqC
