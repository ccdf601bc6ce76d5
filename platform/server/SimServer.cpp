#include "platform/server/SimServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <shared_mutex>

namespace lyr::server {
namespace {

enum class ChannelKind { Clock, Input, Output };

struct Params {
    std::u16string name;
    std::u16string units;
    float rate = 1000.0f;
    float minLevel = -1.0f;
    float maxLevel = 1.0f;
    float reference = 0.0f;
    int32_t mode = 0;
    int32_t deviceType = 0;
    int32_t deviceNumber = 0;
    float factor = 0.0f;
};

struct Channel {
    Channel(int32_t m_id, ChannelKind m_kind, uint64_t m_owner) : id(m_id), kind(m_kind), owner(m_owner) {}

    const int32_t id;
    const ChannelKind kind;
    const uint64_t owner;  // creating connection of an output, 0 otherwise
    SourceSpec source;     // inputs; not changed after the channel is published

    mutable std::shared_mutex mutex;
    // Everything below is guarded by `mutex` (shared to read, exclusive to change).
    Params params;
    // Ring invariant: for lo <= k < hi, sample k is stored at ring[Slot(k)], and
    // hi - lo <= ring.size(). Inputs: [lo, hi) are the produced samples, hi only grows.
    // Outputs: the newest contiguous run written; the ring is allocated on the first write.
    std::vector<float> ring;
    int64_t lo = 0;
    int64_t hi = 0;
    double outputTime = SimServer::kNoDataTime;  // outputs: time of the last block written

    size_t Slot(int64_t k) const {
        const auto cap = static_cast<int64_t>(ring.size());
        const int64_t m = k % cap;
        return static_cast<size_t>(m < 0 ? m + cap : m);
    }
};

uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Standard normal value that depends only on (seed, k): Box-Muller over two hashed uniforms.
double Gaussian(uint32_t seed, int64_t k) {
    const uint64_t base = SplitMix(seed);
    const uint64_t h1 = SplitMix(base ^ (static_cast<uint64_t>(k) << 1));
    const uint64_t h2 = SplitMix(base ^ ((static_cast<uint64_t>(k) << 1) | 1u));
    const double u1 = (static_cast<double>(h1 >> 11) + 0.5) * 0x1.0p-53;
    const double u2 = static_cast<double>(h2 >> 11) * 0x1.0p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

double Frac(double x) { return x - std::floor(x); }

// Sample k of a generated or file channel: a function of k alone, so every read of the same
// sample gives the same value however the clock was advanced.
float SourceValue(const SourceSpec& s, double rate, int64_t k) {
    const double t = static_cast<double>(k) / rate;
    switch (s.kind) {
        case SourceSpec::Kind::Sine: {
            const double cycles = Frac(s.frequency * static_cast<double>(k) / rate);
            return static_cast<float>(s.amplitude * std::sin(2.0 * std::numbers::pi * cycles + s.phase));
        }
        case SourceSpec::Kind::Square: {
            const double x = Frac(s.frequency * t + s.phase / (2.0 * std::numbers::pi));
            return static_cast<float>(x < 0.5 ? s.amplitude : -s.amplitude);
        }
        case SourceSpec::Kind::Triangle: {
            // Starts at 0 rising, like a sine of the same phase.
            const double x = Frac(s.frequency * t + s.phase / (2.0 * std::numbers::pi));
            const double v = x < 0.25 ? 4.0 * x : (x < 0.75 ? 2.0 - 4.0 * x : 4.0 * x - 4.0);
            return static_cast<float>(s.amplitude * v);
        }
        case SourceSpec::Kind::Const: return static_cast<float>(s.amplitude);
        case SourceSpec::Kind::Ramp: return static_cast<float>(s.frequency * t + s.phase);
        case SourceSpec::Kind::Noise: return static_cast<float>(s.amplitude * Gaussian(s.seed, k));
        case SourceSpec::Kind::File: {
            if (!s.samples || s.samples->empty()) return 0.0f;
            const auto n = static_cast<int64_t>(s.samples->size());
            const int64_t m = k % n;
            return (*s.samples)[static_cast<size_t>(m < 0 ? m + n : m)];
        }
    }
    return 0.0f;
}

// First sample index of block b: the smallest k with k / rate >= 0.1 b.
int64_t FirstIndexOfBlock(int64_t b, double rate) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(b) * rate / 10.0 - 1e-7));
}

