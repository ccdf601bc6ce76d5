// Feeds arbitrary bytes as the stream of one connection to a real link: the link takes one end
// of a socket pair as an accepted connection, the fuzzer writes the bytes into the other end
// and then closes its writing side. The link must
// - hand its handler exactly the messages of the valid prefix of the stream (the frames before
//   the first that breaks a rule, the Hello first, no second Hello, Replies not delivered), in
//   order and unchanged, with the Hello's name as the sender;
// - answer only frames that ask for it, with their sequence and the handler's result;
// - end that connection, report its end once, and leave everything else working: a second
//   connection on the same executor answers a message after every input.
// Every wait is bounded; a link that does not end is reported as a hang by the trap below.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fuzz/host/StreamPeer.h"
#include "platform/host/Executor.h"
#include "platform/host/HostProtocol.h"
#include "platform/host/Link.h"

using namespace lyr::host;
using namespace lyr::host::fuzz;

namespace {

struct Seen {
    MessageType type;
    int64_t wParam;
    int64_t lParam;
    std::vector<uint8_t> payload;
    std::string from;
    bool wantsReply;
    uint32_t sequence;  // expected side only: the handler does not see it

    bool operator==(const Seen& o) const {
        return type == o.type && wParam == o.wParam && lParam == o.lParam && payload == o.payload && from == o.from &&
               wantsReply == o.wantsReply;
    }
};

int64_t ResultFor(MessageType type, int64_t wParam, std::size_t payloadSize) {
    return static_cast<int64_t>(static_cast<uint64_t>(wParam) * 31u + payloadSize) ^ static_cast<int64_t>(type);
}

struct Harness {
    SerialExecutor executor;
    std::mutex mutex;
    std::vector<Seen> seen;           // guarded by mutex
    std::vector<std::string> closed;  // guarded by mutex
    std::condition_variable ended;    // signalled with each entry of closed
    std::shared_ptr<Link> keeper;     // the connection that must outlive every fuzzed one
    int keeperPeer = -1;
    uint32_t keeperSequence = 0;

