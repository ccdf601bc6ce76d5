/*
 * Carries framed messages over a Unix-domain socket, with one reader thread per link and writes
 * made on the calling thread. Connect and Accept check the peer's user, build the link and start
 * the reader; Connect then writes the Hello that an accepting reader demands first. The reader
 * validates each frame, matches a Reply to its waiting Send through m_pending, and passes other
 * messages to the dispatcher, where the handler runs and its result is written back. Shut ends the
 * traffic and fails waiting sends, but a link's descriptor stays open until the destructor, so no
 * thread still using it meets a reused number.
 */
#include "platform/host/Link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/host/SysError.h"

namespace lyr::host {

namespace {

using Clock = std::chrono::steady_clock;

// An empty payload is refused by the length test before the pointer, which may then be null, is
// read.
bool IsNamePayload(const std::vector<uint8_t>& p) {
    return IsValidEndpointName(reinterpret_cast<const char*>(p.data()), p.size());
}

std::string LastError() { return ErrnoText(errno); }

// Rounds down to whole milliseconds, so 0.9 ms left gives 0, which the callers take as expired. A
// negative result would make poll wait for ever.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Adds to the flags already set. ReadExact relies on EAGAIN to reach the poll that keeps its
// deadline; on a blocking socket recv would wait without one.
bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The kernel supplies these values, so nothing the peer writes into the stream can change them.
Result<ucred> PeerCredentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return Error(ErrorCode::Io, "cannot read the peer's credentials: " + LastError());
    if (cred.uid != ::geteuid())
        return Error(ErrorCode::Refused, "peer runs as uid " + std::to_string(cred.uid) + ", not as this user");
    return cred;
}

// A path run/app.12.sock gives app.12. Without a slash the whole string is used, because npos + 1
// wraps to 0, and a base name that is nothing but the suffix is kept whole.
std::string NameFromSocketPath(const std::string& path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    constexpr std::string_view suffix = ".sock";
    if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
        base.resize(base.size() - suffix.size());
    return base;
}

}  // namespace

SerialExecutor& DefaultExecutor() {
    // Never destroyed: links of any lifetime may still post to it while the process exits.
    static SerialExecutor* executor = new SerialExecutor;
    return *executor;
}

// The reader calls this after DecodeHeader has limited the length. The switch has no default and
// ok starts true, so a new message kind is accepted with any payload until it gets a case here.
Status ValidatePayload(MessageType type, uint32_t flags, const std::vector<uint8_t>& payload) {
    const bool wantsReply = (flags & static_cast<uint32_t>(FrameFlag::WantsReply)) != 0;
    bool ok = true;
    switch (type) {
        // Hello and Reply may not ask for an answer: the reader consumes both itself and hands
        // neither to a handler.
        case MessageType::Hello: ok = !wantsReply && (payload.empty() || IsNamePayload(payload)); break;
        case MessageType::Reply: ok = !wantsReply && payload.empty(); break;
        case MessageType::SetHost:
        case MessageType::ClosingNotice:
        case MessageType::UnitAttach:
        case MessageType::UnitDetach: ok = IsNamePayload(payload); break;
        case MessageType::UnitCommand:
            // The size test comes first so that the subtractions cannot wrap. With the text at
            // offset 8, a payload of 8 bytes is an empty text, 12 bytes hold two units, and 11 are
            // refused for the half unit.
            ok = payload.size() >= UnitCommandLayout::text && (payload.size() - UnitCommandLayout::text) % 2 == 0 &&
                 (payload.size() - UnitCommandLayout::text) / 2 <= kMaxCommandText;
            break;
        case MessageType::UnitReply: ok = payload.empty() || payload.size() == kUnitReplyValueSize; break;
        case MessageType::CopyData: break;
        case MessageType::Close:
        case MessageType::SendConfig:
        case MessageType::LevelTick:
        case MessageType::RefreshNames:
        case MessageType::Activate: ok = payload.empty(); break;
    }
    if (!ok) {
        char kind[16];
        std::snprintf(kind, sizeof kind, "0x%04X", static_cast<unsigned>(type));
        return Error(ErrorCode::Format,
                     "payload of " + std::to_string(payload.size()) + " bytes breaks the rules of message " + kind);
    }
    return {};
}

// The reader is not started here: it needs a shared_ptr to the link, which exists only once
// construction is over.
Link::Link(int fd, pid_t peerPid, LinkCallbacks callbacks, bool accepted)
    : m_fd(fd), m_peerPid(peerPid), m_accepted(accepted), m_callbacks(std::move(callbacks)) {
    if (!m_callbacks.dispatch) m_callbacks.dispatch = DefaultExecutor().AsDispatcher();
}

