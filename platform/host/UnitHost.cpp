/*
 * Runs one endpoint whose handler turns incoming messages into state under m_mutex, and lets
 * callers wait for that state to change. Open installs OnMessage as the handler; it records the
 * attachment, replies, keep-alives and image, wakes the waiters and calls the sink with the mutex
 * released. WaitAttached, WaitReply and GetConfig sleep in WaitUntil. Commands go over the link
 * the program attached on, while images and Close are addressed by endpoint name.
 */
#include "platform/host/UnitHost.h"

#include "platform/text/TextUtf.h"

namespace lyr::host {

namespace {
using Clock = std::chrono::steady_clock;
}

Result<std::unique_ptr<UnitHost>> UnitHost::Open(EventSink sink, std::string program) {
    std::unique_ptr<UnitHost> host(new UnitHost);
    host->m_sink = std::move(sink);
    EndpointOptions o;
    o.program = std::move(program);
    o.caption = Utf8ToUtf16Lossy(o.program);
    // The raw pointer holds because the object lives on the heap and its destructor closes the
    // endpoint before the members go.
    o.handler = [raw = host.get()](const Incoming& in) { return raw->OnMessage(in); };
    Result<std::unique_ptr<Endpoint>> ep = Endpoint::Open(std::move(o));
    if (!ep) return ep.error();
    host->m_endpoint = std::move(*ep);
    return host;
}

UnitHost::~UnitHost() {
    if (m_endpoint) m_endpoint->Close();  // no handler runs after this
}

int64_t UnitHost::OnMessage(const Incoming& in) {
    const Message& m = in.message;
    HostEvent event;
    switch (m.type) {
        case MessageType::UnitAttach: {
            std::lock_guard lock(m_mutex);
            if (!m_program.empty()) return 1;  // one program per host
            m_program = NameOf(m);
            m_unitLink = in.link;
            event.kind = HostEvent::Kind::Attached;
            event.name = m_program;
            break;
        }
        case MessageType::UnitDetach: {
            std::lock_guard lock(m_mutex);
            if (!FromProgramLocked(in)) return 1;
            m_detached = true;
            event.kind = HostEvent::Kind::Detached;
            event.name = NameOf(m);
            break;
        }
        case MessageType::ClosingNotice:
            event.kind = HostEvent::Kind::Closing;
            event.name = NameOf(m);
            break;
        case MessageType::UnitReply: {
            Result<UnitReply> r = DecodeUnitReply(m);
            if (!r) return 1;
            std::lock_guard lock(m_mutex);
            if (!FromProgramLocked(in)) return 1;
            event.reply = *r;
            if (r->IsKeepAlive()) {
                event.kind = HostEvent::Kind::KeepAlive;
                ++m_keepAlives;
            } else {
                event.kind = HostEvent::Kind::Reply;
                m_replies.push_back(*r);
            }
            break;
        }
        case MessageType::CopyData: {
            {
                std::lock_guard lock(m_mutex);
                // The latest image wins; one not taken yet is overwritten. The sink hears nothing
                // of it, and the sender gets 1 as the answer.
                m_image = m.payload;
            }
            m_changed.notify_all();
            return 1;
        }
        default: return 0;
    }
    m_changed.notify_all();
    if (m_sink) m_sink(event);
    return 0;
}

bool UnitHost::FromProgramLocked(const Incoming& in) const {
    const std::shared_ptr<Link> link = in.link.lock();
    // An expired link gives null and is rejected first, so two dead links do not count as equal.
    return link && link == m_unitLink.lock();
}

bool UnitHost::ProgramGoneLocked() const {
    // Before the attachment the program is still awaited, not gone, so WaitReply goes on waiting.
    if (m_program.empty()) return false;
    const std::shared_ptr<Link> link = m_unitLink.lock();
    return m_detached || !link || !link->IsOpen();
}

// A closing link or an ended process does not notify m_changed, so the wait is cut into slices of
// at most 20 ms and the conditions are asked again. ready is tested before the deadline, so a
// timeout of 0 still succeeds when the state is already there.
template <class Ready>
Status UnitHost::WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                           const StillRunning& running, Ready ready, const std::string& what) {
    const auto deadline = Clock::now() + timeout;
    while (!ready()) {
        if (Clock::now() >= deadline)
            return Error(ErrorCode::Timeout, what + " within " + std::to_string(timeout.count()) + " ms");
        if (running) {
            // running is the caller's code and may be slow or call back into this object, so the
            // mutex is released around it. A notification missed meanwhile costs at most one 20 ms
            // slice.
            lock.unlock();
            const bool alive = running();
            lock.lock();
            if (!alive) return Error(ErrorCode::Closed, "the program has gone");
        }
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return {};
}

Status UnitHost::WaitAttached(std::chrono::milliseconds timeout, const StillRunning& running) {
    std::unique_lock lock(m_mutex);
    return WaitUntil(
        lock, timeout, running, [&] { return !m_program.empty(); }, "the program did not attach");
}

std::string UnitHost::Program() const {
    std::lock_guard lock(m_mutex);
    return m_program;
}

Status UnitHost::Command(const UnitCommand& command, std::chrono::milliseconds timeout) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(m_mutex);
        // The link is copied out so that the post runs without m_mutex and the link stays alive
        // until it ends.
        link = m_unitLink.lock();
    }
    if (!link || !link->IsOpen()) return Error(ErrorCode::Closed, "the program is not attached");
    return link->Post(EncodeUnitCommand(command), timeout);
}

