#pragma once
// The host side of the unit control and of the image exchange: an endpoint that accepts one
// program's attachment, sends it unit commands, collects its replies and exchanges its
// configuration image. lyrhost is built on it; a test of a program's hosted mode uses it in
// process (put Name() into LYR_UNIT_HOST before the program attaches).
//
// Events are reported through the sink on the host endpoint's own thread, in arrival order.
// The other operations may be called from any thread; every wait ends at its timeout.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.h"
#include "platform/host/Endpoint.h"
#include "platform/host/UnitMessages.h"

namespace lyr::host {

struct HostEvent {
    enum class Kind { Attached, Detached, Closing, Reply, KeepAlive };
    Kind kind = Kind::Attached;
    std::string name;  // Attached, Detached, Closing: the program's endpoint name
    UnitReply reply;   // Reply, KeepAlive
};

class UnitHost {
public:
    using EventSink = std::function<void(const HostEvent&)>;
    // Asked now and then while waiting; false ends the wait (the program has ended).
    using StillRunning = std::function<bool()>;

    static Result<std::unique_ptr<UnitHost>> Open(EventSink sink = {}, std::string program = "lyrhost");
    ~UnitHost();
    UnitHost(const UnitHost&) = delete;
    UnitHost& operator=(const UnitHost&) = delete;

    const std::string& Name() const { return m_endpoint->Name(); }
    Endpoint& Own() { return *m_endpoint; }

    Status WaitAttached(std::chrono::milliseconds timeout, const StillRunning& running = {});
    // The attached program's endpoint name; empty before the attachment.
    std::string Program() const;

    Status Command(const UnitCommand& command, std::chrono::milliseconds timeout = kDefaultSendTimeout);
    // The oldest reply not taken yet (keep-alives are not replies).
    Result<UnitReply> WaitReply(std::chrono::milliseconds timeout, const StillRunning& running = {});
    long KeepAlives() const;

    // SetHost (naming this endpoint), then SendConfig with `tag`; the image the program sends
    // back by CopyData.
    Result<std::vector<uint8_t>> GetConfig(const std::string& target, int64_t tag,
                                           std::chrono::milliseconds timeout = kDefaultSendTimeout);
    // CopyData (identifier 1) with `image`; the program's answer.
    Result<int64_t> PutConfig(const std::string& target, std::vector<uint8_t> image,
                              std::chrono::milliseconds timeout = kDefaultSendTimeout);
    // Posts Close to the attached program.
    Status RequestClose(std::chrono::milliseconds timeout = kDefaultSendTimeout);

private:
    UnitHost() = default;
    int64_t OnMessage(const Incoming& in);
    // Replies and the detachment count only over the connection the program attached on: the
    // sender's name in its Hello is its own claim, and any program of the user may connect.
    bool FromProgramLocked(const Incoming& in) const;
    bool ProgramGoneLocked() const;
    // Waits until `ready` holds (under m_mutex), the deadline passes or `running` says no.
    template <class Ready>
    Status WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, const StillRunning& running,
                     Ready ready, const std::string& what);

    EventSink m_sink;
    std::unique_ptr<Endpoint> m_endpoint;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_program;                        // guarded by m_mutex
    std::weak_ptr<Link> m_unitLink;               // guarded by m_mutex
    bool m_detached = false;                      // guarded by m_mutex
    std::deque<UnitReply> m_replies;              // guarded by m_mutex
    long m_keepAlives = 0;                        // guarded by m_mutex
    std::optional<std::vector<uint8_t>> m_image;  // guarded by m_mutex
};

}  // namespace lyr::host
