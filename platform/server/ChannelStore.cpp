/*
 * Keeps the channels of a server and serves them to connections: one clock channel, inputs that
 * are computed, played from a file or pushed in, and outputs written by connections. Samples are
 * addressed by absolute index, which is time multiplied by rate, and become due in blocks of a
 * tenth of a second. Computed and file inputs are filled on demand: a read or ProduceAll first
 * brings the ring up to the current time. The channel list, a connection's outputs and each
 * channel have separate locks, and events are fired after these are released.
 */
#include "platform/server/ChannelStore.h"

#include "platform/server/EventHandlers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace lyr::server {

// Rounds up to the first sample at or after the start of block b: block 1 at rate 25 starts at
// 2.5, so at index 3. The 1e-7 absorbs floating-point noise that would otherwise lift a whole
// product such as 300 to 301.
int64_t FirstIndexOfBlock(int64_t b, double rate) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(b) * rate / 10.0 - 1e-7));
}

namespace {

using Store = ChannelStore;

// Held by shared pointers in the server list, in the owning connection and in calls under way, so
// taking a channel off the list does not destroy it under a reader.
struct Channel {
    Channel(int32_t channelId, ChannelKind channelKind, uint64_t ownerConnection)
        : id(channelId), kind(channelKind), owner(ownerConnection) {}

    const int32_t id;
    const ChannelKind kind;
    const uint64_t owner;  // creating connection of an output, 0 otherwise
    SourceSpec source;     // inputs; not changed after the channel is published

    mutable std::shared_mutex mutex;
    // Everything below is guarded by `mutex` (shared to read, exclusive to change). The ring's
    // own header lets readers in other processes follow it without this lock.
    ChannelParams params;
    RingWriter ring;  // inputs: the produced samples, hi only grows; outputs: the newest run written
    double outputTime = Store::kNoDataTime;  // outputs: time of the last block written
    double pushedTime = Store::kNoDataTime;  // pushed inputs: first sample time of the newest complete block
    // Set by EndInput, or by ProduceAll when a file played once is used up; cleared by
    // ResumeInput. The flag lets each change be announced once.
    bool ended = false;
};

// The number of complete blocks among samples [0, n): the largest B whose blocks 0 .. B-1 end
// at or before n.
int64_t BlocksWithin(int64_t n, double rate) {
    // The division only estimates; the loops settle the result with FirstIndexOfBlock itself, so
    // rounding cannot make the two functions disagree. For n = 250 at rate 1000 the estimate 2
    // stands, because index 200 is within n and index 300 is not.
    auto b = static_cast<int64_t>(std::floor(static_cast<double>(n) * 10.0 / rate + 1e-9));
    while (b > 0 && FirstIndexOfBlock(b, rate) > n) --b;
    while (FirstIndexOfBlock(b + 1, rate) <= n) ++b;
    return b;
}

float SanitizeFloat(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// Keeps the rate usable as a divisor: NaN, infinite, zero and negative rates become 1000, and
// finite ones are capped at kMaxRate.
float SanitizeRate(float r) {
    if (!std::isfinite(r) || r <= 0.0f) return 1000.0f;
    return std::min(r, static_cast<float>(Store::kMaxRate));
}

// Fills dst[0 .. count) with samples k .. k+count-1 of a source.
void ProduceRun(const SourceSpec& s, double rate, int64_t k, float* dst, int64_t count) {
    // A file without samples has no length to wrap by, so it is left to SourceValue below.
    if (s.kind == SourceSpec::Kind::File && s.samples && !s.samples->empty()) {
        // Whole runs of the file, wrapped by comparison rather than a division per sample.
        const auto n = static_cast<int64_t>(s.samples->size());
        int64_t m = k % n;
        // The remainder takes the sign of k, so a negative index has to be shifted into the file.
        if (m < 0) m += n;
        // With 5 file samples, k = 7 and count = 6, m starts at 2: the first pass copies 3 samples
        // up to the end of the file, the second copies 3 from its beginning.
        while (count > 0) {
            const int64_t run = std::min(count, n - m);
            std::memcpy(dst, s.samples->data() + m, static_cast<size_t>(run) * sizeof(float));
            dst += run;
            count -= run;
            m = 0;
        }
        return;
    }
    for (int64_t i = 0; i < count; ++i) dst[i] = SourceValue(s, rate, k + i);
}

}  // namespace

// Owned jointly by the store and its connections, so it outlives the store while a connection
// exists. Clock mode, start, allocator, buffer length and the clock's rate and levels are set in
// Make before the object is shared, and are read without a lock afterwards.
struct ChannelStore::State {
    using Clock = std::chrono::steady_clock;

