#pragma once
// The channel store: the data server's channel table (channel 0 the clock, inputs, the outputs
// of every connection), one sample history per channel, the time rules, the events and the
// connections' operations. `SimServer` hosts it in one process with lazily produced sources;
// the `lyrserver` daemon hosts it with its histories in shared memory, and adds sources that push
// samples (acquisition, replay). docs/simserver.md gives the rules.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/server/DataServer.h"
#include "platform/server/Ring.h"

namespace lyr::server {

// A file source's samples, loaded once and shared by every channel that plays them: the vector
// a loader produced (sound files, CSV) or memory a raw file was read into without being zeroed
// first (freed by the owner's deleter). Not copied (shared through a pointer); moving keeps
// data() valid.
class FileSamples {
public:
    FileSamples() = default;
    explicit FileSamples(std::vector<float> samples)
        : m_vector(std::move(samples)), m_data(m_vector.data()), m_size(m_vector.size()) {}
    FileSamples(std::shared_ptr<float[]> samples, size_t size)
        : m_array(std::move(samples)), m_data(m_array.get()), m_size(size) {}
    FileSamples(const FileSamples&) = delete;
    FileSamples& operator=(const FileSamples&) = delete;
    FileSamples(FileSamples&&) = default;
    FileSamples& operator=(FileSamples&&) = default;

    const float* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const float& operator[](size_t i) const { return m_data[i]; }
    std::vector<float> ToVector() const { return std::vector<float>(m_data, m_data + m_size); }

private:
    std::vector<float> m_vector;
    std::shared_ptr<float[]> m_array;
    const float* m_data = nullptr;  // m_vector's or m_array's elements
    size_t m_size = 0;
};

// Where an input channel's samples come from.
struct SourceSpec {
    enum class Kind { Sine, Square, Triangle, Const, Ramp, Noise, File, Pushed };
    Kind kind = Kind::Sine;
    double frequency = 50.0;  // Hz (sine, square, triangle); slope per second for ramp
    double amplitude = 1.0;   // peak (sine, square, triangle); value for const; sigma for noise
    double phase = 0.0;       // radians (sine, square, triangle); offset for ramp
    uint32_t seed = 1;        // noise
    std::string path;         // file: .f32 (raw little-endian float32), a sound file (.wav, .flac, ...), .csv
    int column = 0;           // csv column or wav channel, from 0
    // File samples once loaded (SimServer::LoadFileSource); played in a loop unless `once`.
    std::shared_ptr<const FileSamples> samples;
    float fileRate = 0.0f;   // the sampling rate stored in a sound file (0 when its header says 0), 0 for others
    bool soundFile = false;  // read through the sound-file library (WAV, FLAC, ...)
    // Set by the loader for a file it took with a remark (a data chunk shorter than its header);
    // the program shows it to the user.
    std::string notice;
    bool once = false;  // file: end after the last sample instead of looping
    // Pushed (daemon only): the samples arrive through ChannelStore::PushInput; `device` and
    // `channel` name the acquisition module and its input.
    std::string device;
    int channel = -1;
    // The driver's input ring length in 16-bit samples (the `ring` field); 0: the driver's own.
    uint32_t ringSamples = 0;
};

struct ChannelConfig {
    std::u16string name;
    std::u16string units;
    float rate = 1000.0f;  // Hz
    float minLevel = -1.0f;
    float maxLevel = 1.0f;
    float reference = 0.0f;
    int32_t mode = 0;
    int32_t deviceType = 0;
    int32_t deviceNumber = 0;  // the group of the channel: channels of one device share it
    float factor = 0.0f;
    SourceSpec source;
};

enum class ChannelKind : int32_t { Clock = 0, Input = 1, Output = 2 };

struct ChannelParams {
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

// First sample index of block b of the 0.1 s grid: the smallest k with k / rate >= 0.1 b.
int64_t FirstIndexOfBlock(int64_t b, double rate);

// Sample k of a generated or file source: a function of k alone.
float SourceValue(const SourceSpec& s, double rate, int64_t k);

class ChannelStore {
public:
    enum class ClockMode { RealTime, Virtual };

