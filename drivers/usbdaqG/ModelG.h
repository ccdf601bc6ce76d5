#pragma once
#include "drivers/common/ModelConfig.h"

namespace lyr::usbdaqG {

// Model configuration of the driver for the LYRD05 modules.
[[nodiscard]] const usbdaq::ModelConfig& Model();

}  // namespace lyr::usbdaqG
