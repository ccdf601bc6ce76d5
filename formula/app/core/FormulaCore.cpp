#include "formula/app/core/FormulaCore.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "formula/app/core/Strings.h"
#include "formula/engine/FormulaWorker.h"
#include "formula/engine/Leaves.h"
#include "formula/runtime/BlockClock.h"
#include "formula/runtime/FormulaSlot.h"
#include "platform/text/TextUtf.h"
#include "suite/Srvctrl1.h"
#include "suite/appcore/MainQueue.h"

namespace lyr::formula::app {

namespace {

constexpr float kMinClockRate = 100.0f;

// A slot's first block time lies on the server's 0.1 s block grid: the clock's data time rounded
// to its block, without the server's small slack, so that origin + 0.1 k compares as reached
// against the server's block times instead of falling an ulp short. A server that has no
// complete block yet reports a time before 0; the first block is then the one at 0, which
// waits for its data, instead of a block before the server's first sample.
double BlockTimeAt(double serverTime) {
    if (!(serverTime >= 0.0)) return 0.0;
    return static_cast<double>(std::llround(serverTime * 10.0)) / 10.0;
}

// "%f" of a value: six decimals.
std::u16string Fixed(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return Utf8ToUtf16Lossy(text);
}

// Ticks of the monotonic clock (nanoseconds) over 100 ms, with the program's integer
// arithmetic: ((t1 - t0) / 10) * 100.
double MeasureTickRate() {
    using Clock = std::chrono::steady_clock;
    const long long t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long long t1 = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    const long long rate = (t1 - t0) / 10 * 100;
    return static_cast<double>(rate);
}

}  // namespace

double DecimalTextValue(std::u16string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == u'-') {
        negative = true;
        text.remove_prefix(1);
    }
    double value = 0.0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != u',' && text[i] != u'.'; ++i)
        value = value * 10.0 + (static_cast<int>(text[i]) - static_cast<int>(u'0'));
    double weight = 0.1;
    for (++i; i < text.size(); ++i, weight *= 0.1)
        value += (static_cast<int>(text[i]) - static_cast<int>(u'0')) * weight;
    return negative ? -value : value;
}

// One formula slot's run-time parts.
struct FormulaCore::Slot {
    // Dictionary, worker record, tree and block position. Handover: every field of its worker
    // record but `stop` is written by the main thread only while the worker is parked in a
    // synchronous call, before it starts, or after it has been joined; the worker writes the
    // block time, the root and the block length.
    std::unique_ptr<FormulaSlot> runtime;

    std::thread thread;               // main thread only
    bool threadAlive = false;         // main thread only: started and not yet joined
    bool startPending = false;        // main thread only: start once the previous worker has ended
    std::stop_source stop;            // made anew by the main thread before each start
    std::atomic<int64_t> blocks{0};   // blocks computed since the worker started
    int64_t lastDone = 0;             // worker only: the runtime's block count at the last cycle
    std::atomic<bool> takeUp{false};  // a change checked on the main thread waits for a cycle

    // The synchronous call into the main thread. The worker waits until its call has run, or
    // until shutdown lets calls that have not started return at once (callAbort).
    std::mutex callMutex;
    std::condition_variable callCv;
    bool callAbort = false;  // guarded by callMutex
};

// Whether a posted call from a worker has run: Pending -> Running -> Done, or Pending ->
// Abandoned when the worker stopped waiting. Guarded by the slot's callMutex.
namespace {
enum class CallState { Pending, Running, Done, Abandoned };
struct PendingCall {
    CallState state = CallState::Pending;
};
}  // namespace

// Server events arrive on any thread; they are posted to the main thread while the core lives.
struct FormulaCore::SyncState {
    std::mutex mutex;
    FormulaCore* core = nullptr;  // null once the core has closed
};

struct FormulaCore::Ticker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;  // guarded by mutex
};