    ClockMode mode = ClockMode::Virtual;
    Clock::time_point start = Clock::now();
    std::atomic<double> virtualNow{0.0};
    int32_t bufferLength = 0;
    float clockRate = 1000.0f;
    float clockMinLevel = -10.0f;
    float clockMaxLevel = 10.0f;
    RingAllocator allocator;
    // An id is handed out once and not reused, even if the input built with it is then refused.
    // Indices shift when channels come and go; ids do not.
    std::atomic<int32_t> nextId{1};
    // Starts at 1 because owner 0 marks the host's handlers and the channels no connection owns.
    std::atomic<uint64_t> nextConnection{1};
    std::atomic<bool> connectable{true};

    // Guards the channel list (the order is the server index order); channel contents have
    // their own locks. Never held while a channel lock or the event lock is taken.
    mutable std::shared_mutex listMutex;
    std::vector<std::shared_ptr<Channel>> channels;

    // Owners: the connection's id, 0 for a host's handler of every event.
    EventHandlers handlers;

    // Seconds since the start. Virtual time moves only through AdvanceTo, real time follows the
    // steady clock and stops at kMaxTime.
    double Now() const {
        if (mode == ClockMode::Virtual) return virtualNow.load(std::memory_order_acquire);
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        return std::min(t, kMaxTime);
    }

    int64_t CompletedBlocks() const {
        // The small addend counts a boundary as reached when rounding left the product just below
        // it. Time 0.25 gives 2 complete blocks.
        const double b = std::floor(Now() * 10.0 + 1e-6);
        return b > 0.0 ? static_cast<int64_t>(b) : 0;
    }

    // Looks up by server index and returns null outside the list. The returned pointer keeps the
    // channel alive after the list lock is gone.
    std::shared_ptr<Channel> At(int32_t index) const {
        std::shared_lock lock(listMutex);
        if (index < 0 || static_cast<size_t>(index) >= channels.size()) return nullptr;
        return channels[static_cast<size_t>(index)];
    }

    std::shared_ptr<Channel> ById(int32_t id) const {
        std::shared_lock lock(listMutex);
        for (const auto& c : channels)
            if (c->id == id) return c;
        return nullptr;
    }

    // Returns -1 when the channel has left the list, which can happen between a change and its
    // announcement.
    int32_t IndexOf(const Channel* c) const {
        std::shared_lock lock(listMutex);
        for (size_t i = 0; i < channels.size(); ++i)
            if (channels[i].get() == c) return static_cast<int32_t>(i);
        return -1;
    }

    int32_t Count() const {
        std::shared_lock lock(listMutex);
        return static_cast<int32_t>(channels.size());
    }

    // Falls back to private memory when there is no allocator or it yields nothing. Every ring
    // gets the same length in samples, whatever the rate of its channel.
    RingWriter MakeRing() const {
        auto memory = allocator ? allocator(bufferLength) : AllocatePrivateRing(bufferLength);
        if (!memory) memory = AllocatePrivateRing(bufferLength);
        return RingWriter(std::move(memory), bufferLength);
    }

    // Callers hold no lock: handlers may call back into the server.
    void Fire(ServerEvent event, double arg) { handlers.Call(event, arg); }

    // Produces the input or clock samples of every block complete at the current time.
    void EnsureProduced(Channel& c) const {
        // Outputs and pushed inputs are filled by their writers, so the clock has nothing to add.
        if (c.kind == ChannelKind::Output || c.source.kind == SourceSpec::Kind::Pushed) return;
        const int64_t blocks = CompletedBlocks();
        // Gives the index just past the last sample due after b blocks. At time 0.25 and rate 1000
        // two blocks are complete, so samples 0 to 199 are due. A file played once is capped at
        // its length, which keeps ProduceRun from wrapping it.
        const auto targetOf = [&c](int64_t b) {
            int64_t t = FirstIndexOfBlock(b, c.params.rate);
            if (c.kind == ChannelKind::Input && c.source.kind == SourceSpec::Kind::File && c.source.once &&
                c.source.samples)
                t = std::min<int64_t>(t, static_cast<int64_t>(c.source.samples->size()));
            return t;
        };
        {
            // When nothing is due, readers leave here under the shared lock without excluding one
            // another.
            std::shared_lock lock(c.mutex);
            if (c.ring.Hi() >= targetOf(blocks)) return;
        }
        std::unique_lock lock(c.mutex);
        const double rate = c.params.rate;
        const int64_t target = targetOf(blocks);
        // Another thread may have produced the same blocks between the two locks, so the test is
        // repeated before writing.
        if (c.ring.Hi() >= target) return;
        if (c.kind == ChannelKind::Clock) {
            c.ring.Produce(c.ring.Hi(), target, [rate](int64_t k, float* dst, int64_t n) {
                // A clock sample is its own time in seconds: index 250 at rate 1000 is 0.25.
                // Dividing each index avoids the drift of a running sum.
                for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<double>(k + i) / rate);
            });
        } else {
            const SourceSpec& s = c.source;
            c.ring.Produce(c.ring.Hi(), target,
                           [&s, rate](int64_t k, float* dst, int64_t n) { ProduceRun(s, rate, k, dst, n); });
        }
    }

