#include "formula/engine/NodeRegistry.h"

namespace lyr::formula {

void RegisterMeasurementNodes(NodeRegistry&) {}

}  // namespace lyr::formula
