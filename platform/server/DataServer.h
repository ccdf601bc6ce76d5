#pragma once
// The data server control as the programs see it: one connection of one program to the
// suite's data server. Server channels are numbered 0..count-1 (channel 0 is the clock);
// a connection's own output channels are numbered 0..n-1 among themselves.
//
// Concurrency: every operation may be called from any thread without the caller holding a
// lock. Implementations synchronise internally and never make one caller wait for another
// caller's long-running work (a reader is never blocked behind another reader's copy).

#include <cstdint>
#include <functional>
#include <string>

namespace lyr::server {

enum class ServerEvent : int32_t {
    StateChanged = 1,
    ChannelsChanged = 2,
    ParametersChanged = 3,
    TimeChanged = 4,
};

// Called on whichever thread caused the event, never with a server lock held, so a handler
// may call back into the server. `arg` is the event's single argument (long for the first
// three, float for TimeChanged).
using ServerEventHandler = std::function<void(ServerEvent event, double arg)>;

class DataServer {
public:
    virtual ~DataServer() = default;

    // Negative: no server.
    virtual int32_t Connect() = 0;
    virtual int32_t Disconnect() = 0;

    virtual float GetChannelRate(int32_t channel) = 0;
    virtual int32_t GetBufferLength() = 0;
    virtual int32_t GetChannelCount() = 0;
    virtual std::u16string GetChannelName(int32_t channel) = 0;
    virtual std::u16string GetChannelUnits(int32_t channel) = 0;
    virtual float GetChannelMaxLevel(int32_t channel) = 0;
    virtual float GetChannelMinLevel(int32_t channel) = 0;
    virtual float GetChannelReference(int32_t channel) = 0;
    virtual float GetChannelLevel(int32_t channel) = 0;
    // 2: preamplifier on.
    virtual int32_t GetChannelMode(int32_t channel) = 0;
    virtual int32_t GetChannelDeviceType(int32_t channel) = 0;
    // The channel's group: channels acquired by one device share it.
    virtual int32_t GetChannelDeviceNumber(int32_t channel) = 0;
    // -1: the channel is gone.
    virtual int32_t GetChannelState(int32_t channel) = 0;
    // Data time of the channel in seconds of server time; channel 0 is the clock.
    virtual double GetChannelTime(int32_t channel) = 0;
    // Reads `count` samples of `channel` starting at the sample that belongs to `time`.
    // Writes at most `count` floats to `buffer`; returns the number of samples delivered.
    virtual int32_t ReadChannelBlock(int32_t channel, int32_t reserved, double time, int32_t count, float* buffer) = 0;
    // Publishes `count` samples of own output `output` from `time` on.
    virtual int32_t WriteOutputBlock(int32_t output, double time, int32_t count, const float* buffer) = 0;
    virtual int32_t DeleteOutputChannels() = 0;
    // 0: n outputs exist.
    virtual int32_t CreateOutputChannels(int32_t n) = 0;
    virtual float GetChannelFactor(int32_t channel) = 0;
    virtual int32_t SetOutputChannelParams(int32_t output, const std::u16string& name, const std::u16string& units,
                                           float rate, float maxLevel, float minLevel, float reference) = 0;
    // Unique id of a server channel, stable while the channel exists.
    virtual int32_t GetChannelId(int32_t channel, int32_t* id) = 0;
    // Id of an own output, in the same id space as GetChannelId.
    virtual int32_t GetOutputChannelId(int32_t output, int32_t* id) = 0;

    // Event registration; the returned cookie removes the handler again. When Unsubscribe
    // returns the handler runs no more: a call in progress on another thread is waited for
    // (a handler must therefore not wait for the thread that unsubscribes it).
    virtual int Subscribe(ServerEventHandler handler) = 0;
    virtual void Unsubscribe(int cookie) = 0;
};

}  // namespace lyr::server