    // Start time of the newest complete block plus kTimeSlack, or kNoDataTime before there is one.
    // With 3 complete blocks the result is 0.2 plus the slack. Takes the channel lock itself for
    // outputs and pushed inputs, so a caller must not hold it for those.
    double ChannelTime(Channel& c) const {
        if (c.kind == ChannelKind::Output) {
            std::shared_lock lock(c.mutex);
            return c.outputTime == kNoDataTime ? c.outputTime : c.outputTime + kTimeSlack;
        }
        if (c.source.kind == SourceSpec::Kind::Pushed) {
            std::shared_lock lock(c.mutex);
            return c.pushedTime == kNoDataTime ? c.pushedTime : c.pushedTime + kTimeSlack;
        }
        int64_t blocks = CompletedBlocks();
        if (c.kind == ChannelKind::Input && c.source.kind == SourceSpec::Kind::File && c.source.once &&
            c.source.samples) {
            // A file played once stops at its last complete block.
            blocks = std::min(blocks, BlocksWithin(static_cast<int64_t>(c.source.samples->size()), c.params.rate));
        }
        if (blocks == 0) return kNoDataTime;
        return static_cast<double>(blocks - 1) / 10.0 + kTimeSlack;
    }

    // Returns the number of samples delivered, which may be below count, or -1 for unusable
    // arguments. Time maps to the nearest sample index: 0.2 at rate 1000 reads from index 200.
    int32_t Read(Channel& c, double time, int32_t count, float* buffer) const {
        if (count < 0 || (count > 0 && buffer == nullptr) || !std::isfinite(time)) return -1;
        if (count == 0) return 0;
        // Has to come before the lock below, since it locks the same non-recursive mutex.
        EnsureProduced(c);
        std::shared_lock lock(c.mutex);
        const double x = time * static_cast<double>(c.params.rate);
        // Beyond this bound the product could leave the range llround can represent, and doubles
        // near it hardly resolve single samples.
        if (std::fabs(x) > 1e15) return -1;
        if (!c.ring.Valid()) return 0;
        const RingWriter::Span s = c.ring.CopyHeld(std::llround(x), count, buffer);
        return static_cast<int32_t>(s.end - s.first);
    }

    // Measures over a tenth of a second of samples, 100 of them at rate 1000, after bringing the
    // ring up to date.
    float Level(Channel& c) const {
        EnsureProduced(c);
        std::shared_lock lock(c.mutex);
        if (!c.ring.Valid()) return 0.0f;
        RingReader reader(c.ring.Memory()->base, c.ring.Capacity());
        return reader.Level(std::llround(0.1 * static_cast<double>(c.params.rate)));
    }

    std::shared_ptr<Channel> MakeInput(const ChannelConfig& config);
};

namespace {

ChannelParams ParamsOf(const ChannelConfig& c) {
    ChannelParams p;
    p.name = c.name;
    p.units = c.units;
    p.rate = SanitizeRate(c.rate);
    p.minLevel = SanitizeFloat(c.minLevel, 0.0f);
    p.maxLevel = SanitizeFloat(c.maxLevel, 0.0f);
    p.reference = SanitizeFloat(c.reference, 0.0f);
    p.mode = c.mode;
    p.deviceType = c.deviceType;
    p.deviceNumber = c.deviceNumber;
    p.factor = SanitizeFloat(c.factor, 0.0f);
    return p;
}

// Works on its own copy, so the caller's configuration stays as it was. Non-finite numbers become
// 0 before they can spread into samples.
SourceSpec SanitizeSource(SourceSpec s) {
    const auto fin = [](double v) { return std::isfinite(v) ? v : 0.0; };
    s.frequency = fin(s.frequency);
    s.amplitude = fin(s.amplitude);
    s.phase = fin(s.phase);
    // An empty sample list stands in for a missing one, so later code can ask for its size. Played
    // once, such an input has nothing to produce.
    if (s.kind == SourceSpec::Kind::File && !s.samples) s.samples = std::make_shared<const FileSamples>();
    return s;
}

}  // namespace

