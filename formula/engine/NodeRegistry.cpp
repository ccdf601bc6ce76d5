/*
 * Fills the shared node table family by family on first use; a key registered twice keeps the
 * later family's factory.
 */
#include "formula/engine/NodeRegistry.h"

namespace lyr::formula {

const NodeRegistry& Nodes() {
    static const NodeRegistry registry = [] {
        NodeRegistry r;
        RegisterArithmeticNodes(r);
        RegisterMeasurementNodes(r);
        RegisterGeneratorNodes(r);
        RegisterRadioNodes(r);
        RegisterFirNodes(r);
        RegisterVibrationNodes(r);
        return r;
    }();
    return registry;
}

}  // namespace lyr::formula
