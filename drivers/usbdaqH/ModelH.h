#pragma once
#include "drivers/common/ModelConfig.h"

namespace lyr::usbdaqH {

// Model configuration of the driver for the LYRD06 modules.
[[nodiscard]] const usbdaq::ModelConfig& Model();

}  // namespace lyr::usbdaqH