// Builds the channel completely before it is listed, so no channel lock is needed here. Owner 0
// says that no connection created it.
std::shared_ptr<Channel> ChannelStore::State::MakeInput(const ChannelConfig& config) {
    auto c = std::make_shared<Channel>(nextId.fetch_add(1), ChannelKind::Input, 0);
    c->params = ParamsOf(config);
    c->source = SanitizeSource(config.source);
    c->ring = MakeRing();
    return c;
}

namespace {

// One client's view of the store. Channel arguments are server indices over the whole list, while
// output arguments count only the outputs this connection created.
class StoreControl final : public ChannelStore::Connection {
public:
    explicit StoreControl(std::shared_ptr<ChannelStore::State> state)
        : m_state(std::move(state)), m_connection(m_state->nextConnection.fetch_add(1)) {}

    // Outputs go first, while the handlers are still registered, so this connection's own handlers
    // also hear of the removal.
    ~StoreControl() override {
        (void)DeleteOutputChannels();
        m_state->handlers.Remove(m_connection);
    }

    uint64_t ConnectionId() const override { return m_connection; }

    // Creates the ring on first need, since a new output has none until its memory is asked for or
    // a block is written. Returns null for an output this connection does not have.
    std::shared_ptr<RingMemory> OutputMemory(int32_t output) override {
        auto c = Own(output);
        if (!c) return nullptr;
        std::unique_lock lock(c->mutex);
        if (!c->ring.Valid()) c->ring = m_state->MakeRing();
        return c->ring.Memory();
    }

    // Refuses with -1 while the store is set unconnectable; connections made earlier are not
    // affected.
    int32_t Connect() override {
        if (!m_state->connectable.load()) return -1;
        m_connected.store(true);
        return 0;
    }
    // Outputs and handlers stay in place; they go with DeleteOutputChannels, Unsubscribe or the
    // destructor.
    int32_t Disconnect() override {
        m_connected.store(false);
        return 0;
    }

    float GetChannelRate(int32_t channel) override {
        return Field(channel, 0.0f, [](const ChannelParams& p) { return p.rate; });
    }
    int32_t GetBufferLength() override { return m_state->bufferLength; }
    int32_t GetChannelCount() override { return m_state->Count(); }
    std::u16string GetChannelName(int32_t channel) override {
        return Field(channel, std::u16string(), [](const ChannelParams& p) { return p.name; });
    }
    std::u16string GetChannelUnits(int32_t channel) override {
        return Field(channel, std::u16string(), [](const ChannelParams& p) { return p.units; });
    }
    float GetChannelMaxLevel(int32_t channel) override {
        return Field(channel, 0.0f, [](const ChannelParams& p) { return p.maxLevel; });
    }
    float GetChannelMinLevel(int32_t channel) override {
        return Field(channel, 0.0f, [](const ChannelParams& p) { return p.minLevel; });
    }
    float GetChannelReference(int32_t channel) override {
        return Field(channel, 0.0f, [](const ChannelParams& p) { return p.reference; });
    }
    float GetChannelLevel(int32_t channel) override {
        auto c = m_state->At(channel);
        return c ? m_state->Level(*c) : 0.0f;
    }
    int32_t GetChannelMode(int32_t channel) override {
        return Field(channel, 0, [](const ChannelParams& p) { return p.mode; });
    }
    int32_t GetChannelDeviceType(int32_t channel) override {
        return Field(channel, 0, [](const ChannelParams& p) { return p.deviceType; });
    }
    int32_t GetChannelDeviceNumber(int32_t channel) override {
        return Field(channel, 0, [](const ChannelParams& p) { return p.deviceNumber; });
    }
    int32_t GetChannelState(int32_t channel) override { return m_state->At(channel) ? 0 : -1; }
    double GetChannelTime(int32_t channel) override {
        auto c = m_state->At(channel);
        return c ? m_state->ChannelTime(*c) : ChannelStore::kNoDataTime;
    }
    int32_t ReadChannelBlock(int32_t channel, int32_t, double time, int32_t count, float* buffer) override {
        auto c = m_state->At(channel);
        return c ? m_state->Read(*c, time, count, buffer) : -1;
    }

    // Places the samples at the index nearest to time multiplied by rate and records the time as
    // given. A count of 0 succeeds without touching the ring or the recorded time.
    int32_t WriteOutputBlock(int32_t output, double time, int32_t count, const float* buffer) override {
        auto c = Own(output);
        if (!c || count < 0 || (count > 0 && buffer == nullptr) || !std::isfinite(time)) return -1;
        if (count == 0) return 0;
        std::unique_lock lock(c->mutex);
        const double x = time * static_cast<double>(c->params.rate);
        if (std::fabs(x) > 1e15) return -1;
        if (!c->ring.Valid()) c->ring = m_state->MakeRing();
        c->ring.Write(std::llround(x), buffer, count);
        c->outputTime = time;
        // The time is set after the samples are written, so it is not announced ahead of them.
        c->ring.SetTime(time);
        return 0;
    }

