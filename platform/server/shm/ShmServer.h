#pragma once
// A program's connection to the lyrserver daemon: the DataServer operations over the daemon's
// control socket and shared memory. The per-block getters (rate, group, state, time, level,
// ids) and ReadChannelBlock / WriteOutputBlock are local reads and writes of mapped memory;
// only the operations that change the channel set or an output's parameters ask the server.
//
// When the server goes away every call answers as with no server (Connect -1, no channels) and
// a background thread reconnects; once it is back the handlers get StateChanged(0) and
// ChannelsChanged, and this connection's outputs are created again with their last parameters.
// Events are delivered on a thread of this object, with no lock held.

#include <memory>
#include <string>

#include "platform/server/DataServer.h"

namespace lyr::server::shm {

class ShmServer final : public DataServer {
public:
    // `socketPath` empty: the default socket of this user's run folder.
    explicit ShmServer(std::string socketPath = {});
    ~ShmServer() override;
    ShmServer(const ShmServer&) = delete;
    ShmServer& operator=(const ShmServer&) = delete;

    // Waits up to `seconds` for the connection (true when connected).
    bool WaitConnected(double seconds);
    // Asks the server for its status text (empty without a server).
    std::string StatusText();

    int32_t Connect() override;
    int32_t Disconnect() override;
    float GetChannelRate(int32_t channel) override;
    int32_t GetBufferLength() override;
    int32_t GetChannelCount() override;
    std::u16string GetChannelName(int32_t channel) override;
    std::u16string GetChannelUnits(int32_t channel) override;
    float GetChannelMaxLevel(int32_t channel) override;
    float GetChannelMinLevel(int32_t channel) override;
    float GetChannelReference(int32_t channel) override;
    float GetChannelLevel(int32_t channel) override;
    int32_t GetChannelMode(int32_t channel) override;
    int32_t GetChannelDeviceType(int32_t channel) override;
    int32_t GetChannelDeviceNumber(int32_t channel) override;
    int32_t GetChannelState(int32_t channel) override;
    double GetChannelTime(int32_t channel) override;
    int32_t ReadChannelBlock(int32_t channel, int32_t reserved, double time, int32_t count, float* buffer) override;
    int32_t WriteOutputBlock(int32_t output, double time, int32_t count, const float* buffer) override;
    int32_t DeleteOutputChannels() override;
    int32_t CreateOutputChannels(int32_t n) override;
    float GetChannelFactor(int32_t channel) override;
    int32_t SetOutputChannelParams(int32_t output, const std::u16string& name, const std::u16string& units, float rate,
                                   float maxLevel, float minLevel, float reference) override;
    int32_t GetChannelId(int32_t channel, int32_t* id) override;
    int32_t GetOutputChannelId(int32_t output, int32_t* id) override;
    int Subscribe(ServerEventHandler handler) override;
    void Unsubscribe(int cookie) override;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace lyr::server::shm
