#include "formula/engine/NodeRegistry.h"

namespace lyr::formula {

void RegisterFirNodes(NodeRegistry&) {}

}  // namespace lyr::formula