    int32_t DeleteOutputChannels() override { return Resize(0); }

    // Sets the total rather than adding to it: with 3 outputs, a request for 5 creates two and a
    // request for 1 removes the last two.
    int32_t CreateOutputChannels(int32_t n) override {
        if (n < 0 || n > ChannelStore::kMaxOutputsPerConnection) return -1;
        return Resize(n);
    }

    float GetChannelFactor(int32_t channel) override {
        return Field(channel, 0.0f, [](const ChannelParams& p) { return p.factor; });
    }

    int32_t SetOutputChannelParams(int32_t output, const std::u16string& name, const std::u16string& units, float rate,
                                   float maxLevel, float minLevel, float reference) override {
        auto c = Own(output);
        if (!c) return -1;
        // All values are checked before any is stored, so a refused call leaves the parameters
        // untouched. Unlike the rate of an input, a bad rate is rejected here and not replaced.
        if (!std::isfinite(rate) || rate <= 0.0f || rate > static_cast<float>(ChannelStore::kMaxRate)) return -1;
        if (!std::isfinite(maxLevel) || !std::isfinite(minLevel) || !std::isfinite(reference)) return -1;
        bool changed = false;
        {
            std::unique_lock lock(c->mutex);
            ChannelParams& p = c->params;
            // Compared under the same lock that covers the assignment, so two concurrent calls
            // with equal values cannot both count as a change.
            changed = p.name != name || p.units != units || p.rate != rate || p.maxLevel != maxLevel ||
                      p.minLevel != minLevel || p.reference != reference;
            if (p.rate != rate) {
                // Samples of the old rate no longer fit the time axis.
                if (c->ring.Valid()) {
                    c->ring.Clear();
                    c->ring.SetTime(ChannelStore::kNoDataTime);
                }
                c->outputTime = ChannelStore::kNoDataTime;
            }
            p.name = name;
            p.units = units;
            p.rate = rate;
            p.maxLevel = maxLevel;
            p.minLevel = minLevel;
            p.reference = reference;
        }
        // Only a real change is announced, so a handler that publishes the same parameters
        // again in answer to the event does not start an endless exchange.
        if (changed) m_state->Fire(ServerEvent::ParametersChanged, m_state->IndexOf(c.get()));
        return 0;
    }

    int32_t GetChannelId(int32_t channel, int32_t* id) override {
        if (id == nullptr) return -1;
        auto c = m_state->At(channel);
        if (!c) {
            *id = 0;  // ids start at 1: matches no channel and no output
            return -1;
        }
        *id = c->id;
        return 0;
    }

    int32_t GetOutputChannelId(int32_t output, int32_t* id) override {
        if (id == nullptr) return -1;
        auto c = Own(output);
        if (!c) {
            *id = -1;  // differs from GetChannelId's failure value, so the two never match
            return -1;
        }
        *id = c->id;
        return 0;
    }

    // The handler is filed under the connection's id, which lets the destructor drop all of them
    // together.
    int Subscribe(ServerEventHandler handler) override {
        return m_state->handlers.Add(std::move(handler), m_connection);
    }

    // A cookie of 0 or below is ignored.
    void Unsubscribe(int cookie) override {
        if (cookie > 0) m_state->handlers.Remove(m_connection, cookie);
    }

private:
    // Reads one parameter under the shared lock and returns it by value, so a name is copied
    // before a concurrent change can touch it. The fallback covers an index outside the list.
    template <class T, class F>
    T Field(int32_t channel, T fallback, F get) {
        auto c = m_state->At(channel);
        if (!c) return fallback;
        std::shared_lock lock(c->mutex);
        return get(c->params);
    }

    // Releases the outputs lock before returning, so callers can take the channel lock without
    // holding both. The pointer stays valid if the output is deleted meanwhile.
    std::shared_ptr<Channel> Own(int32_t output) {
        std::lock_guard lock(m_outputsMutex);
        if (output < 0 || static_cast<size_t>(output) >= m_outputs.size()) return nullptr;
        return m_outputs[static_cast<size_t>(output)];
    }