FormulaCore::FormulaCore(suite::CSrvctrl1& server, FormulaHostPort* host, FormulaCoreOptions options, QObject* parent)
    : QObject(parent),
      m_server(server),
      m_host(host),
      m_options(std::move(options)),
      m_image(DefaultConfig()),
      m_sync(std::make_unique<SyncState>()),
      m_queue(std::make_unique<suite::appcore::MainQueue>()) {
    for (std::size_t s = 0; s < m_slots.size(); ++s) {
        m_slots[s] = std::make_unique<Slot>();
        if (m_server.Server())
            m_slots[s]->runtime = std::make_unique<FormulaSlot>(static_cast<int>(s), *m_server.Server(), 0.0);
    }
    for (int i = 0; i < kSlotCount; ++i) {
        const SlotTexts t = TextsOf(*m_image, i);
        CFormulaChannel& ch = m_channels[Index(i)];
        ch.name = t.name;
        ch.formula = t.formula;
        ch.units = t.units;
        ch.maxLevel = t.maxLevel;
        ch.reference = t.reference;
    }
}

FormulaCore::~FormulaCore() { Close(); }

std::size_t FormulaCore::Index(int slot) {
    return static_cast<std::size_t>(slot < 0 ? 0 : slot >= kSlotCount ? kSlotCount - 1 : slot);
}

const CFormulaDictionary& FormulaCore::Dictionary(int slot) const {
    static const CFormulaDictionary kNone;
    const auto& runtime = m_slots[Index(slot)]->runtime;
    return runtime ? runtime->Dictionary() : kNone;
}

int64_t FormulaCore::BlocksWritten(int slot) const { return m_slots[Index(slot)]->blocks.load(); }

float FormulaCore::Level(int slot) const {
    const int32_t channel = Channel(slot).outputChannel;
    return channel > 0 ? m_server.GetChannelLevel(channel) : 0.0f;
}

std::string FormulaCore::ConfigFilePath() const { return m_options.configFolder + Utf16ToUtf8(kConfigFileName); }

// --- Start -----------------------------------------------------------------------------------

bool FormulaCore::StartProcessing() {
    if (m_started || m_closed) return m_started;
    // 1. Host link (the connection's result is not needed: a missing server shows as a
    // clock without data below).
    m_closing = false;
    (void)m_server.Connect();
    m_hosted = m_host && m_host->AttachWindow() == 0;

    // 2. The configuration file, unless "-z" or hosted. A file that cannot be read leaves the
    // defaults in the slots, and they are not saved over it at the end.
    if (!m_options.noConfigFile && !m_hosted) {
        auto loaded = LoadConfigFile(ConfigFilePath(), *m_image);
        if (loaded) {
            m_slotsValid = true;
        } else {
            SetDefaults(*m_image);
            emit message(QString::fromStdString(loaded.error().reason));
        }
        m_forceApply = true;
    }

    // 3., 4. The outputs; a server without data closes the program before any slot is filled.
    (void)m_server.CreateOutputChannels(m_image->channelCount < 1 ? 1 : std::min(m_image->channelCount, kSlotCount));
    if (!m_server.Server() || !(m_server.GetChannelRate(0) >= kMinClockRate)) {
        m_slotsValid = false;
        RequestClose();
        return false;
    }

    // 9. (measured before the workers start, so that every worker's record holds it before
    // its thread runs.)
    m_tickRate = m_options.tickRate ? *m_options.tickRate : MeasureTickRate();

    // 5., 6. Every slot from the image.
    m_running = 1;
    const float clockRate = m_server.GetChannelRate(0);
    for (int s = 0; s < kSlotCount; ++s) {
        const SlotTexts t = TextsOf(*m_image, s);
        CFormulaChannel& ch = m_channels[Index(s)];
        ch.name = t.name;
        ch.formula = t.formula;
        ch.units = t.units;
        ch.maxLevel = t.maxLevel;
        ch.reference = t.reference;
        ch.stopRequest = false;
        // A fresh dictionary, worker record and COVoid tree.
        m_slots[Index(s)]->runtime = std::make_unique<FormulaSlot>(s, *m_server.Server(), m_tickRate);
        BlockSetup(s);
        ch.outputRate = static_cast<int32_t>(clockRate);
    }
    m_slotsValid = m_slotsValid || m_options.noConfigFile || m_hosted;

    // Server events reach the main thread as posted calls.
    m_sync->core = this;
    SyncState* sync = m_sync.get();
    m_subscription = m_server.Subscribe([sync](server::ServerEvent event, double) {
        std::lock_guard lock(sync->mutex);
        if (!sync->core) return;
        FormulaCore* core = sync->core;
        core->m_queue->Post([core, event] { core->OnServerEvent(static_cast<int>(event)); });
    });

    // 7., 8. Slot 0's table (filled before its worker runs), its worker and the level ticker.
    m_inUse = 1;
    StartWorker(0);
    m_ticker = std::make_unique<Ticker>();
    m_ticker->thread = std::thread([this, ticker = m_ticker.get()] {
        std::unique_lock lock(ticker->mutex);
        while (!ticker->stop) {
            if (ticker->cv.wait_for(lock, std::chrono::milliseconds(m_options.levelTickMilliseconds),
                                    [ticker] { return ticker->stop; }))
                break;
            m_queue->Post([this] {
                if (!m_closing) emit levelTick();
            });
        }
    });
    m_started = true;

    // 10., 11. Slot 0's attributes (and its output channel, which an unchanged count would
    // otherwise leave unresolved until a server event), then the count from the image.
    PublishAttributes(0);
    ResolveOutput(0);
    m_inUse = 1;
    const int count = m_image->channelCount < 1 ? 1 : std::min(m_image->channelCount, kSlotCount);
    SetCountField(count);
    ApplyNumberInUse(count);

    // 13. Every slot in use is checked at once.
    for (int s = 0; s < m_inUse; ++s) {
        m_channels[Index(s)].changed = true;
        Cycle(s, !m_slots[Index(s)]->threadAlive);
    }
    return true;
}