Result<std::shared_ptr<Link>> Link::Connect(const std::string& socketPath, const std::string& ownName,
                                            LinkCallbacks callbacks, std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, since the copy below includes the terminating zero.
    if (socketPath.size() >= sizeof addr.sun_path)
        return Error(ErrorCode::InvalidArgument, "socket path '" + socketPath + "' is too long");
    if (!ownName.empty() && !IsValidEndpointName(ownName.data(), ownName.size()))
        return Error(ErrorCode::InvalidArgument, "endpoint name '" + ownName + "' is not valid");
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error(ErrorCode::Io, "cannot create a socket: " + LastError());
    // One deadline covers the connect retries and the writing of Hello together.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        // Saved at once, because the calls that follow, close among them, may change errno.
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN && Clock::now() < deadline) {  // the listener's backlog is full
            ::usleep(2000);
            continue;
        }
        ::close(fd);
        // A missing socket file and a file that nobody listens on any more mean the same to the
        // caller.
        if (e == ENOENT || e == ECONNREFUSED)
            return Error(ErrorCode::NotFound, "no program listens at '" + socketPath + "'");
        if (e == EAGAIN) return Error(ErrorCode::Timeout, "'" + socketPath + "' accepts no connection");
        return Error(ErrorCode::Io, "cannot connect to '" + socketPath + "': " + ErrnoText(e));
    }
    Result<ucred> cred = PeerCredentials(fd);
    if (!cred) {
        ::close(fd);
        return cred.error();
    }
    std::shared_ptr<Link> link(new Link(fd, cred->pid, std::move(callbacks), false));
    // Set before Start, so no lock is needed: the reader that shares this field is not running
    // yet.
    link->m_peerName = NameFromSocketPath(socketPath);
    link->Start(link);
    FrameHeader hello;
    hello.type = MessageType::Hello;
    hello.payloadLength = static_cast<uint32_t>(ownName.size());
    if (Status s = link->WriteFrame(hello, std::vector<uint8_t>(ownName.begin(), ownName.end()), deadline); !s) {
        // Letting go of the pointer would not be enough, since the reader holds its own reference
        // and would keep the link alive while the connection lasts.
        link->Close();
        return s.error();
    }
    return link;
}

// Takes over `fd` from the call on: a failure closes it here, otherwise the link's destructor
// does. The name stays empty until the reader has seen Hello.
Result<std::shared_ptr<Link>> Link::Accept(int fd, LinkCallbacks callbacks) {
    Result<ucred> cred = PeerCredentials(fd);
    if (!cred || !SetNonBlocking(fd)) {
        ::close(fd);
        if (!cred) return cred.error();
        return Error(ErrorCode::Io, "cannot prepare an accepted socket: " + LastError());
    }
    std::shared_ptr<Link> link(new Link(fd, cred->pid, std::move(callbacks), true));
    link->Start(link);
    return link;
}

Link::~Link() {
    Shut();
    // A thread that has finished but was not joined still counts as joinable, and destroying such
    // a std::thread would terminate the process.
    if (m_reader.joinable()) {
        if (m_reader.get_id() == std::this_thread::get_id())
            m_reader.detach();  // the reader let go of the last reference and ends right after
        else
            m_reader.join();
    }
    ::close(m_fd);
}

void Link::Start(std::shared_ptr<Link> self) {
    // The caller's reference keeps the link alive until m_reader is assigned, even if the loop
    // ends at once.
    m_reader = std::thread([this, self = std::move(self)]() mutable {
        ReadLoop();
        self.reset();  // nothing of the link is touched after this
    });
}

std::string Link::PeerName() const {
    std::lock_guard lock(m_stateMutex);
    return m_peerName;
}

void Link::Dispatch(Task task) { m_callbacks.dispatch(std::move(task)); }

// Fills the whole buffer or returns false, with end of stream, error and timeout treated alike.
// Bytes taken before a failure are lost, so the caller has to end the link. A size of 0, as for an
// empty payload, succeeds without touching the socket.
bool Link::ReadExact(uint8_t* data, std::size_t size, std::optional<Clock::time_point> deadline) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(m_fd, data + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        pollfd p{m_fd, POLLIN, 0};
        // -1 lets poll wait without limit. Shut still ends that wait, because a socket that was
        // shut down becomes readable and recv then returns 0.
        const int wait = deadline ? RemainingMs(*deadline) : -1;
        if (wait == 0) return false;
        if (::poll(&p, 1, wait) < 0 && errno != EINTR) return false;
    }
    return true;
}