float SanitizeFloat(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

float SanitizeRate(float r) {
    if (!std::isfinite(r) || r <= 0.0f) return 1000.0f;
    return std::min(r, static_cast<float>(SimServer::kMaxRate));
}

}  // namespace

// Shared by the server object and its connections, so a connection may outlive the server.
struct ServerState {
    using Clock = std::chrono::steady_clock;

    SimServer::ClockMode mode = SimServer::ClockMode::Virtual;
    Clock::time_point start = Clock::now();
    std::atomic<double> virtualNow{0.0};
    int32_t bufferLength = 0;
    float clockRate = 1000.0f;
    float clockMinLevel = -10.0f;
    float clockMaxLevel = 10.0f;
    std::atomic<int32_t> nextId{1};
    std::atomic<uint64_t> nextConnection{1};
    std::atomic<bool> connectable{true};

    // Guards the channel list (the order is the server index order); channel contents have
    // their own locks. Never held while a channel lock or the event lock is taken.
    mutable std::shared_mutex listMutex;
    std::vector<std::shared_ptr<Channel>> channels;

    struct Subscription {
        uint64_t connection;
        int cookie;
        ServerEventHandler handler;
    };
    std::mutex eventMutex;  // guards subscriptions and nextCookie
    std::vector<Subscription> subscriptions;
    int nextCookie = 1;

    double Now() const {
        if (mode == SimServer::ClockMode::Virtual) return virtualNow.load(std::memory_order_acquire);
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        return std::min(t, SimServer::kMaxTime);
    }

    int64_t CompletedBlocks() const {
        const double b = std::floor(Now() * 10.0 + 1e-6);
        return b > 0.0 ? static_cast<int64_t>(b) : 0;
    }

    std::shared_ptr<Channel> At(int32_t index) const {
        std::shared_lock lock(listMutex);
        if (index < 0 || static_cast<size_t>(index) >= channels.size()) return nullptr;
        return channels[static_cast<size_t>(index)];
    }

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

    // Callers hold no lock: handlers may call back into the server.
    void Fire(ServerEvent event, double arg) {
        std::vector<ServerEventHandler> handlers;
        {
            std::lock_guard lock(eventMutex);
            handlers.reserve(subscriptions.size());
            for (const auto& s : subscriptions) handlers.push_back(s.handler);
        }
        for (const auto& h : handlers) h(event, arg);
    }

    // Produces the input or clock samples of every block complete at the current time.
    void EnsureProduced(Channel& c) const {
        if (c.kind == ChannelKind::Output) return;
        const int64_t blocks = CompletedBlocks();
        {
            std::shared_lock lock(c.mutex);
            if (c.hi >= FirstIndexOfBlock(blocks, c.params.rate)) return;
        }
        std::unique_lock lock(c.mutex);
        const double rate = c.params.rate;
        const int64_t target = FirstIndexOfBlock(blocks, rate);
        if (c.hi >= target) return;
        const auto cap = static_cast<int64_t>(c.ring.size());
        const int64_t from = std::max(c.hi, target - cap);
        if (from > c.hi) c.lo = c.hi = from;  // a jump: samples never held are skipped
        if (c.kind == ChannelKind::Clock) {
            for (int64_t k = from; k < target; ++k)
                c.ring[c.Slot(k)] = static_cast<float>(static_cast<double>(k) / rate);
        } else {
            for (int64_t k = from; k < target; ++k) c.ring[c.Slot(k)] = SourceValue(c.source, rate, k);
        }
        c.hi = target;
        c.lo = std::max(c.lo, c.hi - cap);
    }

