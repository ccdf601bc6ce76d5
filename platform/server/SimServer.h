#pragma once
// The simulated data server: the embedded default of every program and test. It holds input
// channels produced by generators or read from files, the output channels that connections
// create, and a clock that either follows the monotonic clock (real time) or is advanced by
// the caller (virtual time).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/server/DataServer.h"

namespace lyr::server {

// Where an input channel's samples come from.
struct SourceSpec {
    enum class Kind { Sine, Square, Triangle, Const, Ramp, Noise, File };
    Kind kind = Kind::Sine;
    double frequency = 50.0;   // Hz (sine, square, triangle); slope per second for ramp
    double amplitude = 1.0;    // peak (sine, square, triangle); value for const; sigma for noise
    double phase = 0.0;        // radians (sine, square, triangle); offset for ramp
    uint32_t seed = 1;         // noise
    std::string path;          // file: .f32 (raw little-endian float32), .wav, .csv (one column)
    int column = 0;            // csv column, from 0
};

struct ChannelConfig {
    std::u16string name;
    std::u16string units;
    float rate = 1000.0f;      // Hz
    float minLevel = -1.0f;
    float maxLevel = 1.0f;
    float reference = 0.0f;
    int32_t mode = 0;
    int32_t deviceType = 0;
    int32_t deviceNumber = 0;  // the group of the channel: channels of one device share it
    float factor = 0.0f;
    SourceSpec source;
};

class SimServer {
public:
    enum class ClockMode { RealTime, Virtual };

    struct Options {
        ClockMode clock = ClockMode::Virtual;
        // Samples kept per channel: bufferSeconds at the channel's rate, at least ...
        double bufferSeconds = 10.0;
    };

    explicit SimServer(std::vector<ChannelConfig> inputs, Options options);
    explicit SimServer(std::vector<ChannelConfig> inputs) : SimServer(std::move(inputs), Options{}) {}
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // The built-in channel set used when no configuration is given.
    static std::vector<ChannelConfig> DefaultChannels();

    // Parses the channel configuration text (a file's contents or the same syntax given on a
    // command line). On failure returns nullopt and sets `error` to a message naming the line
    // and the bad field.
    static std::optional<std::vector<ChannelConfig>> ParseConfig(std::string_view text, std::string* error);

    // A new connection of one program (its own outputs, its own event handlers).
    std::unique_ptr<DataServer> OpenControl();

    // Virtual clock: server time in seconds. In real-time mode Now() follows the monotonic
    // clock from construction and Advance* do nothing.
    double Now() const;
    void AdvanceTo(double t);
    void Advance(double dt);

    // Run-time changes of the input set; ids stay stable, indices are renumbered.
    int32_t AddInputChannel(ChannelConfig config);   // returns the new channel's id
    bool RemoveChannelById(int32_t id);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace lyr::server