Result<UnitReply> UnitHost::WaitReply(std::chrono::milliseconds timeout, const StillRunning& running) {
    std::unique_lock lock(m_mutex);
    Status s = WaitUntil(
        lock, timeout, running, [&] { return !m_replies.empty() || ProgramGoneLocked(); }, "no reply");
    if (!s) return s.error();
    // Replies that came before the program went are handed out first; Closed is returned once the
    // queue is empty.
    if (m_replies.empty()) return Error(ErrorCode::Closed, "the program has gone");
    UnitReply r = m_replies.front();
    m_replies.pop_front();
    return r;
}

long UnitHost::KeepAlives() const {
    std::lock_guard lock(m_mutex);
    return m_keepAlives;
}

// Two sends and one wait get the full timeout each, so with 2000 ms the call may last about 6 s.
Result<std::vector<uint8_t>> UnitHost::GetConfig(const std::string& target, int64_t tag,
                                                 std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(m_mutex);
        // An image left from an earlier exchange would end the wait below at once, so it is
        // dropped before anything is sent.
        m_image.reset();
    }
    Result<int64_t> set = m_endpoint->Send(target, EncodeNamed(MessageType::SetHost, Name()), timeout);
    if (!set) return Error(set.error().code, "set-host: " + set.error().reason);
    Message ask;
    ask.type = MessageType::SendConfig;
    ask.wParam = tag;
    Result<int64_t> sent = m_endpoint->Send(target, ask, timeout);
    if (!sent) return Error(sent.error().code, "send-config: " + sent.error().reason);
    // The mutex is taken only after both sends, because OnMessage needs it to store an image that
    // arrives during them.
    std::unique_lock lock(m_mutex);
    // The image normally arrives before SendConfig's answer; a program may also send it later.
    Status s = WaitUntil(
        lock, timeout, {}, [&] { return m_image.has_value(); },
        "the program sent no configuration (its answer was " + std::to_string(*sent) + ")");
    if (!s) return s.error();
    std::vector<uint8_t> image = std::move(*m_image);
    m_image.reset();
    return image;
}

Result<int64_t> UnitHost::PutConfig(const std::string& target, std::vector<uint8_t> image,
                                    std::chrono::milliseconds timeout) {
    Message m;
    m.type = MessageType::CopyData;
    m.lParam = 1;
    m.payload = std::move(image);
    return m_endpoint->Send(target, m, timeout);
}

Status UnitHost::RequestClose(std::chrono::milliseconds timeout) {
    const std::string program = Program();
    if (program.empty()) return Error(ErrorCode::Closed, "the program is not attached");
    Message close;
    close.type = MessageType::Close;
    return m_endpoint->Post(program, close, timeout);
}

}  // namespace lyr::host