    // Gives this connection exactly n outputs; existing ones keep their ids and data.
    int32_t Resize(int32_t n) {
        const auto want = static_cast<size_t>(n);
        bool changed = false;
        {
            std::lock_guard lock(m_outputsMutex);
            if (want < m_outputs.size()) {
                // Holds the removed channels until the list lock, declared later, has been
                // released. Dropping the last reference, and with it possibly a ring, therefore
                // does not happen under that lock.
                std::vector<std::shared_ptr<Channel>> gone(m_outputs.begin() + static_cast<std::ptrdiff_t>(want),
                                                           m_outputs.end());
                m_outputs.resize(want);
                std::unique_lock list(m_state->listMutex);
                std::erase_if(m_state->channels,
                              [&](const auto& c) { return std::find(gone.begin(), gone.end(), c) != gone.end(); });
                changed = true;
            } else if (want > m_outputs.size()) {
                std::vector<std::shared_ptr<Channel>> added;
                // New outputs are built in full before they are listed, so other threads do not
                // see half-set parameters. They start with the clock's rate and levels and without
                // a ring.
                while (m_outputs.size() + added.size() < want) {
                    auto c = std::make_shared<Channel>(m_state->nextId.fetch_add(1), ChannelKind::Output, m_connection);
                    const std::string id = std::to_string(c->id);
                    // The id consists of ASCII digits, so widening it character by character is
                    // enough: id 7 gives "Output 7".
                    c->params.name = u"Output " + std::u16string(id.begin(), id.end());
                    c->params.rate = m_state->clockRate;
                    c->params.minLevel = m_state->clockMinLevel;
                    c->params.maxLevel = m_state->clockMaxLevel;
                    added.push_back(std::move(c));
                }
                m_outputs.insert(m_outputs.end(), added.begin(), added.end());
                std::unique_lock list(m_state->listMutex);
                // Outputs go to the end, so existing channels keep their indices when outputs are
                // added.
                m_state->channels.insert(m_state->channels.end(), added.begin(), added.end());
                changed = true;
            }
        }
        // Fired after both locks are released because a handler may call back, even into this
        // connection. The argument is the channel count of the whole server.
        if (changed) m_state->Fire(ServerEvent::ChannelsChanged, m_state->Count());
        return 0;
    }

    std::shared_ptr<ChannelStore::State> m_state;
    const uint64_t m_connection;
    std::atomic<bool> m_connected{false};
    std::mutex m_outputsMutex;  // guards m_outputs; taken before the list lock, never after
    std::vector<std::shared_ptr<Channel>> m_outputs;
};

}  // namespace

ChannelStore::ChannelStore(std::shared_ptr<State> state) : m_state(std::move(state)) {}

ChannelStore::~ChannelStore() { Close(); }

std::shared_ptr<ChannelStore> ChannelStore::Make(std::vector<ChannelConfig> inputs, Options options) {
    auto st = std::make_shared<State>();
    // Inputs beyond the limit are dropped from the end without an error.
    if (inputs.size() > static_cast<size_t>(kMaxInputs)) inputs.resize(static_cast<size_t>(kMaxInputs));
    st->mode = options.clock;
    st->start = State::Clock::now();
    st->allocator = std::move(options.allocator);
    float highest = 0.0f;
    // The clock runs at the highest input rate, or at 1000 when there are no inputs.
    for (const auto& c : inputs) highest = std::max(highest, SanitizeRate(c.rate));
    st->clockRate = highest > 0.0f ? highest : 1000.0f;
    st->clockMinLevel = SanitizeFloat(options.clockMinLevel, -10.0f);
    st->clockMaxLevel = SanitizeFloat(options.clockMaxLevel, 10.0f);

    double seconds = std::isfinite(options.bufferSeconds) ? options.bufferSeconds : 10.0;
    seconds = std::clamp(seconds, 1.0, 3600.0);
    // The length is derived from the clock rate and shared by all rings, so slower channels reach
    // further back: 10 seconds at 1000 give 10000 samples, which is 100 seconds of an input at
    // rate 100.
    double length = std::ceil(seconds * static_cast<double>(st->clockRate));
    length = std::min(length, static_cast<double>(kMaxBufferSamples));
    // All input rings together stay within 1 GiB.
    const double budget = double(1u << 30) / sizeof(float) / static_cast<double>(inputs.size() + 1);
    // The budget counts the clock as one more ring: 3 inputs leave 67108864 samples for each of 4
    // rings. The floor of 16 is applied last, so a very low rate still gets a usable ring.
    length = std::max(16.0, std::min(length, budget));
    st->bufferLength = static_cast<int32_t>(length);

    // The clock is created first and so gets id 1 and index 0; ProduceAll takes the common time
    // from index 0.
    auto clock = std::make_shared<Channel>(st->nextId.fetch_add(1), ChannelKind::Clock, 0);
    clock->params.name = options.clockName;
    clock->params.units = options.clockUnits;
    clock->params.rate = st->clockRate;
    clock->params.minLevel = st->clockMinLevel;
    clock->params.maxLevel = st->clockMaxLevel;
    clock->ring = st->MakeRing();
    st->channels.push_back(std::move(clock));
    for (const auto& c : inputs) st->channels.push_back(st->MakeInput(c));
    return std::shared_ptr<ChannelStore>(new ChannelStore(std::move(st)));
}