    double ChannelTime(Channel& c) const {
        if (c.kind == ChannelKind::Output) {
            std::shared_lock lock(c.mutex);
            return c.outputTime == SimServer::kNoDataTime ? c.outputTime : c.outputTime + SimServer::kTimeSlack;
        }
        const int64_t blocks = CompletedBlocks();
        if (blocks == 0) return SimServer::kNoDataTime;
        return static_cast<double>(blocks - 1) / 10.0 + SimServer::kTimeSlack;
    }

    int32_t Read(Channel& c, double time, int32_t count, float* buffer) const {
        if (count < 0 || (count > 0 && buffer == nullptr) || !std::isfinite(time)) return -1;
        if (count == 0) return 0;
        EnsureProduced(c);
        std::shared_lock lock(c.mutex);
        const double x = time * static_cast<double>(c.params.rate);
        if (std::fabs(x) > 1e15) return -1;
        if (c.ring.empty()) return 0;
        const int64_t k0 = std::llround(x);
        const int64_t a = std::max(k0, c.lo);
        const int64_t b = std::min(k0 + count, c.hi);
        if (b <= a) return 0;
        const auto cap = static_cast<int64_t>(c.ring.size());
        float* out = buffer + (a - k0);
        int64_t k = a;
        while (k < b) {
            const size_t slot = c.Slot(k);
            const int64_t run = std::min(b - k, cap - static_cast<int64_t>(slot));
            std::memcpy(out, c.ring.data() + slot, static_cast<size_t>(run) * sizeof(float));
            out += run;
            k += run;
        }
        return static_cast<int32_t>(b - a);
    }

    float Level(Channel& c) const {
        EnsureProduced(c);
        std::shared_lock lock(c.mutex);
        if (c.ring.empty() || c.hi <= c.lo) return 0.0f;
        int64_t m = std::max<int64_t>(1, std::llround(0.1 * static_cast<double>(c.params.rate)));
        m = std::min(m, c.hi - c.lo);
        double sum = 0.0;
        for (int64_t k = c.hi - m; k < c.hi; ++k) {
            const double v = c.ring[c.Slot(k)];
            sum += v * v;
        }
        return static_cast<float>(std::sqrt(sum / static_cast<double>(m)));
    }
};

