#include "formula/engine/NodeRegistry.h"

namespace lyr::formula {

void RegisterRadioNodes(NodeRegistry&) {}

}  // namespace lyr::formula