void Link::ReadLoop() {
    bool helloSeen = !m_accepted;  // only the connecting side introduces itself
    // A connection that does not introduce itself in time holds no thread for ever.
    const auto helloDeadline = Clock::now() + m_callbacks.helloTimeout;
    while (IsOpen()) {
        // The point in time is fixed before the loop and serves both header and payload, so a peer
        // that trickles its Hello byte by byte gains no extra time.
        const std::optional<Clock::time_point> deadline =
            helloSeen ? std::nullopt : std::optional<Clock::time_point>(helloDeadline);
        HeaderBytes bytes;
        if (!ReadExact(bytes.data(), bytes.size(), deadline)) break;
        FrameHeader h;
        if (DecodeHeader(bytes, &h) != HeaderFault::None) break;
        // DecodeHeader has already capped the length at kMaxPayload, 140608 + 16384 = 156992
        // bytes, so a peer cannot demand a larger allocation.
        std::vector<uint8_t> payload(h.payloadLength);
        if (!ReadExact(payload.data(), payload.size(), deadline)) break;
        if (!ValidatePayload(h.type, h.flags, payload)) break;

        if (h.type == MessageType::Hello) {
            // Ends the link on a second Hello, and on one from the accepting side, as helloSeen
            // starts true for a link made by Connect.
            if (helloSeen) break;
            helloSeen = true;
            std::lock_guard lock(m_stateMutex);
            m_peerName.assign(payload.begin(), payload.end());
            continue;
        }
        if (!helloSeen) break;
        if (h.type == MessageType::Reply) {
            {
                // Send tests its entry under this same mutex, so the result cannot slip in between
                // its test and its wait.
                std::lock_guard lock(m_stateMutex);
                auto it = m_pending.find(h.sequence);
                if (it != m_pending.end()) {  // a late reply to a send that timed out finds nothing
                    it->second.done = true;
                    it->second.result = h.lParam;
                }
            }
            m_replied.notify_all();
            continue;
        }
        Incoming in;
        in.message.type = h.type;
        in.message.wParam = h.wParam;
        in.message.lParam = h.lParam;
        in.message.payload = std::move(payload);
        in.from = PeerName();
        in.peerPid = m_peerPid;
        // Weak, so a handler that stores the message does not keep the link alive by it.
        in.link = weak_from_this();
        in.wantsReply = (h.flags & static_cast<uint32_t>(FrameFlag::WantsReply)) != 0;
        Deliver(std::move(in), h.sequence);
    }
    Shut();
    // The task carries copies of the callback and the name instead of the link, which may
    // therefore be gone when it runs.
    if (!m_closedNotified.exchange(true) && m_callbacks.onClosed)
        Dispatch([onClosed = m_callbacks.onClosed, peer = PeerName()] { onClosed(peer); });
}

void Link::Deliver(Incoming incoming, uint32_t sequence) {
    // The strong reference keeps the link valid while the message is queued, even after the reader
    // has ended. The reply goes out on the thread that ran the handler and repeats the request's
    // sequence.
    Dispatch([self = shared_from_this(), in = std::move(incoming), sequence] {
        const int64_t result = self->m_callbacks.onMessage ? self->m_callbacks.onMessage(in) : 0;
        if (!in.wantsReply) return;
        FrameHeader reply;
        reply.type = MessageType::Reply;
        reply.sequence = sequence;
        reply.lParam = result;
        // A reply that cannot be written means the sender has gone or hung; its own send fails
        // by Closed or Timeout, which is where the failure is reported.
        (void)self->WriteFrame(reply, {}, Clock::now() + kDefaultSendTimeout);
    });
}

Status Link::WriteFrame(const FrameHeader& header, const std::vector<uint8_t>& payload, Clock::time_point deadline) {
    if (payload.size() > kMaxPayload)
        return Error(ErrorCode::InvalidArgument,
                     "payload of " + std::to_string(payload.size()) + " bytes exceeds " + std::to_string(kMaxPayload));
    FrameHeader h = header;
    // The length comes from the payload itself, so whatever the caller put in the header is
    // overwritten.
    h.payloadLength = static_cast<uint32_t>(payload.size());
    const HeaderBytes head = EncodeHeader(h);

    // Held until the frame is complete, waits for room included, or frames from two threads would
    // mix in the stream.
    std::lock_guard lock(m_writeMutex);
    if (!IsOpen()) return Error(ErrorCode::Closed, "the link is closed");
    const std::size_t total = head.size() + payload.size();
    std::size_t sent = 0;
    while (sent < total) {
        iovec iov[2];
        int count = 0;
        // A partial write resumes where it stopped. With a 40-byte header and 100 bytes of
        // payload, sent = 30 leaves 10 header bytes plus the payload, while sent = 60 goes on at
        // payload byte 20.
        if (sent < head.size()) {
            iov[count++] = {const_cast<uint8_t*>(head.data()) + sent, head.size() - sent};
            if (!payload.empty()) iov[count++] = {const_cast<uint8_t*>(payload.data()), payload.size()};
        } else {
            iov[count++] = {const_cast<uint8_t*>(payload.data()) + (sent - head.size()), total - sent};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a write to a vanished peer into an error; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const int wait = RemainingMs(deadline);
            pollfd p{m_fd, POLLOUT, 0};
            // A signal that interrupts the wait for room ends nothing: the deadline still does.
            if (wait > 0 && (::poll(&p, 1, wait) >= 0 || errno == EINTR)) continue;
            // The peer stopped reading. A frame cut in the middle would poison the stream, so
            // the link ends; an untouched stream stays usable.
            if (sent > 0) Shut();
            return Error(ErrorCode::Timeout, "the peer takes no data");
        }
        Shut();
        return Error(ErrorCode::Closed, "the peer has gone");
    }
    return {};
}

