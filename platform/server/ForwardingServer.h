/*
 * Implements each DataServer operation as the same call on one owned inner connection, handing
 * arguments and results through unchanged. It holds no state but that connection, so locking,
 * event delivery and error values are the inner one's. Calls go to the inner object and not back
 * through the wrapper: overriding GetChannelTime, for example, leaves what ReadChannelBlock does
 * untouched.
 */
#pragma once
// A connection that passes every call on to another one: a base for wrappers (tests and
// benchmarks) that watch or change a few calls and leave the rest as they are.

#include <memory>
#include <utility>

#include "platform/server/DataServer.h"

namespace lyr::server {

class ForwardingServer : public DataServer {
public:
    // Takes ownership of `inner`, which must not be null: no method tests the pointer before using
    // it.
    explicit ForwardingServer(std::unique_ptr<DataServer> inner) : m_inner(std::move(inner)) {}

    int32_t Connect() override { return m_inner->Connect(); }
    int32_t Disconnect() override { return m_inner->Disconnect(); }
    float GetChannelRate(int32_t c) override { return m_inner->GetChannelRate(c); }
    int32_t GetBufferLength() override { return m_inner->GetBufferLength(); }
    int32_t GetChannelCount() override { return m_inner->GetChannelCount(); }
    std::u16string GetChannelName(int32_t c) override { return m_inner->GetChannelName(c); }
    std::u16string GetChannelUnits(int32_t c) override { return m_inner->GetChannelUnits(c); }
    float GetChannelMaxLevel(int32_t c) override { return m_inner->GetChannelMaxLevel(c); }
    float GetChannelMinLevel(int32_t c) override { return m_inner->GetChannelMinLevel(c); }
    float GetChannelReference(int32_t c) override { return m_inner->GetChannelReference(c); }
    float GetChannelLevel(int32_t c) override { return m_inner->GetChannelLevel(c); }
    int32_t GetChannelMode(int32_t c) override { return m_inner->GetChannelMode(c); }
    int32_t GetChannelDeviceType(int32_t c) override { return m_inner->GetChannelDeviceType(c); }
    int32_t GetChannelDeviceNumber(int32_t c) override { return m_inner->GetChannelDeviceNumber(c); }
    int32_t GetChannelState(int32_t c) override { return m_inner->GetChannelState(c); }
    double GetChannelTime(int32_t c) override { return m_inner->GetChannelTime(c); }
    // A short read is passed on as it is: when n is 500 and the inner connection delivers 300, the
    // caller gets 300.
    int32_t ReadChannelBlock(int32_t c, int32_t reserved, double t, int32_t n, float* b) override {
        return m_inner->ReadChannelBlock(c, reserved, t, n, b);
    }
    int32_t WriteOutputBlock(int32_t o, double t, int32_t n, const float* b) override {
        return m_inner->WriteOutputBlock(o, t, n, b);
    }
    int32_t DeleteOutputChannels() override { return m_inner->DeleteOutputChannels(); }
    int32_t CreateOutputChannels(int32_t n) override { return m_inner->CreateOutputChannels(n); }
    float GetChannelFactor(int32_t c) override { return m_inner->GetChannelFactor(c); }
    int32_t SetOutputChannelParams(int32_t o, const std::u16string& name, const std::u16string& units, float rate,
                                   float maxLevel, float minLevel, float reference) override {
        // maxLevel goes before minLevel here, as in DataServer; all four trailing arguments are
        // floats, so a swapped pair would still compile.
        return m_inner->SetOutputChannelParams(o, name, units, rate, maxLevel, minLevel, reference);
    }
    int32_t GetChannelId(int32_t c, int32_t* id) override { return m_inner->GetChannelId(c, id); }
    int32_t GetOutputChannelId(int32_t o, int32_t* id) override { return m_inner->GetOutputChannelId(o, id); }
    // The handler itself moves into the inner connection, so events reach it without passing
    // through this class; a wrapper that wants to see them has to override Subscribe and wrap the
    // handler. The cookie is the inner connection's own and goes back to it in Unsubscribe.
    int Subscribe(ServerEventHandler h) override { return m_inner->Subscribe(std::move(h)); }
    void Unsubscribe(int cookie) override { m_inner->Unsubscribe(cookie); }

private:
    std::unique_ptr<DataServer> m_inner;
};

}  // namespace lyr::server
