#pragma once
#include "drivers/common/ModelConfig.h"

namespace lyr::usbdaqD {

// Model configuration of the driver for the Q07U2 and Q08U2 modules.
[[nodiscard]] const usbdaq::ModelConfig& Model();

}  // namespace lyr::usbdaqD
