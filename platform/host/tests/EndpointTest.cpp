/*
 * Exercises endpoints over real local sockets in a temporary run folder: message exchange, nested
 * sends, dispatching, refused frames, time limits, listing and partner handling. OpenEndpoint ties
 * an endpoint to an Inbox, which answers by a rule and records what came in on the endpoint's
 * thread, so a test reads it after a finished Send or through WaitFor. RawConnect and Frame go
 * round the library to put chosen bytes on a connection. The upper bounds on elapsed time tell a
 * prompt return from one that was stuck.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/host/Endpoint.h"
#include "platform/host/Partner.h"
#include "platform/host/UnitMessages.h"
#include "platform/host/tests/TempRunDir.h"
#include "platform/text/TextUtf.h"

using namespace lyr;
using namespace lyr::host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Collects what an endpoint receives and answers by a rule the test sets.
class Inbox {
public:
    // Read on the endpoint's thread without the mutex, so a test must set it before messages
    // arrive.
    std::function<int64_t(const Incoming&)> answer = [](const Incoming&) { return int64_t{1}; };

    // The handler captures this, so the Inbox must outlive the endpoint; the tests declare it
    // first, and it is destroyed after the endpoint.
    Handler AsHandler() {
        return [this](const Incoming& in) {
            // answer runs outside the mutex, because it may block or send nested messages while
            // the test reads the inbox. The message is recorded before the result is returned, so
            // it is already in Seen when the Send that carried it succeeds. A nested message
            // handled inside answer is recorded ahead of the outer one.
            const int64_t result = answer(in);
            {
                std::lock_guard lock(m_mutex);
                m_seen.push_back(in);
            }
            m_cv.notify_all();
            return result;
        };
    }
    // Needed for posted messages, which give the sender no answer to wait for. count is the total
    // since the Inbox was made, not the number of new messages.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 2000ms) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_seen.size() >= count; });
    }
    // Returns a copy, so a test can walk it while the endpoint's thread goes on adding.
    std::vector<Incoming> Seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    std::size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_seen.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Incoming> m_seen;
};

std::unique_ptr<Endpoint> OpenEndpoint(const std::string& program, Inbox& inbox, std::u16string caption = u"") {
    EndpointOptions o;
    o.program = program;
    o.caption = std::move(caption);
    o.handler = inbox.AsHandler();
    Result<std::unique_ptr<Endpoint>> ep = Endpoint::Open(std::move(o));
    // EXPECT records the failure without ending the test, so the caller gets null and has to check
    // before it uses the endpoint.
    EXPECT_TRUE(ep.ok()) << (ep.ok() ? "" : ep.error().reason);
    return ep.ok() ? std::move(*ep) : nullptr;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

Message Make(MessageType type, int64_t w = 0, int64_t l = 0, std::vector<uint8_t> payload = {}) {
    Message m;
    m.type = type;
    m.wParam = w;
    m.lParam = l;
    m.payload = std::move(payload);
    return m;
}

// A raw client socket, to send what the library itself never would.
int RawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the copy leaves out the last byte, so the path stays terminated even
    // when it is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // recv gives up after 2 s; without this limit PeerClosed would hang on a connection that stays
    // open and quiet.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The length is taken from the payload, so it matches by construction. A test that wants a wrong
// header field edits the bytes afterwards, while a wrong type, flag or payload can be passed in
// directly.
std::vector<uint8_t> Frame(MessageType type, std::vector<uint8_t> payload, uint32_t flags = 0) {
    FrameHeader h;
    h.type = type;
    h.flags = flags;
    h.sequence = 1;
    h.payloadLength = static_cast<uint32_t>(payload.size());
    HeaderBytes head = EncodeHeader(h);
    std::vector<uint8_t> out(head.size() + payload.size());
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return out;
}

// True when the peer ended the connection (end of stream or reset) rather than answering.
bool PeerClosed(int fd) {
    uint8_t b[64];
    for (;;) {
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        // Bytes sent before the close are read and dropped by the loop. A reset counts as closed
        // too: a Unix socket closed with unread data gives its peer ECONNRESET instead of an end
        // of stream.
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) return true;
        if (n < 0) return false;  // timed out: still open
    }
}

class EndpointTest : public ::testing::Test {
protected:
    // As a fixture member it is made anew for each test and outlives the endpoints, which are
    // locals of the test body.
    test_support::TempRunDir m_dir;
};

}  // namespace

TEST_F(EndpointTest, TwoEndpointsExchangeEveryMessageKind) {
    Inbox a, b;
    auto alpha = OpenEndpoint("alpha", a);
    auto beta = OpenEndpoint("beta", b);
    ASSERT_TRUE(alpha && beta);
    // The answer depends on type and wParam, so a reply matched to the wrong message shows.
    // SendConfig with 77 must give its type's value plus 77000.
    b.answer = [](const Incoming& in) { return static_cast<int64_t>(in.message.type) + 1000 * in.message.wParam; };

    std::vector<uint8_t> image(kLargestImage);
    // The bytes run 3, 10, 17 and so on, and repeat only after 256 because 7 is odd, so a shift by
    // fewer than 256 bytes is noticed.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    // Eight bytes of value, then three UTF-16 units of two bytes each. The vector starts zeroed,
    // so setting offsets 8, 10 and 12 leaves the high bytes 0.
    std::vector<uint8_t> command(8 + 2 * 3);
    StoreLe<double>(command.data(), 5.5);
    command[8] = 'a';
    command[10] = 'b';
    command[12] = 'c';
    std::vector<uint8_t> replyValue(4);
    StoreLe<float>(replyValue.data(), 2.5f);

    // The two UnitReply entries cover both payload forms: 8 and 255 with a float, and 0 and 255
    // without one, which is the keep-alive.
    const std::vector<Message> kinds = {
        Make(MessageType::SetHost, 0, 0, Bytes(alpha->Name())),
        Make(MessageType::ClosingNotice, 0, 0, Bytes(alpha->Name())),
        Make(MessageType::SendConfig, 77),
        Make(MessageType::LevelTick),
        Make(MessageType::RefreshNames),
        Make(MessageType::CopyData, 0, 1, image),
        Make(MessageType::Activate),
        Make(MessageType::Close),
        Make(MessageType::UnitAttach, 0, 0, Bytes(alpha->Name())),
        Make(MessageType::UnitCommand, 23, 0, command),
        Make(MessageType::UnitReply, 8, 255, replyValue),
        Make(MessageType::UnitReply, 0, 255, {}),
        Make(MessageType::UnitDetach, 0, 0, Bytes(alpha->Name())),
    };
    for (const Message& m : kinds) {
        Result<int64_t> r = alpha->Send(beta->Name(), m);
        ASSERT_TRUE(r.ok()) << r.error().reason;
        EXPECT_EQ(*r, static_cast<int64_t>(m.type) + 1000 * m.wParam);
    }
    // The 13 sends are recorded by the time they return, but the post has to be waited for, as the
    // fourteenth message. Its wParam of 3 tells it from the LevelTick sent above with 0.
    ASSERT_TRUE(alpha->Post(beta->Name(), Make(MessageType::LevelTick, 3)).ok());
    ASSERT_TRUE(b.WaitFor(kinds.size() + 1));
    const auto seen = b.Seen();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(seen[i].message.type, kinds[i].type) << i;
        EXPECT_EQ(seen[i].message.wParam, kinds[i].wParam) << i;
        EXPECT_EQ(seen[i].message.lParam, kinds[i].lParam) << i;
        EXPECT_EQ(seen[i].message.payload, kinds[i].payload) << i;
        EXPECT_EQ(seen[i].from, alpha->Name());
        // Both endpoints live in this process, so the peer's pid is the test's own.
        EXPECT_EQ(seen[i].peerPid, ::getpid());
        EXPECT_TRUE(seen[i].wantsReply);
    }
    EXPECT_FALSE(seen.back().wantsReply);
    EXPECT_EQ(seen.back().message.wParam, 3);
}

TEST_F(EndpointTest, ConfigurationRoundTripFollowsTheHostExchange) {
    // The host names itself with SetHost, asks with SendConfig, and the program answers by
    // sending the image to the host while the host still waits for SendConfig's result.
    Inbox host, program;
    auto h = OpenEndpoint("host", host);
    auto p = OpenEndpoint("program", program);
    ASSERT_TRUE(h && p);
    std::string partner;
    std::vector<uint8_t> image(1000, 0x5A);
    program.answer = [&](const Incoming& in) -> int64_t {
        if (in.message.type == MessageType::SetHost) {
            // The name is kept for the SendConfig that follows; without it the program would not
            // know where to send the image.
            partner.assign(in.message.payload.begin(), in.message.payload.end());
            return 1;
        }
        if (in.message.type == MessageType::SendConfig) {
            // This send runs inside the handler, so SendConfig's answer goes out only after the
            // host has answered the CopyData.
            Result<int64_t> r = p->Send(partner, Make(MessageType::CopyData, 0, 1, image));
            return r.ok() ? *r : -1;
        }
        return 0;
    };
    host.answer = [](const Incoming& in) -> int64_t {
        // The size is part of the answer: 40 + 1000 gives 1040, which the program passes on as
        // SendConfig's result. The check below thus covers the nested answer and the outer one
        // together.
        return in.message.type == MessageType::CopyData ? 40 + static_cast<int64_t>(in.message.payload.size()) : 0;
    };
    ASSERT_EQ(*h->Send(p->Name(), Make(MessageType::SetHost, 0, 0, Bytes(h->Name()))), 1);
    Result<int64_t> r = h->Send(p->Name(), Make(MessageType::SendConfig, 9));
    ASSERT_TRUE(r.ok()) << r.error().reason;
    EXPECT_EQ(*r, 1040);
    // The answers to SetHost and SendConfig are results of Send and do not reach the handler, so
    // CopyData is the one entry.
    ASSERT_EQ(host.Count(), 1u);
    EXPECT_EQ(host.Seen()[0].message.payload, image);
    EXPECT_EQ(host.Seen()[0].from, p->Name());
}

TEST_F(EndpointTest, HandlerThatSendsBackToItsSenderDoesNotDeadlock) {
    // alpha's handler sends to beta on alpha's own thread; beta's handler sends back to alpha.
    // alpha's thread answers the nested message while it waits.
    Inbox a, b;
    auto alpha = OpenEndpoint("alpha", a);
    auto beta = OpenEndpoint("beta", b);
    ASSERT_TRUE(alpha && beta);
    a.answer = [&](const Incoming& in) -> int64_t {
        if (in.message.type == MessageType::Activate) {
            // The nested limits of 1500 ms lie under the outer 2500 ms, so a deadlock would end in
            // a wrong answer or a missed time bound, not in a hung test.
            Result<int64_t> r = alpha->Send(beta->Name(), Make(MessageType::SendConfig), 1500ms);
            return r.ok() ? *r : -1;
        }
        return 7;  // the nested CopyData
    };
    b.answer = [&](const Incoming&) -> int64_t {
        Result<int64_t> r = beta->Send(alpha->Name(), Make(MessageType::CopyData, 0, 1, {1, 2}), 1500ms);
        return r.ok() ? *r * 10 : -1;
    };
    Result<EndpointInfo> info = FindEndpoint(alpha->Name());
    ASSERT_TRUE(info.ok());
    const auto start = Clock::now();
    // The first message comes from outside both endpoints, so the nested exchange starts in
    // alpha's handler and not in a Send by the test thread through alpha.
    Result<int64_t> r = SendOnce(*info, Make(MessageType::Activate), 2500ms);
    ASSERT_TRUE(r.ok()) << r.error().reason;
    // alpha answers the nested CopyData with 7, beta returns 7 * 10, and alpha passes the 70 on.
    EXPECT_EQ(*r, 70);
    EXPECT_LT(Clock::now() - start, 1000ms);
}

TEST_F(EndpointTest, HandlersRunOnTheDispatcherTheProgramGives) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Task> queue;
    EndpointOptions o;
    o.program = "looped";
    std::thread::id handlerThread;
    o.handler = [&](const Incoming&) {
        handlerThread = std::this_thread::get_id();
        return int64_t{5};
    };
    o.dispatch = [&](Task t) {
        // Dispatch only queues the task and returns; the handler does not run until this test's
        // thread calls the task.
        std::lock_guard lock(m);
        queue.push_back(std::move(t));
        cv.notify_all();
    };
    auto ep = Endpoint::Open(std::move(o));
    ASSERT_TRUE(ep.ok());
    Result<EndpointInfo> info = FindEndpoint((*ep)->Name());
    ASSERT_TRUE(info.ok());
    // SendOnce blocks until the answer comes, so it needs a thread of its own while this one stays
    // free to run the task.
    std::thread sender([&] {
        Result<int64_t> r = SendOnce(*info, Make(MessageType::Activate));
        EXPECT_TRUE(r.ok() && *r == 5);
    });
    // This thread is the program's event loop: it runs what the endpoint posts.
    Task t;
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return !queue.empty(); }));
        t = std::move(queue.front());
        queue.pop_front();
    }
    // The task runs with the queue unlocked, so a further dispatch could still add to it.
    t();
    sender.join();
    // The handler wrote this inside t() on the present thread, so the value can be read without a
    // lock.
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    (*ep)->Close();
}

TEST_F(EndpointTest, MalformedFrameClosesOnlyItsConnection) {
    Inbox a, b;
    auto alpha = OpenEndpoint("alpha", a);
    auto beta = OpenEndpoint("beta", b);
    ASSERT_TRUE(alpha && beta);
    // This opens the connection from alpha to beta, so that the send at the end shows it has
    // outlived the bad frames.
    ASSERT_TRUE(alpha->Send(beta->Name(), Make(MessageType::Activate)).ok());

    // Starts from a well-formed Activate frame and lets the case change one field, so the refusal
    // can be put down to that field.
    auto header = [](auto mutate) {
        std::vector<uint8_t> f = Frame(MessageType::Activate, {});
        mutate(f);
        return f;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool hello;  // send a valid Hello first
    };
    // The command sizes sit on either side of the 8-byte value: 9 bytes leave half a UTF-16 unit
    // after it, and 7 bytes cannot hold it.
    const std::vector<Case> cases = {
        {"no Hello first", Frame(MessageType::Activate, {}), false},
        {"second Hello", Frame(MessageType::Hello, Bytes("x")), true},
        {"bad magic", header([](auto& f) { f[0] ^= 0xFF; }), true},
        {"bad version", header([](auto& f) { f[FrameHeaderLayout::version] = 9; }), true},
        {"reserved bits", header([](auto& f) { f[FrameHeaderLayout::reserved0] = 1; }), true},
        {"unknown type", header([](auto& f) { StoreLe<uint32_t>(f.data() + FrameHeaderLayout::type, 0x1234); }), true},
        {"unknown flag", header([](auto& f) { f[FrameHeaderLayout::flags] = 0x80; }), true},
        {"oversized length",
         header([](auto& f) { StoreLe<uint32_t>(f.data() + FrameHeaderLayout::payloadLength, kMaxPayload + 1); }),
         true},
        {"SetHost naming a path", Frame(MessageType::SetHost, Bytes("../../etc/x")), true},
        {"Activate with payload", Frame(MessageType::Activate, {1}), true},
        {"odd command text", Frame(MessageType::UnitCommand, std::vector<uint8_t>(9)), true},
        {"short command", Frame(MessageType::UnitCommand, std::vector<uint8_t>(7)), true},
        {"reply value of 3 bytes", Frame(MessageType::UnitReply, std::vector<uint8_t>(3)), true},
        {"Reply that wants a reply", Frame(MessageType::Reply, {}, static_cast<uint32_t>(FrameFlag::WantsReply)), true},
    };
    // The inbox already holds the Activate sent above, so the check compares with this count and
    // not with zero.
    const std::size_t before = b.Count();
    for (const Case& c : cases) {
        const int fd = RawConnect(beta->SocketPath());
        ASSERT_GE(fd, 0) << c.what;
        std::vector<uint8_t> bytes;
        // With an accepted Hello in front, the refusal must come from the frame under test and not
        // from a missing introduction.
        if (c.hello) bytes = Frame(MessageType::Hello, {});
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        // Both frames go out in one send, so the test does not write a second time to a connection
        // the peer may have closed already.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(PeerClosed(fd)) << c.what;
        ::close(fd);
    }
    EXPECT_EQ(b.Count(), before) << "a malformed frame reached the handler";
    // The well-behaved link and the listener are untouched.
    Result<int64_t> r = alpha->Send(beta->Name(), Make(MessageType::Activate));
    EXPECT_TRUE(r.ok() && *r == 1);
    Inbox c;
    // A new endpoint has no link to beta yet, so its send shows that beta still accepts
    // connections.
    auto gamma = OpenEndpoint("gamma", c);
    EXPECT_TRUE(gamma->Send(beta->Name(), Make(MessageType::Activate)).ok());
}

TEST_F(EndpointTest, ConnectionThatNeverIntroducesItselfIsClosed) {
    EndpointOptions o;
    o.program = "quiet";
    // 100 ms is far below the 2 s receive limit set by RawConnect, so a connection that were left
    // open would make PeerClosed return false.
    o.helloTimeout = 100ms;
    auto ep = Endpoint::Open(std::move(o));
    ASSERT_TRUE(ep.ok());
    const int silent = RawConnect((*ep)->SocketPath());
    const int half = RawConnect((*ep)->SocketPath());
    ASSERT_TRUE(silent >= 0 && half >= 0);
    const std::vector<uint8_t> hello = Frame(MessageType::Hello, Bytes("quiet.1"));
    // The time limit has to cover a partly received Hello as well as complete silence.
    ASSERT_EQ(::send(half, hello.data(), 10, MSG_NOSIGNAL), 10);  // a Hello cut short
    const auto start = Clock::now();
    EXPECT_TRUE(PeerClosed(silent));
    EXPECT_TRUE(PeerClosed(half));
    EXPECT_LT(Clock::now() - start, 1500ms);
    ::close(silent);
    ::close(half);
    // Once introduced, a connection may stay quiet as long as it likes.
    const int talker = RawConnect((*ep)->SocketPath());
    ASSERT_EQ(::send(talker, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    // 300 ms is three times the Hello limit, so a connection still held to that limit would be
    // closed within this wait. When recv times out, PeerClosed returns false, which is the
    // expected result here.
    timeval tv{0, 300000};
    ::setsockopt(talker, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_FALSE(PeerClosed(talker));
    ::close(talker);
}

TEST_F(EndpointTest, MessagesFromAnotherUserAreRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child under another uid (nobody, 65534); no other way to "
                        "get a peer of another user here";
    Inbox b;
    auto beta = OpenEndpoint("beta", b);
    ASSERT_TRUE(beta);
    // Open the folder and the socket so that the other user can reach the socket at all; the
    // credential check is then the only thing that stands in the way.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0711), 0);
    // To connect, another user needs search permission on the folder, which 0711 gives, and write
    // permission on the socket, which 0666 gives.
    ASSERT_EQ(::chmod(beta->SocketPath().c_str(), 0666), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed assertion in the forked copy would not reach the parent's results, so the child
    // reports by exit code. _exit runs no destructors, which leaves the endpoint and the run
    // folder to the parent.
    if (child == 0) {
        // The group must change first; after setuid the process would no longer have the right to
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = RawConnect(beta->SocketPath());
        if (fd < 0) ::_exit(11);
        std::vector<uint8_t> bytes = Frame(MessageType::Hello, {});
        const auto act = Frame(MessageType::Activate, {}, static_cast<uint32_t>(FrameFlag::WantsReply));
        bytes.insert(bytes.end(), act.begin(), act.end());
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::_exit(PeerClosed(fd) ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot drop to nobody, 11: cannot connect, 12: not refused";
    EXPECT_EQ(b.Count(), 0u);
}

TEST_F(EndpointTest, HungOrVanishedPartnerDoesNotBlock) {
    Inbox a, b;
    auto alpha = OpenEndpoint("alpha", a);
    auto beta = OpenEndpoint("beta", b);
    ASSERT_TRUE(alpha && beta);
    // Read on beta's thread while the test's thread clears it, hence atomic.
    std::atomic<bool> hang{true};
    b.answer = [&](const Incoming&) -> int64_t {
        while (hang.load()) std::this_thread::sleep_for(5ms);
        return 3;
    };
    auto start = Clock::now();
    Result<int64_t> r = alpha->Send(beta->Name(), Make(MessageType::SendConfig), 200ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::Timeout);
    EXPECT_LT(Clock::now() - start, 1000ms);
    // The handler leaves its loop after the current 5 ms sleep, and its answer then comes when
    // alpha has already stopped waiting for it.
    hang = false;
    // The late reply is dropped; the link still serves the next message.
    r = alpha->Send(beta->Name(), Make(MessageType::Activate));
    ASSERT_TRUE(r.ok()) << r.error().reason;
    EXPECT_EQ(*r, 3);

    // A peer that accepts and never reads or answers.
    const std::string silent = m_dir.Path() + "/silent.1.sock";
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, silent.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing here calls accept, yet the kernel completes connections up to the backlog, so a
    // connect can succeed and then meet silence.
    ASSERT_EQ(::listen(lfd, 4), 0);
    start = Clock::now();
    for (int i = 0; i < 3; ++i) {  // the image is bigger than the socket buffer can take at once
        r = alpha->Send("silent.1", Make(MessageType::CopyData, 0, 1, std::vector<uint8_t>(kLargestImage)), 150ms);
        EXPECT_FALSE(r.ok());
    }
    // Three sends of 150 ms come to about 450 ms, so the bound fails if one of them blocks well
    // past its own limit.
    EXPECT_LT(Clock::now() - start, 1500ms);
    ::close(lfd);

    // A partner that has gone: the send fails at once.
    const std::string betaName = beta->Name();
    // The name was copied above because reset destroys the endpoint that holds it.
    beta.reset();
    start = Clock::now();
    r = alpha->Send(betaName, Make(MessageType::Activate));
    ASSERT_FALSE(r.ok());
    // Both codes mean that the partner has gone, and Partner::SendImage forgets its partner on
    // either.
    EXPECT_TRUE(r.error().code == ErrorCode::NotFound || r.error().code == ErrorCode::Closed) << r.error().reason;
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST_F(EndpointTest, ListsAndFindsEndpointsByCaption) {
    Inbox a, b;
    auto formula = OpenEndpoint("LYRFormula", a, u"Формула");
    auto filter = OpenEndpoint("sigfilter", b, u"Фильтрация сигналов");
    ASSERT_TRUE(formula && filter);
    ASSERT_TRUE(filter->SetHosted(true).ok());

    // An announcement left by a process that has ended is not listed and is cleaned up.
    pid_t dead = ::fork();
    // The child ends at once and is reaped below, which gives a pid that names no running process
    // unless the system hands it out again.
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string stale = m_dir.Path() + "/ghost." + std::to_string(dead);
    {
        FILE* f = std::fopen((stale + ".info").c_str(), "w");
        // The stale entry has the same caption as formula, so the search by that caption further
        // down must not find this one.
        std::fprintf(f, "program=ghost\npid=%d\nhosted=0\ncaption=Формула\n", dead);
        std::fclose(f);
    }

    Result<std::vector<EndpointInfo>> all = ListEndpoints();
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 2u);
    // The indexes rely on LYRFormula coming before sigfilter, which is both the order of opening
    // and the byte order of the names.
    EXPECT_EQ((*all)[0].name, formula->Name());
    EXPECT_EQ((*all)[0].program, "LYRFormula");
    EXPECT_EQ((*all)[0].pid, ::getpid());
    EXPECT_FALSE((*all)[0].hosted);
    EXPECT_TRUE((*all)[1].hosted);
    EXPECT_FALSE(std::filesystem::exists(stale + ".info"));

    Result<EndpointInfo> found = FindByCaption(u"Фильтрация сигналов");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->name, filter->Name());
    // FindEndpoint is given a UTF-8 caption here and an endpoint name on the next line, and must
    // resolve both.
    EXPECT_EQ(FindEndpoint("Формула")->name, formula->Name());
    EXPECT_EQ(FindEndpoint(filter->Name())->name, filter->Name());
    EXPECT_EQ(FindByCaption(u"Нет такого").error().code, ErrorCode::NotFound);

    // The line break must come back as a space: the announcement file holds one field per line, as
    // the hand-written one above shows.
    ASSERT_TRUE(formula->SetCaption(u"Другая\nстрока").ok());
    EXPECT_EQ(FindEndpoint("Другая строка")->name, formula->Name());
    formula.reset();
    EXPECT_EQ(ListEndpoints()->size(), 1u);
}

TEST_F(EndpointTest, SendRefusesTargetsThatAreNotNames) {
    Inbox a;
    auto alpha = OpenEndpoint("alpha", a);
    // Parent path, absolute path, leading dot, empty name and space. The code must be
    // InvalidArgument, which keeps a malformed name apart from a well-formed one that nobody has.
    for (const char* bad : {"../x", "/tmp/x", ".hidden", "", "a b"}) {
        Result<int64_t> r = alpha->Send(bad, Make(MessageType::Activate));
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument) << bad;
    }
}

TEST_F(EndpointTest, PartnerThatEndsIsReportedGone) {
    // Declared before alpha, so the mutex, the condition and the list are still there while
    // alpha's thread may call peerGone.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> gone;
    EndpointOptions o;
    o.program = "alpha";
    o.peerGone = [&](const std::string& peer) {
        std::lock_guard lock(m);
        gone.push_back(peer);
        cv.notify_all();
    };
    auto alpha = Endpoint::Open(std::move(o));
    ASSERT_TRUE(alpha.ok());
    Inbox b;
    auto beta = OpenEndpoint("beta", b);
    const std::string betaName = beta->Name();
    // The exchange gives alpha a connection to beta, whose end can then be reported under beta's
    // name.
    ASSERT_TRUE((*alpha)->Send(betaName, Make(MessageType::Activate)).ok());
    // An anonymous sender's connection ending is no partner's departure.
    ASSERT_TRUE(SendOnce(*FindEndpoint((*alpha)->Name()), Make(MessageType::Activate)).ok());
    beta.reset();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return !gone.empty(); }));
    // Comparing the whole list also shows that the anonymous sender added no entry.
    EXPECT_EQ(gone, std::vector<std::string>{betaName});
}

TEST_F(EndpointTest, PartnerIsForgottenWhenItGoes) {
    Inbox a, b;
    auto program = OpenEndpoint("program", a);
    auto host = OpenEndpoint("host", b);
    // The host answers with the payload's size, so the 300 below can only be the partner's own
    // answer handed through by SendImage.
    b.answer = [](const Incoming& in) { return static_cast<int64_t>(in.message.payload.size()); };
    Partner partner;
    EXPECT_EQ(partner.SendImage(*program, {1}).error().code, ErrorCode::NotFound);
    EXPECT_FALSE(partner.Take(Make(MessageType::SetHost, 0, 0, Bytes("../evil"))));
    ASSERT_TRUE(partner.Take(Make(MessageType::SetHost, 0, 0, Bytes(host->Name()))));
    Result<int64_t> r = partner.SendImage(*program, std::vector<uint8_t>(300));
    ASSERT_TRUE(r.ok()) << r.error().reason;
    EXPECT_EQ(*r, 300);
    ASSERT_TRUE(partner.NotifyClosing(*program).ok());
    // The image and the notice make two messages; the notice is posted, so its arrival has to be
    // waited for.
    ASSERT_TRUE(b.WaitFor(2));
    EXPECT_EQ(b.Seen()[1].message.type, MessageType::ClosingNotice);
    EXPECT_EQ(NameOf(b.Seen()[1].message), program->Name());
    // The departure of some other endpoint must leave this partner in place.
    partner.Forget("someone.else");
    EXPECT_EQ(partner.Name(), host->Name());

    host.reset();
    // OpenEndpoint sets no peerGone, so the name is still stored here and it is the failed send
    // that clears it.
    r = partner.SendImage(*program, {1});
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(partner.Name().has_value()) << "a partner that has gone is forgotten";
    EXPECT_TRUE(partner.NotifyClosing(*program).ok());  // nobody to tell
}