std::unique_ptr<ChannelStore::Connection> ChannelStore::OpenConnection() {
    return std::make_unique<StoreControl>(m_state);
}

double ChannelStore::Now() const { return m_state->Now(); }

// Moves virtual time forward only; an earlier or equal time, a non-finite one or a call in another
// clock mode changes nothing. A failed exchange reloads the old value, so the comparison is
// repeated against what another thread has just set.
void ChannelStore::AdvanceTo(double t) {
    State& st = *m_state;
    if (st.mode != ClockMode::Virtual || !std::isfinite(t)) return;
    t = std::min(t, kMaxTime);
    double old = st.virtualNow.load(std::memory_order_acquire);
    do {
        if (t <= old) return;
    } while (!st.virtualNow.compare_exchange_weak(old, t, std::memory_order_acq_rel));
    // Steps up to one block pass silently; only a larger jump is announced.
    if (t - old > kBlockSeconds + 1e-9) st.Fire(ServerEvent::TimeChanged, t);
}

ChannelStore::ClockMode ChannelStore::Mode() const { return m_state->mode; }
int32_t ChannelStore::BufferLength() const { return m_state->bufferLength; }
float ChannelStore::ClockRate() const { return m_state->clockRate; }

int32_t ChannelStore::AddInputChannel(const ChannelConfig& config) {
    State& st = *m_state;
    // The ring is allocated before the list lock is taken, so other callers do not wait for it.
    auto c = st.MakeInput(config);
    const int32_t id = c->id;
    {
        std::unique_lock lock(st.listMutex);
        size_t inputs = 0;
        size_t pos = 1;
        // Finds the place after the last channel that is not an output. For clock, input, output
        // the new channel goes to index 2 and the output moves to 3, which keeps outputs at the
        // end.
        for (size_t i = 0; i < st.channels.size(); ++i) {
            if (st.channels[i]->kind != ChannelKind::Output) pos = i + 1;
            if (st.channels[i]->kind == ChannelKind::Input) ++inputs;
        }
        if (inputs >= static_cast<size_t>(kMaxInputs)) return -1;
        st.channels.insert(st.channels.begin() + static_cast<std::ptrdiff_t>(pos), std::move(c));
    }
    st.Fire(ServerEvent::ChannelsChanged, st.Count());
    return id;
}

// Removes inputs only; the id of the clock or of an output gives false. Calls already holding the
// channel can finish with it.
bool ChannelStore::RemoveChannelById(int32_t id) {
    State& st = *m_state;
    {
        std::unique_lock lock(st.listMutex);
        auto it = std::find_if(st.channels.begin(), st.channels.end(),
                               [&](const auto& c) { return c->id == id && c->kind == ChannelKind::Input; });
        if (it == st.channels.end()) return false;
        st.channels.erase(it);
    }
    st.Fire(ServerEvent::ChannelsChanged, st.Count());
    return true;
}

void ChannelStore::FireState(int32_t state) { m_state->Fire(ServerEvent::StateChanged, state); }

void ChannelStore::SetConnectable(bool connectable) { m_state->connectable.store(connectable); }

// Empties the list without firing an event. Connections may live on, and their lookups by server
// index then find nothing.
void ChannelStore::Close() {
    std::unique_lock lock(m_state->listMutex);
    m_state->channels.clear();
}

std::vector<ChannelStore::Entry> ChannelStore::Snapshot() {
    std::vector<std::shared_ptr<Channel>> list;
    {
        std::shared_lock lock(m_state->listMutex);
        // The list is copied so that its lock is gone before channel locks are taken, as the
        // locking rule of the list demands.
        list = m_state->channels;
    }
    std::vector<Entry> out;
    out.reserve(list.size());
    for (const auto& c : list) {
        Entry e;
        e.id = c->id;
        e.kind = c->kind;
        e.owner = c->owner;
        // Taken before the lock below because ChannelTime may lock the same channel.
        e.time = m_state->ChannelTime(*c);
        std::shared_lock lock(c->mutex);
        e.params = c->params;
        e.memory = c->ring.Valid() ? c->ring.Memory() : nullptr;
        e.capacity = c->ring.Capacity();
        e.ended = c->ended;
        out.push_back(std::move(e));
    }
    return out;
}

