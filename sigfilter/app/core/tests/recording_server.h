#pragma once
// A data server connection that forwards every call and records what the filter program does
// with it: the times it reads, a hook on every write; it can hide the outputs' ids.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/server/ForwardingServer.h"

namespace lyr::sigfilter::app::testing {

// Forwards to a connection and records the times of reads; can hide the outputs' ids.
class RecordingServer final : public server::ForwardingServer {
public:
    using ForwardingServer::ForwardingServer;
    std::mutex mutex;
    std::vector<std::pair<int, double>> reads;  // guarded by mutex
    std::atomic<bool> hideOutputIds{false};
    std::function<void(int output, double time)> onWrite;  // set before the connection is used

    int32_t ReadChannelBlock(int32_t c, int32_t r, double t, int32_t n, float* b) override {
        {
            std::lock_guard lock(mutex);
            reads.emplace_back(c, t);
        }
        return ForwardingServer::ReadChannelBlock(c, r, t, n, b);
    }
    int32_t WriteOutputBlock(int32_t o, double t, int32_t n, const float* b) override {
        const int32_t r = ForwardingServer::WriteOutputBlock(o, t, n, b);
        if (onWrite) onWrite(o, t);
        return r;
    }
    int32_t GetOutputChannelId(int32_t o, int32_t* id) override {
        if (hideOutputIds) {
            *id = 0;
            return 0;
        }
        return ForwardingServer::GetOutputChannelId(o, id);
    }
};

}  // namespace lyr::sigfilter::app::testing
