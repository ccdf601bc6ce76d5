#include "formula/engine/NodeRegistry.h"

namespace lyr::formula {

void RegisterGeneratorNodes(NodeRegistry&) {}

}  // namespace lyr::formula