void FormulaCore::BlockSetup(int slot) {
    FormulaSlot& rt = *m_slots[Index(slot)]->runtime;
    CFormulaWorker& w = rt.Worker();
    w.postfix.clear();
    w.rebuild = false;
    w.dictionary = &rt.Dictionary();
    float fastest = 0.0f;
    const CFormulaDictionary& d = rt.Dictionary();
    for (int i = 0; i < d.channelCount; ++i)
        if (d.channels[i].used) fastest = std::max(fastest, m_server.GetChannelRate(d.channels[i].serverIndex));
    if (fastest == 0.0f)
        for (int32_t j = 0; j < m_server.GetChannelCount(); ++j)
            fastest = std::max(fastest, m_server.GetChannelRate(j));
    w.blockLength = fastest * 0.1f;
    w.server = m_server.Server();
    if (!m_channels[Index(slot)].stopRequest && !m_closing) w.stop.store(false);
    rt.StartAt(BlockTimeAt(m_server.GetChannelTime(0)));
}

void FormulaCore::FillChannelTable(int slot) {
    FormulaSlot& rt = *m_slots[Index(slot)]->runtime;
    CFormulaDictionary& d = rt.Dictionary();
    // The slot's own output goes into its own-output entry, never into the channel table.
    int32_t ownId = -1;
    m_server.GetOutputChannelId(slot, &ownId);
    const int32_t count = m_server.GetChannelCount();
    for (int32_t j = 0; j < count; ++j) {
        int32_t id = 0;
        m_server.GetChannelId(j, &id);
        if (id == ownId) {
            d.outputs[Index(slot)] = {m_server.GetChannelName(j), id, j, m_server.GetChannelRate(j), false};
            d.outputCount = std::max(d.outputCount, slot + 1);
        }
    }
    rt.FillChannelTable();
}

void FormulaCore::PublishAttributes(int slot) {
    const CFormulaChannel& ch = Channel(slot);
    m_server.SetOutputChannelParams(slot, ch.name, ch.units, static_cast<float>(ch.outputRate),
                                    static_cast<float>(DecimalTextValue(ch.maxLevel)), m_server.GetChannelMinLevel(0),
                                    static_cast<float>(DecimalTextValue(ch.reference)));
}

void FormulaCore::ResolveOutput(int slot) {
    int32_t outputId = -1;
    m_server.GetOutputChannelId(slot, &outputId);
    CFormulaChannel& ch = m_channels[Index(slot)];
    const int32_t count = m_server.GetChannelCount();
    for (int32_t j = 0; j < count; ++j) {
        int32_t id = 0;
        m_server.GetChannelId(j, &id);
        if (id == outputId) ch.outputChannel = j;
    }
}

// --- The per-slot cycle ----------------------------------------------------------------------

