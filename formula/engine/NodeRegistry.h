#pragma once
// The table from which the tree builder creates nodes: one factory per operator symbol,
// function name (lower case) and constant reference. Each node family registers its classes
// in its own Register* function; Nodes() holds them all.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formula/engine/Operation.h"

namespace lyr::formula {

// Creates a node and hands it its operands (already evaluated-order-correct, first argument
// first). May throw std::bad_alloc, or std::invalid_argument with a reason the user can read
// when the arguments make the node impossible (for example a formula rate the filter cannot run at).
using NodeFactory = std::unique_ptr<COperation> (*)(const NodeContext& ctx,
                                                    std::vector<std::unique_ptr<COperation>> operands);

// Creates the leaf of a file argument: path without quotes and the digit in brackets.
using FileNodeFactory = std::unique_ptr<COperation> (*)(const NodeContext& ctx, const std::string& path, int digit);

class NodeRegistry {
public:
    // key: operator symbol ("+"), function name ("max") or constant reference ("<pi>").
    void Add(std::u16string key, NodeFactory factory) { m_factories[std::move(key)] = factory; }
    void SetFileFactory(FileNodeFactory factory) { m_file = factory; }

    NodeFactory Find(std::u16string_view key) const {
        auto it = m_factories.find(key);
        return it == m_factories.end() ? nullptr : it->second;
    }
    FileNodeFactory FileFactory() const { return m_file; }

private:
    std::map<std::u16string, NodeFactory, std::less<>> m_factories;
    FileNodeFactory m_file = nullptr;
};

// Helper for the common case: a node class whose constructor takes the context.
template <class Node>
std::unique_ptr<COperation> MakeNode(const NodeContext& ctx, std::vector<std::unique_ptr<COperation>> operands) {
    auto node = std::make_unique<Node>(ctx);
    node->SetOperands(std::move(operands));
    return node;
}

// Every family's registration; each lives beside its node classes.
void RegisterArithmeticNodes(NodeRegistry& registry);   // operators, element-wise functions, constants
void RegisterMeasurementNodes(NodeRegistry& registry);  // windowed measurements
void RegisterGeneratorNodes(NodeRegistry& registry);    // signal generators
void RegisterRadioNodes(NodeRegistry& registry);        // radio-pulse generators
void RegisterFirNodes(NodeRegistry& registry);          // FIR filters and the file leaf
void RegisterVibrationNodes(NodeRegistry& registry);    // vibration weighting filters

// The registry with every family in it, built once on first use (thread-safe).
const NodeRegistry& Nodes();

}  // namespace lyr::formula
