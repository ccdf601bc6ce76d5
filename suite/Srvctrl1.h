#pragma once
// The programs' wrapper of one data server connection: the server control's operations by
// their names, numeric results instead of exceptions. Without a connection every operation
// answers as a missing server would: Connect is negative, counts are 0, the channel state is
// -1 and texts are empty.
//
// Every operation may be called from any thread without a lock (the connection synchronises
// itself); the wrapper itself is not changed after construction.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/server/DataServer.h"

namespace lyr::suite {

class CSrvctrl1 {
public:
    CSrvctrl1() = default;
    explicit CSrvctrl1(std::unique_ptr<server::DataServer> connection) : m_server(std::move(connection)) {}

    bool HasServer() const { return m_server != nullptr; }
    server::DataServer* Server() const { return m_server.get(); }

    [[nodiscard]] int32_t Connect();
    int32_t Disconnect();
    float GetChannelRate(int32_t channel);
    int32_t GetBufferLength();
    int32_t GetChannelCount();
    std::u16string GetChannelName(int32_t channel);
    std::u16string GetChannelUnits(int32_t channel);
    float GetChannelMaxLevel(int32_t channel);
    float GetChannelMinLevel(int32_t channel);
    float GetChannelReference(int32_t channel);
    float GetChannelLevel(int32_t channel);
    int32_t GetChannelMode(int32_t channel);
    int32_t GetChannelDeviceType(int32_t channel);
    int32_t GetChannelDeviceNumber(int32_t channel);
    int32_t GetChannelState(int32_t channel);
    double GetChannelTime(int32_t channel);
    int32_t ReadChannelBlock(int32_t channel, int32_t reserved, double time, int32_t count, float* buffer);
    int32_t WriteOutputBlock(int32_t output, double time, int32_t count, const float* buffer);
    int32_t DeleteOutputChannels();
    [[nodiscard]] int32_t CreateOutputChannels(int32_t n);
    float GetChannelFactor(int32_t channel);
    int32_t SetOutputChannelParams(int32_t output, const std::u16string& name, const std::u16string& units, float rate,
                                   float maxLevel, float minLevel, float reference);
    int32_t GetChannelId(int32_t channel, int32_t* id);
    int32_t GetOutputChannelId(int32_t output, int32_t* id);

    // Event handlers run on the thread that caused the event, with no server lock held.
    int Subscribe(server::ServerEventHandler handler);
    void Unsubscribe(int cookie);

private:
    std::unique_ptr<server::DataServer> m_server;
};

}  // namespace lyr::suite