void FormulaCore::Cycle(int slot, bool workerParked) {
    if (m_closed) return;
    CFormulaChannel& ch = m_channels[Index(slot)];
    FormulaSlot& rt = *m_slots[Index(slot)]->runtime;
    CFormulaWorker& w = rt.Worker();
    // The resync touches the worker's record and its dictionary: only while it is parked.
    // The block setup below re-reads the server clock onto the block grid and the accepted
    // text sets the rebuild, which is what the worker's own resync would do.
    const bool resync = ch.resync && workerParked;
    if (resync) {
        ch.resync = false;
        ch.changed = true;
        const CFormulaDictionary& d = rt.Dictionary();
        bool rateChanged = false;
        for (int i = 0; i < d.channelCount; ++i)
            rateChanged = rateChanged || d.channels[i].rate != m_server.GetChannelRate(d.channels[i].serverIndex);
        if (rateChanged) PublishAttributes(slot);
        FillChannelTable(slot);
        (void)ConvertToPostfix(RemoveBlanks(ch.formula), rt.Dictionary());
        BlockSetup(slot);
        emit slotResynced(slot);
    }
    if (ch.changed) CheckFormula(slot, workerParked);
    // After a resync the tree is built anew in any case (from nothing when the text is faulty).
    if (resync) w.rebuild = true;
    if (ch.stopRequest) StopWorker(slot);
    if (m_closing)
        for (int s = 0; s < m_running; ++s) StopWorker(s);
}

void FormulaCore::CheckFormula(int slot, bool workerParked) {
    CFormulaChannel& ch = m_channels[Index(slot)];
    FormulaSlot& rt = *m_slots[Index(slot)]->runtime;
    ConversionError& error = m_conversionErrors[Index(slot)];
    error = {};
    if (workerParked) {
        // Accepted: the postfix text becomes the worker's and it rebuilds at its next pass.
        ch.changed = false;
        auto converted = rt.Convert(ch.formula);
        ch.error = !converted.ok();
        if (!converted)
            error = {static_cast<std::size_t>(std::max(0L, converted.error().position)), converted.error().reason};
    } else {
        // The worker may be reading its dictionary and record: check on a copy and leave the
        // change pending for the worker's own next cycle.
        CFormulaDictionary scratch = rt.Dictionary();
        scratch.ClearUsedFlags();
        ch.error = ConvertToPostfix(RemoveBlanks(ch.formula), scratch, &error) == u"error";
        // The worker parks for the change before it computes its next block.
        m_slots[Index(slot)]->takeUp.store(true);
    }
    emit formulaChecked(slot, !ch.error);
}

void FormulaCore::RunCycleNow(int slot) {
    if (slot < 0 || slot >= kSlotCount) return;
    Cycle(slot, !m_slots[Index(slot)]->threadAlive);
}

// --- Workers ---------------------------------------------------------------------------------

void FormulaCore::StartWorker(int slot) {
    Slot& sl = *m_slots[Index(slot)];
    if (sl.threadAlive) {
        sl.startPending = true;
        return;
    }
    sl.startPending = false;
    m_channels[Index(slot)].stopRequest = false;
    FillChannelTable(slot);
    FormulaSlot& rt = *sl.runtime;
    rt.Worker().stop.store(false);
    sl.stop = std::stop_source();
    // A slot that comes (back) into use starts at the server's newest block, not where an
    // earlier worker or the start of processing left it.
    rt.StartAt(BlockTimeAt(m_server.GetChannelTime(0)));
    sl.lastDone = 0;
    // The worker's first act is a cycle with the main thread: it takes up the formula checked
    // at the start of processing (or while the slot was out of use) before it computes a block,
    // which would otherwise come from the empty tree and publish a block of zeros.
    sl.takeUp.store(true);
    rt.SetInputRateHandler([this](int forSlot, int, int outputRate) {
        CallMain(forSlot, [this, forSlot, outputRate] {
            m_channels[Index(forSlot)].outputRate = outputRate;
            PublishAttributes(forSlot);
        });
    });
    {
        std::lock_guard lock(sl.callMutex);
        sl.callAbort = false;
    }
    sl.blocks.store(0);
    sl.threadAlive = true;
    sl.thread = std::thread([this, slot] { WorkerMain(slot); });
}

