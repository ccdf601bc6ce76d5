/*
 * Takes one formula from text to output blocks. Convert leaves a postfix string and a rebuild flag
 * in the worker record, Build turns the string into a node tree, and Step evaluates that tree at
 * the block time and passes the samples to the server. RunPass puts these in order around a
 * clock's wait, and RunSlotLoop repeats it, steered by the record's resync, rebuild and stop
 * flags. The channel table has to be filled before Convert, which looks names up in it and whose
 * used flags decide which inputs a block waits for.
 */
#include "formula/runtime/FormulaSlot.h"

#include <cmath>
#include <string>

#include "formula/engine/Compiler.h"
#include "formula/engine/Leaves.h"
#include "formula/engine/Lexer.h"
#include "formula/runtime/BlockClock.h"
#include "platform/dsp/MathError.h"
#include "platform/server/DataServer.h"

namespace lyr::formula {

FormulaSlot::FormulaSlot(int index, lyr::server::DataServer& server, double tickRate)
    : m_index(index), m_server(server), m_errors(index) {
    m_worker.server = &server;
    m_worker.dictionary = &m_dictionary;
    m_worker.tickRate = tickRate;
    m_worker.errors = &m_errors;
    // The callback looks m_onInputRate up at call time, so a handler set after construction still
    // takes effect. It holds `this`, which stays valid because a slot cannot be copied.
    m_worker.onInputRate = [this](int slot, int channel, int rate) {
        m_outputRate = rate;
        if (m_onInputRate) m_onInputRate(slot, channel, rate);
    };
    NodeContext ctx;
    const float length = std::trunc(server.GetChannelRate(0) * 0.1f);
    // The range is tested before the cast because converting an out-of-range float to int is
    // undefined. 1024 Hz gives 102.4, so n = 102; 5 Hz gives 0.5, which truncates to 0, so n = 0.
    ctx.n = length >= 1.0f && length <= static_cast<float>(kMaxBlockSize) ? static_cast<int>(length) : 0;
    ctx.server = &server;
    ctx.errors = &m_errors;
    m_worker.root = std::make_unique<COVoid>(ctx);
    m_worker.blockLength = static_cast<float>(ctx.n);
}

FormulaSlot::~FormulaSlot() {
    // The tree's nodes may draw or report while they go; keep the slot's own state bound.
    lyr::dsp::ScopedRandomState random(m_random);
    lyr::dsp::ScopedMathErrorUser user(&m_errors);
    DeleteTree(m_worker.root);
}

void FormulaSlot::SetInputRateHandler(std::function<void(int, int, int)> handler) {
    m_onInputRate = std::move(handler);
}

void FormulaSlot::FillChannelTable() {
    int32_t ownId = 0;
    const bool hasOwn = m_server.GetOutputChannelId(m_index, &ownId) == 0;
    m_dictionary.channelCount = 0;
    const int32_t count = m_server.GetChannelCount();
    // Capacity is tested against the entries taken, not against j, so skipping the slot's own
    // output costs no place in the table.
    for (int32_t j = 0; j < count && m_dictionary.channelCount < CFormulaDictionary::kChannelCapacity; ++j) {
        int32_t id = 0;
        m_server.GetChannelId(j, &id);
        if (hasOwn && id == ownId) continue;
        // Once the own output is skipped, table position and server index differ, so j is stored
        // too: with it at index 1 of 3, entries 0 and 1 hold server indices 0 and 2.
        m_dictionary.AddChannel({m_server.GetChannelName(j), id, j, m_server.GetChannelRate(j), false});
    }
}

Result<std::u16string> FormulaSlot::Convert(std::u16string_view text) {
    const std::u16string blankFree = RemoveBlanks(text);
    m_dictionary.ClearUsedFlags();
    ConversionError why;
    std::u16string postfix = ConvertToPostfix(blankFree, m_dictionary, &why);
    // Refusal is signalled by the returned text itself; `why` only supplies the details.
    if (postfix == u"error")
        return Error(ErrorCode::Format, why.reason.empty() ? "the formula is not valid" : why.reason,
                     static_cast<long>(why.position));
    m_worker.postfix = postfix;
    m_worker.rebuild = true;
    return postfix;
}

Status FormulaSlot::Build() {
    lyr::dsp::ScopedRandomState random(m_random);
    lyr::dsp::ScopedMathErrorUser user(&m_errors);
    // Cleared before the outcome is known, so a formula that fails to build is not tried again on
    // every pass, only after the flag is next set.
    m_worker.rebuild = false;
    const BuildStatus status = BuildTree(m_worker, m_index);
    if (status) return {};
    m_errors.Report(lyr::dsp::kStsBadArg, "BuildTree", "  the formula does not run: " + status.reason + " ");
    return Error(ErrorCode::InvalidArgument, status.reason);
}

void FormulaSlot::StartAt(double t) {
    m_origin = t;
    m_blocks = 0;
    m_worker.blockTime = t;
}

int FormulaSlot::BlockSize() const { return m_worker.root ? m_worker.root->BlockSize() : 0; }

int FormulaSlot::FirstInputNotReady() const {
    const double t = BlockTime();
    for (int i = 0; i < m_dictionary.channelCount; ++i) {
        const ChannelEntry& entry = m_dictionary.channels[static_cast<std::size_t>(i)];
        // A channel whose time equals the block time counts as ready. The result is a position in
        // the table, not a server index.
        if (entry.used && m_server.GetChannelTime(entry.serverIndex) < t) return i;
    }
    return -1;
}

bool FormulaSlot::Uses(int32_t id) const {
    for (int i = 0; i < m_dictionary.channelCount; ++i) {
        const ChannelEntry& entry = m_dictionary.channels[static_cast<std::size_t>(i)];
        if (entry.used && entry.id == id) return true;
    }
    return false;
}

const float* FormulaSlot::Step() {
    lyr::dsp::ScopedRandomState random(m_random);
    lyr::dsp::ScopedMathErrorUser user(&m_errors);
    const double t = BlockTime();
    const float* block = nullptr;
    if (m_worker.root) {
        block = m_worker.root->Calculate(t);
        if (m_publish) m_server.WriteOutputBlock(m_index, t, m_worker.root->BlockSize(), block);
    }
    // The count advances even without a root, when the result is null. The record's copy of the
    // block time is refreshed after it, since BlockTime depends on the count.
    ++m_blocks;
    m_worker.blockTime = BlockTime();
    return block;
}

FormulaSlot::Pass FormulaSlot::RunPass(BlockClock& clock, std::stop_token stop) {
    // Resync comes first because it raises the rebuild flag, which the next statement then serves
    // in the same pass, and because Poll needs the new block time.
    if (m_worker.resync) {
        StartAt(m_server.GetChannelTime(0));
        m_worker.resync = false;
        m_worker.rebuild = true;
    }
    if (m_worker.rebuild) (void)Build();  // a failure is in the math error log; COVoid runs
    switch (clock.Poll(*this, stop)) {
        case BlockClock::Wait::Ready: Step(); return Pass::Computed;
        case BlockClock::Wait::NotYet: return Pass::Waiting;
        case BlockClock::Wait::Stopped: return Pass::Stopped;
        case BlockClock::Wait::Starved: return Pass::Starved;
    }
    return Pass::Waiting;
}

FormulaSlot::Pass RunSlotLoop(FormulaSlot& slot, BlockClock& clock, std::stop_token stop, const SlotLoopHooks& hooks) {
    CFormulaWorker& worker = slot.Worker();
    while (!worker.stop.load(std::memory_order_acquire) && !stop.stop_requested()) {
        const FormulaSlot::Pass pass = slot.RunPass(clock, stop);
        // A starved pass leaves before either hook is called. A stopped one still reaches both,
        // and the loop condition then ends the loop.
        if (pass == FormulaSlot::Pass::Starved) return pass;
        // A lost server does not end the loop by itself: the hook is called again on each pass
        // while the state stays -1, until the owner stops the worker.
        if (slot.Server().GetChannelState(0) == -1 && hooks.onServerGone) hooks.onServerGone();
        if (hooks.onCycle) hooks.onCycle(slot);
    }
    return FormulaSlot::Pass::Stopped;
}

}  // namespace lyr::formula
