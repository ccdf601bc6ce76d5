#include "formula/engine/NodeRegistry.h"

namespace lyr::formula {

void RegisterVibrationNodes(NodeRegistry&) {}

}  // namespace lyr::formula