namespace {

Params ParamsOf(const ChannelConfig& c) {
    Params p;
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

SourceSpec SanitizeSource(SourceSpec s) {
    const auto fin = [](double v) { return std::isfinite(v) ? v : 0.0; };
    s.frequency = fin(s.frequency);
    s.amplitude = fin(s.amplitude);
    s.phase = fin(s.phase);
    if (s.kind == SourceSpec::Kind::File && !s.samples) {
        std::string ignored;
        if (!SimServer::LoadFileSource(s, &ignored)) s.samples = std::make_shared<const std::vector<float>>();
    }
    return s;
}

std::shared_ptr<Channel> MakeInput(ServerState& st, const ChannelConfig& config) {
    auto c = std::make_shared<Channel>(st.nextId.fetch_add(1), ChannelKind::Input, 0);
    c->params = ParamsOf(config);
    c->source = SanitizeSource(config.source);
    c->ring.assign(static_cast<size_t>(st.bufferLength), 0.0f);
    return c;
}

class SimControl final : public DataServer {
public:
    SimControl(std::shared_ptr<ServerState> state)
        : m_state(std::move(state)), m_connection(m_state->nextConnection.fetch_add(1)) {}

    ~SimControl() override {
        (void)DeleteOutputChannels();
        std::lock_guard lock(m_state->eventMutex);
        std::erase_if(m_state->subscriptions, [&](const auto& s) { return s.connection == m_connection; });
    }

    int32_t Connect() override {
        if (!m_state->connectable.load()) return -1;
        m_connected.store(true);
        return 0;
    }
    int32_t Disconnect() override {
        m_connected.store(false);
        return 0;
    }

    float GetChannelRate(int32_t channel) override {
        return Field(channel, 0.0f, [](const Params& p) { return p.rate; });
    }
    int32_t GetBufferLength() override { return m_state->bufferLength; }
    int32_t GetChannelCount() override { return m_state->Count(); }
    std::u16string GetChannelName(int32_t channel) override {
        return Field(channel, std::u16string(), [](const Params& p) { return p.name; });
    }
    std::u16string GetChannelUnits(int32_t channel) override {
        return Field(channel, std::u16string(), [](const Params& p) { return p.units; });
    }
    float GetChannelMaxLevel(int32_t channel) override {
        return Field(channel, 0.0f, [](const Params& p) { return p.maxLevel; });
    }
    float GetChannelMinLevel(int32_t channel) override {
        return Field(channel, 0.0f, [](const Params& p) { return p.minLevel; });
    }
    float GetChannelReference(int32_t channel) override {
        return Field(channel, 0.0f, [](const Params& p) { return p.reference; });
    }
    float GetChannelLevel(int32_t channel) override {
        auto c = m_state->At(channel);
        return c ? m_state->Level(*c) : 0.0f;
    }
    int32_t GetChannelMode(int32_t channel) override {
        return Field(channel, 0, [](const Params& p) { return p.mode; });
    }
    int32_t GetChannelDeviceType(int32_t channel) override {
        return Field(channel, 0, [](const Params& p) { return p.deviceType; });
    }
    int32_t GetChannelDeviceNumber(int32_t channel) override {
        return Field(channel, 0, [](const Params& p) { return p.deviceNumber; });
    }
    int32_t GetChannelState(int32_t channel) override { return m_state->At(channel) ? 0 : -1; }
    double GetChannelTime(int32_t channel) override {
        auto c = m_state->At(channel);
        return c ? m_state->ChannelTime(*c) : SimServer::kNoDataTime;
    }
    int32_t ReadChannelBlock(int32_t channel, int32_t, double time, int32_t count, float* buffer) override {
        auto c = m_state->At(channel);
        return c ? m_state->Read(*c, time, count, buffer) : -1;
    }

    int32_t WriteOutputBlock(int32_t output, double time, int32_t count, const float* buffer) override {
        auto c = Own(output);
        if (!c || count < 0 || (count > 0 && buffer == nullptr) || !std::isfinite(time)) return -1;
        if (count == 0) return 0;
        std::unique_lock lock(c->mutex);
        const double x = time * static_cast<double>(c->params.rate);
        if (std::fabs(x) > 1e15) return -1;
        if (c->ring.empty()) c->ring.assign(static_cast<size_t>(m_state->bufferLength), 0.0f);
        const auto cap = static_cast<int64_t>(c->ring.size());
        const int64_t k1 = std::llround(x) + count;
        // Only the newest `cap` samples of the block can be kept.
        const int64_t skip = std::max<int64_t>(0, count - cap);
        const int64_t k0 = k1 - (count - skip);
        const float* src = buffer + skip;
        if (c->hi <= c->lo || k0 > c->hi || k1 < c->lo) {
            c->lo = k0;  // disjoint from what is held: start a new run
            c->hi = k1;
        } else {
            c->hi = std::max(c->hi, k1);
            c->lo = std::max(std::min(c->lo, k0), c->hi - cap);
        }
        for (int64_t k = std::max(k0, c->lo); k < k1; ++k) c->ring[c->Slot(k)] = src[k - k0];
        c->outputTime = time;
        return 0;
    }

    int32_t DeleteOutputChannels() override { return Resize(0); }

    int32_t CreateOutputChannels(int32_t n) override {
        if (n < 0 || n > SimServer::kMaxOutputsPerConnection) return -1;
        return Resize(n);
    }

    float GetChannelFactor(int32_t channel) override {
        return Field(channel, 0.0f, [](const Params& p) { return p.factor; });
    }

    int32_t SetOutputChannelParams(int32_t output, const std::u16string& name, const std::u16string& units, float rate,
                                   float maxLevel, float minLevel, float reference) override {
        auto c = Own(output);
        if (!c) return -1;
        if (!std::isfinite(rate) || rate <= 0.0f || rate > static_cast<float>(SimServer::kMaxRate)) return -1;
        if (!std::isfinite(maxLevel) || !std::isfinite(minLevel) || !std::isfinite(reference)) return -1;
        bool changed = false;
        {
            std::unique_lock lock(c->mutex);
            Params& p = c->params;
            changed = p.name != name || p.units != units || p.rate != rate || p.maxLevel != maxLevel ||
                      p.minLevel != minLevel || p.reference != reference;
            if (p.rate != rate) {
                c->lo = c->hi = 0;  // samples of the old rate no longer fit the time axis
                c->outputTime = SimServer::kNoDataTime;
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

    int Subscribe(ServerEventHandler handler) override {
        if (!handler) return -1;
        std::lock_guard lock(m_state->eventMutex);
        const int cookie = m_state->nextCookie++;
        m_state->subscriptions.push_back({m_connection, cookie, std::move(handler)});
        return cookie;
    }

    void Unsubscribe(int cookie) override {
        std::lock_guard lock(m_state->eventMutex);
        std::erase_if(m_state->subscriptions,
                      [&](const auto& s) { return s.connection == m_connection && s.cookie == cookie; });
    }

private:
    template <class T, class F>
    T Field(int32_t channel, T fallback, F get) {
        auto c = m_state->At(channel);
        if (!c) return fallback;
        std::shared_lock lock(c->mutex);
        return get(c->params);
    }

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
                std::vector<std::shared_ptr<Channel>> gone(m_outputs.begin() + static_cast<std::ptrdiff_t>(want),
                                                           m_outputs.end());
                m_outputs.resize(want);
                std::unique_lock list(m_state->listMutex);
                std::erase_if(m_state->channels,
                              [&](const auto& c) { return std::find(gone.begin(), gone.end(), c) != gone.end(); });
                changed = true;
            } else if (want > m_outputs.size()) {
                std::vector<std::shared_ptr<Channel>> added;
                while (m_outputs.size() + added.size() < want) {
                    auto c = std::make_shared<Channel>(m_state->nextId.fetch_add(1), ChannelKind::Output, m_connection);
                    const std::string id = std::to_string(c->id);
                    c->params.name = u"Output " + std::u16string(id.begin(), id.end());
                    c->params.rate = m_state->clockRate;
                    c->params.minLevel = m_state->clockMinLevel;
                    c->params.maxLevel = m_state->clockMaxLevel;
                    added.push_back(std::move(c));
                }
                m_outputs.insert(m_outputs.end(), added.begin(), added.end());
                std::unique_lock list(m_state->listMutex);
                m_state->channels.insert(m_state->channels.end(), added.begin(), added.end());
                changed = true;
            }
        }
        if (changed) m_state->Fire(ServerEvent::ChannelsChanged, m_state->Count());
        return 0;
    }

    std::shared_ptr<ServerState> m_state;
    const uint64_t m_connection;
    std::atomic<bool> m_connected{false};
    std::mutex m_outputsMutex;  // guards m_outputs; taken before the list lock, never after
    std::vector<std::shared_ptr<Channel>> m_outputs;
};

}  // namespace

struct SimServer::Impl {
    std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
};

SimServer::SimServer(std::vector<ChannelConfig> inputs, Options options) : m_impl(std::make_unique<Impl>()) {
    ServerState& st = *m_impl->state;
    if (inputs.size() > static_cast<size_t>(kMaxInputs)) inputs.resize(static_cast<size_t>(kMaxInputs));
    st.mode = options.clock;
    st.start = ServerState::Clock::now();
    float highest = 0.0f;
    for (const auto& c : inputs) highest = std::max(highest, SanitizeRate(c.rate));
    st.clockRate = highest > 0.0f ? highest : 1000.0f;
    st.clockMinLevel = SanitizeFloat(options.clockMinLevel, -10.0f);
    st.clockMaxLevel = SanitizeFloat(options.clockMaxLevel, 10.0f);

    double seconds = std::isfinite(options.bufferSeconds) ? options.bufferSeconds : 10.0;
    seconds = std::clamp(seconds, 1.0, 3600.0);
    double length = std::ceil(seconds * static_cast<double>(st.clockRate));
    length = std::min(length, static_cast<double>(kMaxBufferSamples));
    // All input rings together stay within 1 GiB.
    const double budget = double(1u << 30) / sizeof(float) / static_cast<double>(inputs.size() + 1);
    length = std::max(16.0, std::min(length, budget));
    st.bufferLength = static_cast<int32_t>(length);

    auto clock = std::make_shared<Channel>(st.nextId.fetch_add(1), ChannelKind::Clock, 0);
    clock->params.name = options.clockName;
    clock->params.units = options.clockUnits;
    clock->params.rate = st.clockRate;
    clock->params.minLevel = st.clockMinLevel;
    clock->params.maxLevel = st.clockMaxLevel;
    clock->ring.assign(static_cast<size_t>(st.bufferLength), 0.0f);
    st.channels.push_back(std::move(clock));
    for (const auto& c : inputs) st.channels.push_back(MakeInput(st, c));
}

SimServer::~SimServer() {
    std::unique_lock lock(m_impl->state->listMutex);
    m_impl->state->channels.clear();
}

std::unique_ptr<SimServer> SimServer::Create(std::vector<ChannelConfig> inputs, Options options, std::string* error) {
    if (inputs.size() > static_cast<size_t>(kMaxInputs)) {
        if (error)
            *error = "too many input channels: " + std::to_string(inputs.size()) + " (at most " +
                     std::to_string(kMaxInputs) + ")";
        return nullptr;
    }
    if (!std::isfinite(options.bufferSeconds) || options.bufferSeconds < 1.0 || options.bufferSeconds > 3600.0) {
        if (error) *error = "buffer length " + std::to_string(options.bufferSeconds) + " s is not in [1, 3600] s";
        return nullptr;
    }
    for (auto& c : inputs) {
        if (c.source.kind == SourceSpec::Kind::File && !c.source.samples && !LoadFileSource(c.source, error))
            return nullptr;
        if (!ValidateChannel(c, error)) return nullptr;
    }
    return std::make_unique<SimServer>(std::move(inputs), std::move(options));
}

std::unique_ptr<DataServer> SimServer::OpenControl() { return std::make_unique<SimControl>(m_impl->state); }

double SimServer::Now() const { return m_impl->state->Now(); }

void SimServer::AdvanceTo(double t) {
    ServerState& st = *m_impl->state;
    if (st.mode != ClockMode::Virtual || !std::isfinite(t)) return;
    t = std::min(t, kMaxTime);
    double old = st.virtualNow.load(std::memory_order_acquire);
    do {
        if (t <= old) return;
    } while (!st.virtualNow.compare_exchange_weak(old, t, std::memory_order_acq_rel));
    if (t - old > kBlockSeconds + 1e-9) st.Fire(ServerEvent::TimeChanged, t);
}

void SimServer::Advance(double dt) {
    if (std::isfinite(dt) && dt > 0.0) AdvanceTo(Now() + dt);
}

SimServer::ClockMode SimServer::Mode() const { return m_impl->state->mode; }
int32_t SimServer::BufferLength() const { return m_impl->state->bufferLength; }
float SimServer::ClockRate() const { return m_impl->state->clockRate; }

int32_t SimServer::AddInputChannel(ChannelConfig config) {
    ServerState& st = *m_impl->state;
    std::string error;
    if (config.source.kind == SourceSpec::Kind::File && !config.source.samples &&
        !LoadFileSource(config.source, &error))
        return -1;
    if (!ValidateChannel(config, &error)) return -1;
    auto c = MakeInput(st, config);
    const int32_t id = c->id;
    {
        std::unique_lock lock(st.listMutex);
        size_t inputs = 0;
        size_t pos = 1;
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

bool SimServer::RemoveChannelById(int32_t id) {
    ServerState& st = *m_impl->state;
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

void SimServer::SetServerState(int32_t state) { m_impl->state->Fire(ServerEvent::StateChanged, state); }

void SimServer::SetConnectable(bool connectable) { m_impl->state->connectable.store(connectable); }

}  // namespace lyr::server
