#pragma once
// The simulated data server: the embedded default of every program and test. It holds input
// channels produced by generators or read from files, the output channels that connections
// create, and a clock that either follows the monotonic clock (real time) or is advanced by
// the caller (virtual time).
//
// Time and blocks (see docs/simserver.md):
// - Sample k of a channel of rate r belongs to server time k / r.
// - Input data are produced in blocks of 0.1 s of server time: block b covers [0.1 b, 0.1 (b+1)).
//   At server time T the blocks 0 .. B-1 are complete, B = floor(10 T). Production is lazy
//   (on the first query that needs it), so advancing the virtual clock costs nothing until
//   someone reads, and a jump computes no more than one buffer of samples.
// - GetChannelTime(ch) of an input or the clock is the time of the first sample of the newest
//   complete block, (B-1)/10, plus kTimeSlack; -0.1 while no block is complete. A reader that
//   waits until GetChannelTime(ch) >= t may read [t, t + 0.1) in full. kTimeSlack lets block
//   times accumulated by repeated additions of 0.1 compare as reached.
// - For an output, GetChannelTime is the time given with its last WriteOutputBlock plus
//   kTimeSlack; -0.1 before the first write and after a rate change.
// - Every channel keeps the newest GetBufferLength() samples.
// - ReadChannelBlock(ch, 0, time, count, buf) starts at sample llround(time * rate), writes
//   buf[i] only for the requested samples the server still holds, leaves every other entry of
//   buf untouched, never touches buf[count] or beyond, and returns the number of samples
//   written (they are contiguous in buf: a prefix when the end is not produced yet, a suffix
//   when the start has left the buffer); -1 for a bad channel, count or time.
// - GetChannelLevel is the RMS of the newest 0.1 s of held samples (0 when none).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/server/ChannelStore.h"
#include "platform/server/DataServer.h"

namespace lyr::server {

class SimServer {
public:
    using ClockMode = ChannelStore::ClockMode;

    static constexpr double kBlockSeconds = ChannelStore::kBlockSeconds;
    static constexpr double kTimeSlack = ChannelStore::kTimeSlack;
    static constexpr double kNoDataTime = ChannelStore::kNoDataTime;
    static constexpr double kMaxRate = ChannelStore::kMaxRate;                     // Hz, inputs and outputs
    static constexpr int32_t kMaxBufferSamples = ChannelStore::kMaxBufferSamples;  // per channel
    static constexpr int32_t kMaxInputs = ChannelStore::kMaxInputs;
    static constexpr int32_t kMaxOutputsPerConnection = ChannelStore::kMaxOutputsPerConnection;
    static constexpr double kMaxTime = ChannelStore::kMaxTime;  // s; the clock stops there
    static constexpr int64_t kMaxFileSamples = int64_t{1} << 26;

    // Buffer length, clock channel texts and levels (see ChannelStore::Options).
    using Options = ChannelStore::Options;

    // Values outside their range are clamped (a rate into (0, kMaxRate], non-finite numbers
    // to 0, at most kMaxInputs channels); a file source that cannot be loaded yields zeros.
    // Use Create to have such input refused with a message instead.
    explicit SimServer(std::vector<ChannelConfig> inputs, Options options);
    explicit SimServer(std::vector<ChannelConfig> inputs) : SimServer(std::move(inputs), Options{}) {}
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Checks every channel (and loads file sources not loaded yet); nullptr and `error` set
    // when a channel is out of range or a file cannot be read.
    static std::unique_ptr<SimServer> Create(std::vector<ChannelConfig> inputs, Options options, std::string* error);

    // The built-in channel set used when no configuration is given: U1 and U2, 10 kHz sines of
    // 50 Hz and 120 Hz in device group 1; U3, a 1 kHz triangle of 10 Hz in group 0.
    static std::vector<ChannelConfig> DefaultChannels();

    // Parses the channel configuration text (a file's contents or the same syntax given on a
    // command line). On failure returns nullopt and sets `error` to a message naming the line
    // and the bad field. File sources are loaded (relative paths from `baseDir` if not empty).
    static std::optional<std::vector<ChannelConfig>> ParseConfig(std::string_view text, std::string* error);
    static std::optional<std::vector<ChannelConfig>> ParseConfig(std::string_view text, std::string* error,
                                                                 const std::string& baseDir);
    // Reads and parses a configuration file; relative source paths are taken from its folder.
    static std::optional<std::vector<ChannelConfig>> ParseConfigFile(const std::string& path, std::string* error);
    // One source expression, e.g. "sine(50,1,0)" or "file(in.f32)"; files are not loaded.
    static std::optional<SourceSpec> ParseSource(std::string_view text, std::string* error);
    // Loads the samples of a File source into `spec.samples` (and fileRate for WAV).
    [[nodiscard]] static bool LoadFileSource(SourceSpec& spec, std::string* error);
    // Checks one channel's values; the message names the bad field.
    [[nodiscard]] static bool ValidateChannel(const ChannelConfig& config, std::string* error);

    // A new connection of one program (its own outputs, its own event handlers). A connection
    // may outlive the server; its calls then find no channels.
    std::unique_ptr<DataServer> OpenControl();

    // Virtual clock: server time in seconds. In real-time mode Now() follows the monotonic
    // clock from construction and Advance* do nothing. The virtual clock only moves forward
    // (an earlier or non-finite time is ignored) and stops at kMaxTime. An advance of more
    // than one block at once is a clock jump and fires TimeChanged with the new time.
    double Now() const;
    void AdvanceTo(double t);
    void Advance(double dt);
    ClockMode Mode() const;

    int32_t BufferLength() const;
    float ClockRate() const;

    // Run-time changes of the input set; ids stay stable, indices are renumbered. A new input
    // goes after the last input (before the outputs); -1 when the channel is refused.
    int32_t AddInputChannel(ChannelConfig config);  // returns the new channel's id
    bool RemoveChannelById(int32_t id);             // inputs only

    // Fires StateChanged(state) to every connection (a simulated server restart, for example).
    void SetServerState(int32_t state);
    // While false, Connect returns -1 (no server).
    void SetConnectable(bool connectable);

    // The store this server hosts.
    const std::shared_ptr<ChannelStore>& Store() const { return m_store; }

private:
    std::shared_ptr<ChannelStore> m_store;
};

}  // namespace lyr::server
