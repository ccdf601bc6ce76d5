#pragma once
#include "drivers/common/ModelConfig.h"

namespace lyr::usbdaqA {

// Model configuration of the driver for the LYRD01 modules.
[[nodiscard]] const usbdaq::ModelConfig& Model();

}  // namespace lyr::usbdaqA
