#include "formula/engine/NodeRegistry.h"

namespace lyr::formula {

void RegisterArithmeticNodes(NodeRegistry&) {}

}  // namespace lyr::formula
