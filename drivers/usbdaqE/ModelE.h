#pragma once
#include "drivers/common/ModelConfig.h"

namespace lyr::usbdaqE {

// Model configuration of the driver for the LYRD07 and LYRD08 modules.
[[nodiscard]] const usbdaq::ModelConfig& Model();

}  // namespace lyr::usbdaqE