bool FormulaCore::CallMain(int slot, const std::function<void()>& fn) {
    Slot& sl = *m_slots[Index(slot)];
    auto call = std::make_shared<PendingCall>();
    {
        std::lock_guard lock(sl.callMutex);
        if (sl.callAbort) return false;
    }
    m_queue->Post([this, &sl, call, fn] {
        {
            std::lock_guard lock(sl.callMutex);
            if (call->state == CallState::Abandoned) return;
            call->state = CallState::Running;
        }
        ++m_callDepth;
        fn();
        --m_callDepth;
        {
            std::lock_guard lock(sl.callMutex);
            call->state = CallState::Done;
        }
        sl.callCv.notify_all();
    });
    std::unique_lock lock(sl.callMutex);
    sl.callCv.wait(
        lock, [&] { return call->state == CallState::Done || (sl.callAbort && call->state == CallState::Pending); });
    if (call->state == CallState::Done) return true;
    call->state = CallState::Abandoned;
    return false;
}

// The server's clock, and before a block is computed, a cycle for a change that the main thread
// checked while the worker was running: the worker parks for it, and the next pass builds the
// accepted text, so no block after the change comes from the old tree unless it was already
// being computed.
class FormulaCore::CycleClock final : public BlockClock {
public:
    CycleClock(FormulaCore& core, int slot) : m_core(core), m_slot(slot) {}
    Wait Poll(const FormulaSlot& slot, std::stop_token stop) override {
        if (TakeUp()) return Wait::NotYet;
        const Wait wait = m_server.Poll(slot, stop);
        if (wait == Wait::Ready && TakeUp()) return Wait::NotYet;
        return wait;
    }

private:
    bool TakeUp() {
        if (!m_core.m_slots[Index(m_slot)]->takeUp.exchange(false)) return false;
        (void)m_core.CallMain(m_slot, [this] { m_core.Cycle(m_slot, true); });
        return true;
    }
    FormulaCore& m_core;
    int m_slot;
    ServerClock m_server;
};

void FormulaCore::WorkerMain(int slot) {
    Slot& sl = *m_slots[Index(slot)];
    CycleClock clock(*this, slot);
    SlotLoopHooks hooks;
    hooks.onServerGone = [this] { RequestClose(); };
    hooks.onCycle = [this, &sl, slot](FormulaSlot& rt) {
        // The runtime counts blocks from its last StartAt; what the slot has written since its
        // worker started is the sum over those runs.
        const int64_t done = rt.BlocksDone();
        if (done != sl.lastDone) sl.blocks.fetch_add(done > sl.lastDone ? done - sl.lastDone : done);
        sl.lastDone = done;
        // An accepted text that did not build leaves a COVoid in place; the engine has logged
        // why, and the slot shows as faulty. A text accepted in this pass's own cycle (see
        // CycleClock) is built at the next pass and is not a failure yet.
        const CFormulaWorker& w = rt.Worker();
        const bool buildFailed =
            !w.rebuild && !w.resync && !w.postfix.empty() && dynamic_cast<const COVoid*>(w.root.get()) != nullptr;
        (void)CallMain(slot, [this, slot, buildFailed] {
            if (buildFailed) OnBuildFailed(slot);
            Cycle(slot, true);
        });
        // A block setup during the cycle restarted the runtime's count.
        sl.lastDone = rt.BlocksDone();
    };
    (void)RunSlotLoop(*sl.runtime, clock, sl.stop.get_token(), hooks);
    m_queue->Post([this, slot] { OnWorkerEnded(slot); });
}

void FormulaCore::OnBuildFailed(int slot) {
    CFormulaChannel& ch = m_channels[Index(slot)];
    if (ch.error || ch.changed) return;
    ch.error = true;
    m_conversionErrors[Index(slot)] = {0, "the formula was accepted but its tree could not be built"};
    emit formulaChecked(slot, false);
}

void FormulaCore::StopWorker(int slot) {
    Slot& sl = *m_slots[Index(slot)];
    sl.runtime->Worker().stop.store(true);
    sl.stop.request_stop();
}

void FormulaCore::OnWorkerEnded(int slot) {
    Slot& sl = *m_slots[Index(slot)];
    if (!sl.threadAlive) return;
    if (sl.thread.joinable()) sl.thread.join();
    sl.threadAlive = false;
    if (sl.startPending && !m_closing && slot < m_running) StartWorker(slot);
}

void FormulaCore::RequestClose() {
    m_queue->Post([this] { Close(); });
}

// --- Server events ---------------------------------------------------------------------------

void FormulaCore::OnServerEvent(int event) {
    if (m_closing || m_closed || !m_started) return;
    const auto e = static_cast<server::ServerEvent>(event);
    if (e != server::ServerEvent::StateChanged && e != server::ServerEvent::ParametersChanged) return;
    for (int s = 0; s < m_running; ++s) {
        m_channels[Index(s)].resync = true;
        PublishAttributes(s);
        ResolveOutput(s);
    }
    if (e == server::ServerEvent::ParametersChanged)
        for (int s = 0; s < m_running; ++s) PublishAttributes(s);
}

