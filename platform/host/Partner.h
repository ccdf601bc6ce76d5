#pragma once
// A program's partner window (the host or peer program named by SetHost), kept so that a
// partner that has gone is forgotten rather than tried again and again: a ClosingNotice from
// it, its connection ending (EndpointOptions::peerGone) or a send that finds nobody clears it.
// All operations may be called from any thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.h"
#include "platform/host/Endpoint.h"

namespace lyr::host {

class Partner {
public:
    // From a SetHost message; false (and nothing changed) when it names no endpoint.
    bool Take(const Message& setHost);
    // A ClosingNotice, or peerGone: forgets the partner if it is the one named.
    void Forget(const std::string& name);
    void Clear();
    std::optional<std::string> Name() const;

    // Sends `image` to the partner by CopyData (identifier 1, as the configuration images
    // travel) and returns the partner's answer. NotFound without a partner; a partner that has
    // gone is forgotten on the way.
    Result<int64_t> SendImage(Endpoint& from, std::vector<uint8_t> image,
                              std::chrono::milliseconds timeout = kDefaultSendTimeout);
    // Posts the closing notice (WM_USER+101) to the partner, if any.
    Status NotifyClosing(Endpoint& from, std::chrono::milliseconds timeout = kDefaultSendTimeout);

private:
    mutable std::mutex m_mutex;
    std::string m_name;  // guarded by m_mutex; empty without a partner
};

}  // namespace lyr::host
