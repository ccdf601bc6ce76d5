#pragma once
// The per-slot record that the tree builder reads and fills, shared by the slot's window-side
// owner and its processing thread. Every field but `stop` is written by the owner only while
// the worker waits for it (or before the worker starts); the worker writes `blockTime` and,
// through BuildTree, `root` and `blockLength`.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "formula/engine/Operation.h"

namespace lyr::server {
class DataServer;
}

namespace lyr::formula {

class CFormulaDictionary;
class ErrorSink;

struct CFormulaWorker {
    std::u16string postfix;  // last accepted ConvertToPostfix result
    lyr::server::DataServer* server = nullptr;
    std::unique_ptr<COperation> root;  // COVoid until the first build
    double blockTime = 0.0;            // server time of the next block's first sample
    float blockLength = 0.0f;          // samples per block (0.1 * fastest used rate)
    std::atomic<bool> stop{false};     // any thread may set it; only the worker reads it
    bool rebuild = false;              // the worker deletes the tree and builds it anew at its next pass
    CFormulaDictionary* dictionary = nullptr;
    bool resync = false;                // the worker takes its block time from the server clock, then rebuilds
    double tickRate = 0.0;              // processor ticks per second, given to filter nodes
    const ErrorSink* errors = nullptr;  // the slot's error sink, handed to every node it builds

    // Delivery of WM_INPUT_RATE: called synchronously by BuildTree on the worker's thread, once,
    // after a successful build, with the fastest referenced server channel (channel 0 when none
    // is referenced) and the formula's own rate, 10 n samples per second, which is the rate of
    // what the slot writes to its output whatever channels the formula reads.
    std::function<void(int slot, int serverChannel, int outputRate)> onInputRate;
};

}  // namespace lyr::formula