// Brings the clock and the generated inputs up to date without a read having asked for it, then
// publishes times in the ring headers. Works on a copy of the list, so handlers fired from the
// loop may add or remove channels.
void ChannelStore::ProduceAll() {
    std::vector<std::shared_ptr<Channel>> list;
    {
        std::shared_lock lock(m_state->listMutex);
        list = m_state->channels;
    }
    for (const auto& c : list) {
        m_state->EnsureProduced(*c);
        if (c->kind != ChannelKind::Input || c->source.kind != SourceSpec::Kind::File || !c->source.once) continue;
        bool ended = false;
        {
            std::unique_lock lock(c->mutex);
            const auto n = static_cast<int64_t>(c->source.samples ? c->source.samples->size() : 0);
            // The flag changes at most once per run through the file, so repeated calls do not
            // announce the same end again.
            if (!c->ended && c->ring.Hi() >= n) ended = c->ended = true;
        }
        if (ended) m_state->Fire(ServerEvent::StateChanged, -1);
    }
    const double t = m_state->ChannelTime(*m_state->At(0));
    for (const auto& c : list) {
        std::shared_lock lock(c->mutex);
        // Outputs and pushed inputs are skipped because their writers publish their own times. The
        // channels left have times computed without the channel lock, so ChannelTime can be called
        // while it is held. A file that has ended keeps the time of its last complete block
        // instead of following the clock.
        if (c->ring.Valid() && c->kind != ChannelKind::Output && c->source.kind != SourceSpec::Kind::Pushed)
            c->ring.Header()->extra.store(DoubleToBits(c->ended ? m_state->ChannelTime(*c) : t),
                                          std::memory_order_release);
    }
}

// The start index counts only while the ring is untouched; later pushes append. With start 500, a
// first push of 100 samples fills 500 to 599, and the next begins at 600 whatever start it names.
// A negative start is taken as 0.
bool ChannelStore::PushInput(int32_t id, const float* samples, int64_t count, int64_t start) {
    return PushAt(id, samples, count, [start](const RingWriter& ring) {
        const bool first = ring.Hi() == 0 && ring.Lo() == 0;
        return first ? std::max<int64_t>(0, start) : ring.Hi();
    });
}

// Writes at the given index each time, or appends when the index is negative.
bool ChannelStore::PushInputAt(int32_t id, int64_t first, const float* samples, int64_t count) {
    return PushAt(id, samples, count, [first](const RingWriter& ring) { return first < 0 ? ring.Hi() : first; });
}

// The position is asked for under the exclusive lock, so no other push can move the end of the
// ring between the choice and the write. Returns false for an unknown id, a channel that is not a
// pushed input or a negative count.
bool ChannelStore::PushAt(int32_t id, const float* samples, int64_t count,
                          const std::function<int64_t(const RingWriter&)>& where) {
    auto c = m_state->ById(id);
    if (!c || c->kind != ChannelKind::Input || c->source.kind != SourceSpec::Kind::Pushed || count < 0) return false;
    std::unique_lock lock(c->mutex);
    if (count > 0) c->ring.Write(where(c->ring), samples, count);
    // Only complete blocks count towards the time: with 350 samples at rate 1000, b is 3 and the
    // newest complete block starts at 0.2. The remaining 50 samples are stored but do not move the
    // time yet.
    const int64_t b = BlocksWithin(c->ring.Hi(), c->params.rate);
    c->pushedTime = b > 0 ? static_cast<double>(b - 1) / 10.0 : kNoDataTime;
    c->ring.Header()->extra.store(DoubleToBits(c->pushedTime == kNoDataTime ? kNoDataTime : c->pushedTime + kTimeSlack),
                                  std::memory_order_release);
    return true;
}

// Fires only when the flag really changes, and after the lock is released. An unknown id or a
// channel that is not an input is ignored.
void ChannelStore::EndInput(int32_t id) {
    auto c = m_state->ById(id);
    if (!c || c->kind != ChannelKind::Input) return;
    {
        std::unique_lock lock(c->mutex);
        if (c->ended) return;
        c->ended = true;
    }
    m_state->Fire(ServerEvent::StateChanged, -1);
}

// A file played once that has reached its end is marked ended again by the next ProduceAll.
void ChannelStore::ResumeInput(int32_t id) {
    auto c = m_state->ById(id);
    if (!c || c->kind != ChannelKind::Input) return;
    {
        std::unique_lock lock(c->mutex);
        if (!c->ended) return;
        c->ended = false;
    }
    m_state->Fire(ServerEvent::StateChanged, -1);
}

// Owner 0 cannot collide with a connection, whose ids start at 1, so closing connections leaves
// these handlers in place.
int ChannelStore::SubscribeAll(ServerEventHandler handler) { return m_state->handlers.Add(std::move(handler), 0); }

void ChannelStore::UnsubscribeAll(int cookie) {
    if (cookie > 0) m_state->handlers.Remove(0, cookie);
}

}  // namespace lyr::server
