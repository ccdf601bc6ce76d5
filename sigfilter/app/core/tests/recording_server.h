#pragma once
// A data server connection that forwards every call and records what the filter program does
// with it: the times it reads, a hook on every write; it can hide the outputs' ids.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/server/DataServer.h"

namespace lyr::sigfilter::app::testing {

// Forwards to a connection and records the times of reads; can hide the outputs' ids.
class RecordingServer : public server::DataServer {
public:
    explicit RecordingServer(std::unique_ptr<server::DataServer> inner) : m(std::move(inner)) {}
    std::mutex mutex;
    std::vector<std::pair<int, double>> reads;  // guarded by mutex
    std::atomic<bool> hideOutputIds{false};
    std::function<void(int output, double time)> onWrite;  // set before the connection is used

    int32_t Connect() override { return m->Connect(); }
    int32_t Disconnect() override { return m->Disconnect(); }
    float GetChannelRate(int32_t c) override { return m->GetChannelRate(c); }
    int32_t GetBufferLength() override { return m->GetBufferLength(); }
    int32_t GetChannelCount() override { return m->GetChannelCount(); }
    std::u16string GetChannelName(int32_t c) override { return m->GetChannelName(c); }
    std::u16string GetChannelUnits(int32_t c) override { return m->GetChannelUnits(c); }
    float GetChannelMaxLevel(int32_t c) override { return m->GetChannelMaxLevel(c); }
    float GetChannelMinLevel(int32_t c) override { return m->GetChannelMinLevel(c); }
    float GetChannelReference(int32_t c) override { return m->GetChannelReference(c); }
    float GetChannelLevel(int32_t c) override { return m->GetChannelLevel(c); }
    int32_t GetChannelMode(int32_t c) override { return m->GetChannelMode(c); }
    int32_t GetChannelDeviceType(int32_t c) override { return m->GetChannelDeviceType(c); }
    int32_t GetChannelDeviceNumber(int32_t c) override { return m->GetChannelDeviceNumber(c); }
    int32_t GetChannelState(int32_t c) override { return m->GetChannelState(c); }
    double GetChannelTime(int32_t c) override { return m->GetChannelTime(c); }
    int32_t ReadChannelBlock(int32_t c, int32_t r, double t, int32_t n, float* b) override {
        {
            std::lock_guard lock(mutex);
            reads.emplace_back(c, t);
        }
        return m->ReadChannelBlock(c, r, t, n, b);
    }
    int32_t WriteOutputBlock(int32_t o, double t, int32_t n, const float* b) override {
        const int32_t r = m->WriteOutputBlock(o, t, n, b);
        if (onWrite) onWrite(o, t);
        return r;
    }
    int32_t DeleteOutputChannels() override { return m->DeleteOutputChannels(); }
    int32_t CreateOutputChannels(int32_t n) override { return m->CreateOutputChannels(n); }
    float GetChannelFactor(int32_t c) override { return m->GetChannelFactor(c); }
    int32_t SetOutputChannelParams(int32_t o, const std::u16string& name, const std::u16string& u, float r, float mx,
                                   float mn, float ref) override {
        return m->SetOutputChannelParams(o, name, u, r, mx, mn, ref);
    }
    int32_t GetChannelId(int32_t c, int32_t* id) override { return m->GetChannelId(c, id); }
    int32_t GetOutputChannelId(int32_t o, int32_t* id) override {
        if (hideOutputIds) {
            *id = 0;
            return 0;
        }
        return m->GetOutputChannelId(o, id);
    }
    int Subscribe(server::ServerEventHandler h) override { return m->Subscribe(std::move(h)); }
    void Unsubscribe(int c) override { m->Unsubscribe(c); }

private:
    std::unique_ptr<server::DataServer> m;
};

}  // namespace lyr::sigfilter::app::testing