    LinkCallbacks Callbacks() {
        LinkCallbacks cb;
        cb.dispatch = executor.AsDispatcher();
        cb.onMessage = [this](const Incoming& in) {
            std::lock_guard lock(mutex);
            seen.push_back(
                {in.message.type, in.message.wParam, in.message.lParam, in.message.payload, in.from, in.wantsReply, 0});
            return ResultFor(in.message.type, in.message.wParam, in.message.payload.size());
        };
        cb.onClosed = [this](const std::string& peer) {
            {
                std::lock_guard lock(mutex);
                closed.push_back(peer);
            }
            ended.notify_all();
        };
        return cb;
    }
};

Harness& TheHarness() {
    // Never destroyed: the executor and the keeper's reader live until the process ends.
    static Harness* harness = [] {
        auto* h = new Harness;
        int sv[2];
        Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
        lyr::Result<std::shared_ptr<Link>> link = Link::Accept(sv[0], h->Callbacks());
        Require(link.ok());
        h->keeper = *link;
        h->keeperPeer = sv[1];
        const std::string name = "keeper.1";
        WriteAll(h->keeperPeer, Frame(MessageType::Hello, 0, 0, 0, {name.begin(), name.end()}));
        return h;
    }();
    return *harness;
}

// The messages the link must deliver: the valid prefix of the stream, by the link's rules.
struct Expected {
    std::vector<Seen> messages;
    std::string peer;
};

Expected Model(std::span<const uint8_t> rest) {
    Expected e;
    bool helloSeen = false;
    while (rest.size() >= FrameHeaderLayout::size) {
        HeaderBytes bytes;
        std::memcpy(bytes.data(), rest.data(), bytes.size());
        FrameHeader h;
        if (DecodeHeader(bytes, &h) != HeaderFault::None) break;
        rest = rest.subspan(bytes.size());
        if (rest.size() < h.payloadLength) break;
        std::vector<uint8_t> payload(rest.begin(), rest.begin() + h.payloadLength);
        rest = rest.subspan(h.payloadLength);
        if (!ValidatePayload(h.type, h.flags, payload)) break;
        if (h.type == MessageType::Hello) {
            if (helloSeen) break;
            helloSeen = true;
            e.peer.assign(payload.begin(), payload.end());
            continue;
        }
        if (!helloSeen) break;
        if (h.type == MessageType::Reply) continue;  // answers nothing this side sent
        const bool wantsReply = (h.flags & static_cast<uint32_t>(FrameFlag::WantsReply)) != 0;
        e.messages.push_back({h.type, h.wParam, h.lParam, std::move(payload), e.peer, wantsReply, h.sequence});
    }
    return e;
}

// The answers form a prefix of the replies the delivered messages ask for: the link may end
// before the handler of a later one has run, but it never answers out of turn or twice.
void CheckAnswers(const std::vector<uint8_t>& answers, const std::vector<Seen>& delivered) {
    Require(answers.size() % FrameHeaderLayout::size == 0);
    std::size_t next = 0;
    for (std::size_t at = 0; at < answers.size(); at += FrameHeaderLayout::size) {
        HeaderBytes bytes;
        std::memcpy(bytes.data(), answers.data() + at, bytes.size());
        FrameHeader h;
        Require(DecodeHeader(bytes, &h) == HeaderFault::None);
        Require(h.type == MessageType::Reply && h.flags == 0 && h.payloadLength == 0 && h.wParam == 0);
        while (next < delivered.size() && !delivered[next].wantsReply) ++next;
        Require(next < delivered.size());
        const Seen& asked = delivered[next++];
        Require(h.sequence == asked.sequence);
        Require(h.lParam == ResultFor(asked.type, asked.wParam, asked.payload.size()));
    }
}

// The other connection still answers: the executor, the handler and its reader are unharmed.
// Its message is kept out of the record of the fuzzed connection's.
void CheckKeeper(Harness& h) {
    const uint32_t sequence = ++h.keeperSequence;
    const int64_t tag = sequence * 7;
    WriteAll(h.keeperPeer,
             Frame(MessageType::LevelTick, static_cast<uint32_t>(FrameFlag::WantsReply), sequence, tag, {}));
    HeaderBytes bytes;
    std::size_t got = 0;
    while (got < bytes.size()) {
        pollfd p{h.keeperPeer, POLLIN, 0};
        const int ready = ::poll(&p, 1, kWaitMs);
        if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
        Require(ready > 0);
        const ssize_t n = ::recv(h.keeperPeer, bytes.data() + got, bytes.size() - got, 0);
        Require(n > 0 || (n < 0 && errno == EINTR));
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    FrameHeader reply;
    Require(DecodeHeader(bytes, &reply) == HeaderFault::None);
    Require(reply.type == MessageType::Reply && reply.sequence == sequence &&
            reply.lParam == ResultFor(MessageType::LevelTick, tag, 0));
    Require(h.keeper->IsOpen());
    std::lock_guard lock(h.mutex);
    Require(!h.seen.empty() && h.seen.back().from == "keeper.1" && h.seen.back().wParam == tag);
    h.seen.pop_back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = TheHarness();
    {
        std::lock_guard lock(h.mutex);
        h.seen.clear();
        h.closed.clear();
    }
    int sv[2];
    Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    lyr::Result<std::shared_ptr<Link>> link = Link::Accept(sv[0], h.Callbacks());
    Require(link.ok());

    const std::vector<uint8_t> answers = Exchange(sv[1], data, size);
    ::close(sv[1]);
    // The peer saw the end, so the link knows it has ended. Its end notice is the last task its
    // reader queues, so once that has run every message has been handled. The reader's thread
    // ends meanwhile, which makes the Close below cheap.
    Require(!(*link)->IsOpen());
    {
        std::unique_lock lock(h.mutex);
        Require(h.ended.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !h.closed.empty(); }));
    }
    CheckKeeper(h);
    (*link)->Close();

    const Expected expected = Model({data, size});
    std::vector<Seen> delivered;
    std::vector<std::string> closed;
    {
        std::lock_guard lock(h.mutex);
        delivered = h.seen;
        closed = h.closed;
    }
    Require(delivered == expected.messages);
    Require(closed.size() == 1 && closed[0] == expected.peer);
    Require((*link)->PeerName() == expected.peer);
    CheckAnswers(answers, expected.messages);
    return 0;
}
