#pragma once
#include "drivers/common/ModelConfig.h"

namespace lyr::usbdaqF {

// Model configuration of the driver for the LYRD04 modules.
[[nodiscard]] const usbdaq::ModelConfig& Model();

}  // namespace lyr::usbdaqF