// --- The number of channels in use -----------------------------------------------------------

int FormulaCore::ParseCountField(std::u16string_view text) {
    if (text.empty()) return 1;
    std::size_t i = 0;
    const bool negative = text[0] == u'-';
    if (text[0] == u'-' || text[0] == u'+') i = 1;
    if (i == text.size()) return 1;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') return 1;
        v = std::min<long long>(v * 10 + (text[i] - u'0'), 1000);
    }
    if (negative || v <= 0) return 1;
    return static_cast<int>(std::min<long long>(v, kSlotCount));
}

void FormulaCore::SetCountField(int n) {
    m_countField = n;
    emit countFieldChanged(n);
}

void FormulaCore::ApplyCount(int n) {
    n = n < 1 ? 1 : std::min(n, kSlotCount);
    SetCountField(n);
    if (!m_started || m_closing) return;
    ApplyNumberInUse(n);
}

void FormulaCore::ApplyNumberInUse(int n) {
    if (n == m_inUse && !m_forceApply) {
        emit channelsApplied(n, false);
        return;
    }
    m_forceApply = false;
    m_inUse = n;
    m_server.DeleteOutputChannels();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.recreatePauseMilliseconds));
    (void)m_server.CreateOutputChannels(n);
    // Leaving slots stop at once; a slot that comes back before its worker has ended starts
    // its new worker only when the old one is gone (StartWorker defers it).
    for (int k = n; k < m_running; ++k) {
        m_channels[Index(k)].stopRequest = true;
        m_slots[Index(k)]->startPending = false;
        StopWorker(k);
    }
    for (int k = m_running; k < n; ++k) StartWorker(k);
    m_running = n;
    for (int k = 0; k < n; ++k) {
        PublishAttributes(k);
        ResolveOutput(k);
    }
    emit channelsApplied(n, true);
}

// --- Slot texts ------------------------------------------------------------------------------

void FormulaCore::SetName(int slot, std::u16string text) {
    m_channels[Index(slot)].name = std::move(text);
    m_slotsValid = true;
}
void FormulaCore::SetFormula(int slot, std::u16string text) {
    m_channels[Index(slot)].formula = std::move(text);
    m_slotsValid = true;
}
void FormulaCore::SetUnits(int slot, std::u16string text) {
    m_channels[Index(slot)].units = std::move(text);
    m_slotsValid = true;
}
void FormulaCore::SetMaxLevel(int slot, std::u16string text) {
    m_channels[Index(slot)].maxLevel = std::move(text);
    m_slotsValid = true;
}
void FormulaCore::SetReference(int slot, std::u16string text) {
    m_channels[Index(slot)].reference = std::move(text);
    m_slotsValid = true;
}

void FormulaCore::SetTexts(int slot, const SlotTexts& t) {
    CFormulaChannel& ch = m_channels[Index(slot)];
    ch.name = t.name;
    ch.formula = t.formula;
    ch.units = t.units;
    ch.maxLevel = t.maxLevel;
    ch.reference = t.reference;
    m_slotsValid = true;
}

SlotTexts FormulaCore::Texts(int slot) const {
    const CFormulaChannel& ch = Channel(slot);
    return {ch.name, ch.formula, ch.units, ch.maxLevel, ch.reference};
}

void FormulaCore::MarkChanged(int slot) { m_channels[Index(slot)].changed = true; }

// --- Configuration exchange ------------------------------------------------------------------

std::unique_ptr<CFormulaConfig> FormulaCore::PackedConfig() const {
    auto image = std::make_unique<CFormulaConfig>(*m_image);
    SetFieldText(image->program, kProgramNameUnits, kProgramFileName);
    image->channelCount = m_running;
    for (int s = 0; s < kSlotCount; ++s) app::SetTexts(*image, s, Texts(s));
    return image;
}

intptr_t FormulaCore::SendConfig(int32_t value) {
    m_image = PackedConfig();
    m_image->hostValue = value;
    if (!m_host || !m_host->HasPartner()) {
        emit message(QString::fromStdU16String(std::u16string(kCantSendCopyData)));
        return value;
    }
    const std::vector<std::byte> bytes = ToBytes(*m_image);
    return m_host->SendCopyData(1, bytes);
}

