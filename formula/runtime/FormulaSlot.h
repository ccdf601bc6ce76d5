#pragma once
// One formula slot's processing: its dictionary, worker record, tree, error sink, random
// generator and output index, and the block cycle that the formula program's workers and
// `lyrcalc run` share: fill the channel table from the server, convert, build, wait until the
// server holds the block's input, compute, write the block, step the block time.
//
// Block time: the slot keeps the time of its first block (the origin) and the number of
// blocks done since; the next block's time is origin + 0.1 k, so no error accumulates over a
// long run. The worker record's blockTime mirrors it for the code that reads the record.
//
// Threads: a slot is built, stepped and destroyed on one thread at a time (its worker's); its
// record's fields other than `stop` are changed by another thread only while the worker waits
// for that thread (the per-slot cycle callback), as the record's own contract says.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "formula/engine/Dictionary.h"
#include "formula/engine/ErrorSink.h"
#include "formula/engine/FormulaWorker.h"
#include "platform/base/Result.h"
#include "platform/dsp/Random.h"

namespace lyr::server {
class DataServer;
}

namespace lyr::formula {

class BlockClock;

inline constexpr int kMaxSlots = 50;
inline constexpr double kBlockSeconds = 0.1;

class FormulaSlot {
public:
    // Slot `index` (0-based, below kMaxSlots) of a connection whose output channel `index`
    // this slot writes. The tree starts as a COVoid of the clock's block length.
    FormulaSlot(int index, lyr::server::DataServer& server, double tickRate);
    ~FormulaSlot();
    FormulaSlot(const FormulaSlot&) = delete;
    FormulaSlot& operator=(const FormulaSlot&) = delete;

    int Index() const { return m_index; }
    lyr::server::DataServer& Server() const { return m_server; }
    CFormulaDictionary& Dictionary() { return m_dictionary; }
    const CFormulaDictionary& Dictionary() const { return m_dictionary; }
    CFormulaWorker& Worker() { return m_worker; }
    const CFormulaWorker& Worker() const { return m_worker; }
    ErrorSink& Errors() { return m_errors; }
    lyr::dsp::RandomState& Random() { return m_random; }

    // WM_INPUT_RATE: called on the slot's thread after every successful build with the fastest
    // referenced server channel and the formula's own rate (10 n per second).
    void SetInputRateHandler(std::function<void(int slot, int serverChannel, int outputRate)> handler);
    // The rate reported by the last successful build; 0 before.
    int OutputRate() const { return m_outputRate; }

    // The channel table anew from the server: every channel but this slot's own output, the
    // first CFormulaDictionary::kChannelCapacity of them, used flags cleared.
    void FillChannelTable();

    // Normalises `text` (blanks removed), clears the used flags and converts it. Accepted: the
    // postfix string becomes the worker's and its rebuild flag is set; returned. Refused: an
    // Error with the reason and the position in the blank-free text; the worker keeps its tree.
    Result<std::u16string> Convert(std::u16string_view text);

    // Deletes the tree and builds it anew from the worker's postfix string, with the slot's
    // random generator and error sink bound. A failure leaves a COVoid root (the formula does
    // not run), is reported through the math error log naming the slot, and is returned.
    Status Build();

    // Block time: StartAt makes `t` the time of the next block (block index 0).
    void StartAt(double t);
    double BlockTime() const { return m_origin + kBlockSeconds * static_cast<double>(m_blocks); }
    std::int64_t BlocksDone() const { return m_blocks; }
    int BlockSize() const;

    // The first used channel-table entry whose channel has no data up to the block time, or
    // -1 when every used channel has.
    int FirstInputNotReady() const;
    bool InputsReady() const { return FirstInputNotReady() < 0; }

    // Computes the block at the block time, writes it to the slot's output channel (unless
    // publishing is off), and steps the block time. Returns the block's BlockSize() samples,
    // valid until the next step.
    const float* Step();
    // On by default. A caller that knows no one reads the slot's output channel (a command-line
    // run whose later formulas do not use it) may turn the server write off.
    void SetPublishing(bool publish) { m_publish = publish; }
    // Whether the slot's channel table has the server channel of id `id` in use.
    bool Uses(int32_t id) const;

    // One pass of the worker loop: a pending resync (block time from the server clock, then a
    // rebuild) or rebuild, then the clock's wait, then a step when the block's data are there.
    enum class Pass { Computed, Waiting, Stopped, Starved };
    Pass RunPass(BlockClock& clock, std::stop_token stop);

private:
    int m_index;
    lyr::server::DataServer& m_server;
    CFormulaDictionary m_dictionary;
    CFormulaWorker m_worker;
    ErrorSink m_errors;
    lyr::dsp::RandomState m_random;
    std::function<void(int, int, int)> m_onInputRate;
    int m_outputRate = 0;
    bool m_publish = true;
    double m_origin = 0.0;
    std::int64_t m_blocks = 0;
};

// What the worker loop tells its owner, each called on the worker's thread.
struct SlotLoopHooks {
    // WM_CHANNEL_CYCLE: after every pass, synchronously; the owner may change the slot's
    // record (formula, flags) during the call.
    std::function<void(FormulaSlot& slot)> onCycle;
    // The server reports its clock channel gone (GetChannelState(0) == -1).
    std::function<void()> onServerGone;
};

// The worker loop of one slot (its thread's body): passes until the worker's stop flag is set
// or `stop` is requested, or the clock says the data will never come (Starved, returned).
FormulaSlot::Pass RunSlotLoop(FormulaSlot& slot, BlockClock& clock, std::stop_token stop, const SlotLoopHooks& hooks);

}  // namespace lyr::formula