    static constexpr double kBlockSeconds = 0.1;
    static constexpr double kTimeSlack = 1e-9;
    static constexpr double kNoDataTime = -0.1;
    static constexpr double kMaxRate = 1e6;                // Hz, inputs and outputs
    static constexpr int32_t kMaxBufferSamples = 1 << 24;  // per channel
    static constexpr int32_t kMaxInputs = 1024;
    static constexpr int32_t kMaxOutputsPerConnection = 256;
    static constexpr double kMaxTime = 1e9;  // s; the clock stops there

    struct Options {
        ClockMode clock = ClockMode::Virtual;
        // Samples kept per channel: bufferSeconds at the highest input rate, bufferSeconds
        // clamped to [1, 3600], the result to at most kMaxBufferSamples; and smaller still when
        // all channels together would need more than 1 GiB.
        double bufferSeconds = 10.0;
        // Channel 0, the clock: its rate is the highest input rate (1000 Hz without inputs),
        // fixed at construction; its samples are their own server time in seconds.
        std::u16string clockName = u"Time";
        std::u16string clockUnits = u"s";
        float clockMinLevel = -10.0f;
        float clockMaxLevel = 10.0f;
        // Where histories live; private memory when empty.
        RingAllocator allocator;
    };

    // One channel as the host sees it (for publishing the table, recording, status).
    struct Entry {
        int32_t id = 0;
        ChannelKind kind = ChannelKind::Input;
        uint64_t owner = 0;  // creating connection of an output
        ChannelParams params;
        std::shared_ptr<RingMemory> memory;  // null for an output not written yet
        int64_t capacity = 0;
        double time = kNoDataTime;  // GetChannelTime's value
        bool ended = false;         // an input whose source has ended
    };

    // A connection of one program: the DataServer operations plus what a host needs.
    class Connection : public DataServer {
    public:
        virtual uint64_t ConnectionId() const = 0;
        // The history of own output `output` (created at the first write or by this call).
        virtual std::shared_ptr<RingMemory> OutputMemory(int32_t output) = 0;
    };

    // Values are clamped as SimServer's constructor describes.
    static std::shared_ptr<ChannelStore> Make(std::vector<ChannelConfig> inputs, Options options);
    ~ChannelStore();

    std::unique_ptr<Connection> OpenConnection();

    double Now() const;
    void AdvanceTo(double t);
    ClockMode Mode() const;
    int32_t BufferLength() const;
    float ClockRate() const;

    int32_t AddInputChannel(const ChannelConfig& config);  // id, or -1
    bool RemoveChannelById(int32_t id);
    void FireState(int32_t state);
    void SetConnectable(bool connectable);
    void Close();  // drops every channel; connections then see none

    // Host side. Snapshot lists the channels in index order.
    std::vector<Entry> Snapshot();
    // Produces every lazily computed input up to the current time.
    void ProduceAll();
    // Stores samples of a pushed input from its next sample on, and sets its data time to the
    // newest complete block. The first push of a channel starts at sample `start` (a source
    // passes the server time its stream began at, so the channel lies on the server's clock).
    // False for an unknown or non-pushed channel.
    bool PushInput(int32_t id, const float* samples, int64_t count, int64_t start = 0);
    // The same from sample `first` on, for a source that numbers its samples (an imported
    // channel): a block after a gap starts a new run, so the missing samples read as none and
    // later samples keep their times.
    bool PushInputAt(int32_t id, int64_t first, const float* samples, int64_t count);
    // Marks an input as ended (its source is gone); fires StateChanged(-1) when it was not.
    void EndInput(int32_t id);
    // An ended input whose source is back; fires StateChanged(-1) when it had ended.
    void ResumeInput(int32_t id);
    // A handler for every event of every connection (the daemon forwards them).
    int SubscribeAll(ServerEventHandler handler);
    void UnsubscribeAll(int cookie);

    struct State;

private:
    explicit ChannelStore(std::shared_ptr<State> state);
    bool PushAt(int32_t id, const float* samples, int64_t count,
                const std::function<int64_t(const RingWriter&)>& where);
    std::shared_ptr<State> m_state;
};

}  // namespace lyr::server