Status Link::Post(const Message& message, std::chrono::milliseconds timeout) {
    FrameHeader h;
    h.type = message.type;
    // Drawn from the same counter as Send's, so a posted frame never shares a number with a
    // neighbouring request, though no entry waits for it.
    h.sequence = m_nextSequence.fetch_add(1);
    h.wParam = message.wParam;
    h.lParam = message.lParam;
    return WriteFrame(h, message.payload, Clock::now() + timeout);
}

Result<int64_t> Link::Send(const Message& message, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    uint32_t sequence = m_nextSequence.fetch_add(1);
    {
        // The entry must exist before the frame is written, as the reply can arrive before
        // WriteFrame returns. Checking IsOpen under the lock closes a gap: Shut clears m_open
        // before taking this mutex, so either the check sees a closed link or Shut finds the entry
        // and marks it failed.
        std::lock_guard lock(m_stateMutex);
        if (!IsOpen()) return Error(ErrorCode::Closed, "the link is closed");
        m_pending[sequence] = Pending{};
    }
    FrameHeader h;
    h.type = message.type;
    h.flags = static_cast<uint32_t>(FrameFlag::WantsReply);
    h.sequence = sequence;
    h.wParam = message.wParam;
    h.lParam = message.lParam;
    // Called without m_stateMutex, because WriteFrame may call Shut, which locks it.
    if (Status s = WriteFrame(h, message.payload, deadline); !s) {
        std::lock_guard lock(m_stateMutex);
        m_pending.erase(sequence);
        return s.error();
    }

    SerialExecutor* own = SerialExecutor::Current();
    std::unique_lock lock(m_stateMutex);
    auto finished = [&] {
        const Pending& p = m_pending[sequence];
        return p.done || p.failed;
    };
    while (!finished() && Clock::now() < deadline) {
        if (own) {
            // Answer what others send this thread meanwhile, so a peer that sends back to us
            // while handling our message does not wait for our timeout.
            lock.unlock();
            // RunOne waits on the executor's queue and not on m_replied, so it gets slices of 1
            // ms, after which the reply is looked for again. The lock is released because the
            // reader needs it to store the reply and the task may use this link.
            own->RunOne(std::min(deadline, Clock::now() + std::chrono::milliseconds(1)));
            lock.lock();
        } else {
            m_replied.wait_until(lock, deadline);
        }
    }
    // Copied and erased under one lock, so a later reply finds no entry. Testing done before
    // failed still returns a result that came in just before the link ended.
    const Pending p = m_pending[sequence];
    m_pending.erase(sequence);
    if (p.done) return p.result;
    if (p.failed) return Error(ErrorCode::Closed, "the peer closed the link before answering");
    return Error(ErrorCode::Timeout,
                 "no answer within " + std::to_string(timeout.count()) + " ms from '" + m_peerName + "'");
}

// May be called repeatedly and from any thread, the reader included, since it joins nothing.
// WriteFrame calls it while holding m_writeMutex, so m_writeMutex must never be taken with
// m_stateMutex held.
void Link::Shut() {
    if (m_open.exchange(false, std::memory_order_acq_rel)) ::shutdown(m_fd, SHUT_RDWR);
    {
        std::lock_guard lock(m_stateMutex);
        for (auto& [seq, p] : m_pending)
            if (!p.done) p.failed = true;
    }
    m_replied.notify_all();
}

void Link::Close() {
    Shut();
    std::lock_guard lock(m_joinMutex);
    // A thread cannot join itself, so a call on the reader only shuts the link. Of two threads
    // closing at once, the second waits for the mutex and then finds nothing left to join.
    if (m_reader.joinable() && m_reader.get_id() != std::this_thread::get_id()) m_reader.join();
}

}  // namespace lyr::host
