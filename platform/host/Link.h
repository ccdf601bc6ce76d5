#pragma once
// One connection of the host link: a Unix-domain stream socket carrying frames (HostProtocol.h)
// in both directions. Either side may post a message, send one and wait for its result, or
// answer the other's; a reader thread per link receives frames and hands each message to the
// link's handler through its dispatcher, with no lock of the link held.
//
// Rules a link enforces:
// - the peer runs as the same user (SO_PEERCRED), checked before a single byte is read;
// - the first frame from the connecting side is Hello with its endpoint name (possibly empty);
// - every frame passes DecodeHeader and the per-kind payload rules (ValidatePayload); the
//   first that does not closes this link, and only this link;
// - writes and synchronous waits end at their deadline: a hung peer costs the caller the
//   timeout, never more; a vanished peer fails the call at once.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Result.h"
#include "platform/host/Executor.h"
#include "platform/host/HostProtocol.h"

namespace lyr::host {

inline constexpr std::chrono::milliseconds kDefaultSendTimeout{3000};

struct Message {
    MessageType type = MessageType::Activate;
    int64_t wParam = 0;
    int64_t lParam = 0;
    std::vector<uint8_t> payload;
};

class Link;

// A message as the receiving program sees it.
struct Incoming {
    Message message;
    std::string from;          // the sender's endpoint name from its Hello; empty when anonymous
    pid_t peerPid = 0;         // from SO_PEERCRED
    std::weak_ptr<Link> link;  // the connection it came on, to post back over it
    bool wantsReply = false;   // the sender waits for the handler's result
};

// Runs on the dispatcher's thread. The result goes back to a sender that waits for it.
using Handler = std::function<int64_t(const Incoming&)>;

struct LinkCallbacks {
    Handler onMessage;  // may be empty: messages are answered with 0
    // Through the dispatcher, once, when the link ends; the peer's endpoint name (may be empty).
    std::function<void(const std::string& peer)> onClosed;
    Dispatcher dispatch;  // empty: DefaultExecutor()
    // An accepted connection whose Hello has not come in full within this time is closed.
    std::chrono::milliseconds helloTimeout{kDefaultSendTimeout};
};

// A process-wide executor for links and endpoints that name none; it lives as long as the process.
SerialExecutor& DefaultExecutor();

// Per-kind payload rules; a frame that fails them is malformed.
Status ValidatePayload(MessageType type, uint32_t flags, const std::vector<uint8_t>& payload);

class Link : public std::enable_shared_from_this<Link> {
public:
    // Connects to the socket at `socketPath` and sends Hello with `ownName`.
    static Result<std::shared_ptr<Link>> Connect(const std::string& socketPath, const std::string& ownName,
                                                 LinkCallbacks callbacks,
                                                 std::chrono::milliseconds timeout = kDefaultSendTimeout);
    // Takes an accepted socket; the peer's credentials are checked here (Refused when another
    // user). The link then waits for the peer's Hello.
    static Result<std::shared_ptr<Link>> Accept(int fd, LinkCallbacks callbacks);

    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Sends and waits for the peer handler's result, at most `timeout`.
    Result<int64_t> Send(const Message& message, std::chrono::milliseconds timeout = kDefaultSendTimeout);
    // Sends without waiting for a result; the write itself is bounded by `timeout`.
    Status Post(const Message& message, std::chrono::milliseconds timeout = kDefaultSendTimeout);

    // Ends the link: pending sends fail with Closed and the reader thread is joined. The reader
    // keeps the link alive until then, so an owner calls Close before letting go of it. Safe from
    // any thread, the link's handlers included.
    void Close();
    bool IsOpen() const { return m_open.load(std::memory_order_acquire); }

    // The peer's endpoint name, known once its Hello arrived (accepted links) or from the start.
    std::string PeerName() const;
    pid_t PeerPid() const { return m_peerPid; }

private:
    struct Pending {
        bool done = false;
        bool failed = false;
        int64_t result = 0;
    };

    Link(int fd, pid_t peerPid, LinkCallbacks callbacks, bool accepted);
    void Start(std::shared_ptr<Link> self);
    void ReadLoop();
    // Without a deadline it waits as long as the link is open.
    bool ReadExact(uint8_t* data, std::size_t size, std::optional<std::chrono::steady_clock::time_point> deadline);
    Status WriteFrame(const FrameHeader& header, const std::vector<uint8_t>& payload,
                      std::chrono::steady_clock::time_point deadline);
    void Deliver(Incoming incoming, uint32_t sequence);
    void Shut();
    void Dispatch(Task task);

    const int m_fd;
    const pid_t m_peerPid;
    const bool m_accepted;
    LinkCallbacks m_callbacks;

    std::atomic<bool> m_open{true};
    std::atomic<bool> m_closedNotified{false};
    std::atomic<uint32_t> m_nextSequence{1};

    mutable std::mutex m_stateMutex;
    std::string m_peerName;                 // guarded by m_stateMutex
    std::map<uint32_t, Pending> m_pending;  // guarded by m_stateMutex; entries owned by the waiting sender
    std::condition_variable m_replied;      // signalled when a pending entry is done

    std::mutex m_writeMutex;  // one frame at a time on the socket; held only while writing

    std::mutex m_joinMutex;  // serialises Close's join
    std::thread m_reader;    // holds a strong reference to the link while it runs
};

}  // namespace lyr::host