bool FormulaCore::ReceiveConfig(std::span<const std::byte> data) {
    if (m_closing || m_closed || !IsAcceptedImage(data)) return false;
    auto image = FromBytes(data);
    if (!image) return false;
    m_image = std::move(image.value());
    for (int s = 0; s < kSlotCount; ++s) SetTexts(s, TextsOf(*m_image, s));
    emit listChanged();
    const int count = m_image->channelCount < 1 ? 1 : std::min(m_image->channelCount, kSlotCount);
    SetCountField(count);
    m_forceApply = true;
    if (m_started) ApplyNumberInUse(count);
    // Every formula of the new image is checked at its slot's next cycle, so that what the
    // host sent is what runs.
    for (int s = 0; s < m_inUse; ++s) m_channels[Index(s)].changed = true;
    return true;
}

void FormulaCore::RemoteCommand(int32_t code, double value, std::u16string_view text) {
    if (m_closing || m_closed) return;
    if (code == 0) {
        const double v = std::trunc(value);
        ApplyCount(!(v >= 1.0) ? 1 : v > kSlotCount ? kSlotCount : static_cast<int>(v));
        return;
    }
    if (code < 10) return;
    const int slot = code / 10 - 1;
    const int field = code % 10;
    if (slot >= m_inUse || field > static_cast<int>(RemoteField::Formula)) return;
    CFormulaChannel& ch = m_channels[Index(slot)];
    switch (static_cast<RemoteField>(field)) {
        case RemoteField::Name: ch.name = text.empty() ? std::u16string(kStrChannel) : std::u16string(text); break;
        case RemoteField::Units: ch.units = std::u16string(text); break;
        case RemoteField::MaxLevel: ch.maxLevel = Fixed(value); break;
        case RemoteField::Reference: ch.reference = Fixed(value); break;
        case RemoteField::Formula: ch.formula = text.empty() ? u"0" : std::u16string(text); break;
    }
    m_slotsValid = true;
    emit listChanged();
    ch.changed = true;
    PublishAttributes(slot);
}

// --- Shutdown --------------------------------------------------------------------------------

void FormulaCore::StopWorkersAndJoin() {
    for (int k = 0; k < kSlotCount; ++k) {
        Slot& sl = *m_slots[Index(k)];
        if (sl.runtime) StopWorker(k);
        sl.startPending = false;
        {
            std::lock_guard lock(sl.callMutex);
            sl.callAbort = true;
        }
        sl.callCv.notify_all();
    }
    for (auto& s : m_slots) {
        if (s->thread.joinable()) s->thread.join();
        s->threadAlive = false;
    }
    if (m_ticker) {
        {
            std::lock_guard lock(m_ticker->mutex);
            m_ticker->stop = true;
        }
        m_ticker->cv.notify_all();
        if (m_ticker->thread.joinable()) m_ticker->thread.join();
    }
}

void FormulaCore::Close() {
    if (m_closed) return;
    // Inside a worker's synchronous call (a signal handler that closes), joining that worker
    // would wait for this very call: close at the next turn of the event loop instead.
    if (m_callDepth > 0) {
        RequestClose();
        return;
    }
    // 1., 2. The configuration, when the slots hold what was loaded or changed.
    if (m_started) m_image = PackedConfig();
    if (!m_options.noConfigFile && !m_hosted && m_slotsValid) {
        const Status saved = SaveConfigFile(ConfigFilePath(), *m_image);
        if (!saved.ok()) emit message(QString::fromStdString(saved.error().reason));
    }
    // 3. The host.
    if (m_hosted && m_host) m_host->DetachWindow();
    m_hosted = false;
    // 4. Workers: stop flags first, then pending synchronous calls return at once, then join.
    m_closing = true;
    {
        std::lock_guard lock(m_sync->mutex);
        m_sync->core = nullptr;
    }
    if (m_subscription >= 0) m_server.Unsubscribe(m_subscription);
    m_subscription = -1;
    StopWorkersAndJoin();
    for (auto& s : m_slots) s->runtime.reset();
    // 5. Outputs and connection.
    m_server.DeleteOutputChannels();
    m_server.Disconnect();
    m_closed = true;
    emit closed();
}

}  // namespace lyr::formula::app
