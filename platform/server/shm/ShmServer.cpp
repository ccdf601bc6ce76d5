/*
 * Presents a channel server in another process through a socket and shared memory. An io thread
 * connects, reconnects and reads the socket, filing replies for waiting callers and queueing
 * events; a second thread passes those events to the handlers. Channel properties are read
 * straight from the mapped table without a round trip, and samples go through rings that are
 * mapped by a request on first use and then reused. Requests run one at a time and wait for the io
 * thread to deliver the answer. Losing the connection drops the table and rings, while the list of
 * outputs survives and is created again on the next connection.
 */
#include "platform/server/shm/ShmServer.h"

#include "platform/server/EventHandlers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/server/ChannelStore.h"
#include "platform/server/shm/ShmIo.h"

namespace lyr::server::shm {
namespace {

// Limits how long Request waits for its reply.
constexpr auto kRequestTimeout = std::chrono::seconds(5);
// Pause between two failed connection attempts.
constexpr auto kRetry = std::chrono::milliseconds(100);

// The client's own record of one output. It outlives a connection, so that RestoreOutputs can send
// the parameters again, and it is held by shared_ptr so that a write in progress keeps it alive
// while the list changes.
struct OwnOutput {
    std::mutex mutex;  // guards everything below; one write of this output at a time
    int32_t id = -1;
    // Turns a block's time into a sample number in WriteOutputBlock, so it must agree with the
    // rate the server uses for the ring.
    float rate = 0.0f;
    // Not valid until the first write maps the ring, and again after a reconnect.
    RingWriter writer;
    // Set once the server has accepted parameters; without it there is nothing to send again.
    bool hasParams = false;
    std::u16string name, units;
    float maxLevel = 0, minLevel = 0, reference = 0;
};

}  // namespace

// State shared by the callers and the two threads. Request takes `requestMutex` before `mutex`,
// and an output's own mutex is taken before either.
struct ShmServer::Impl {
    std::string path;

    // Guards the connection state below: shared for the local reads, exclusive to change.
    mutable std::shared_mutex mutex;
    // The _any variant is needed because waiters hold a shared_mutex, some shared and some
    // exclusive.
    std::condition_variable_any changed;  // a reply arrived, the connection came or went, an attempt ended
    // -1 while there is no connection. Only the io thread sets it until the destructor has joined
    // that thread.
    int fd = -1;
    // Lets a waiting Request notice that its connection has gone, even if a new one is already up.
    uint64_t epoch = 0;     // increases with every connection made or lost
    uint64_t attempts = 0;  // connection attempts finished
    bool everConnected = false;
    uint32_t client = 0;
    std::shared_ptr<RingMemory> table;
    std::map<int32_t, std::pair<std::shared_ptr<RingMemory>, int64_t>> rings;  // by channel id
    // Replies by request number, put in by the io thread and taken out by Request.
    std::map<uint32_t, Message> replies;
    uint32_t nextRequest = 1;

    std::mutex outputsMutex;  // guards outputs and outputCount; never held while `mutex` is waited for
    std::vector<std::shared_ptr<OwnOutput>> outputs;

    std::mutex requestMutex;  // one request in flight

    EventHandlers handlers;

    std::mutex eventMutex;  // guards events
    std::condition_variable eventReady;
    std::deque<std::pair<ServerEvent, double>> events;

    std::atomic<bool> stop{false};
    std::thread io;
    std::thread dispatcher;

    const TableHeader* Header() const { return table ? static_cast<const TableHeader*>(table->base) : nullptr; }
    const TableEntry* Entries() const {
        // Entries follow the 64-byte header directly, so entry 2 starts at 64 + 2 * 1088 = 2240.
        // The table must be mapped when this is called.
        return reinterpret_cast<const TableEntry*>(static_cast<const char*>(table->base) + sizeof(TableHeader));
    }

    void Queue(ServerEvent e, double arg) {
        {
            std::lock_guard lock(eventMutex);
            events.emplace_back(e, arg);
        }
        eventReady.notify_one();
    }

    // Reads one field of table entry `channel` consistently; false when there is no such entry.
    template <class T, class F>
    bool Field(int32_t channel, T& out, F get) const {
        // The shared lock keeps the table mapped during the read; it does not stop the server from
        // writing, which is what the sequence number is for.
        std::shared_lock lock(mutex);
        const TableHeader* h = Header();
        if (!h || channel < 0) return false;
        // Sequence-lock read: with seq 6 before and after the copy, the value is whole; 7 means a
        // rewrite is under way, and 6 followed by 8 means one happened meanwhile. After 64 tries
        // it gives up, so a server stuck at an odd value cannot hang the caller.
        for (int t = 0; t < 64; ++t) {
            const uint64_t s1 = h->seq.load(std::memory_order_acquire);
            if (s1 & 1u) {
                std::this_thread::yield();
                continue;
            }
            // Clamped to the number of entries mapped, since a count read during a rewrite is not
            // yet known to be good.
            const uint32_t count = std::min(h->count, kMaxTableEntries);
            const bool present = static_cast<uint32_t>(channel) < count;
            T v{};
            if (present) v = get(Entries()[channel]);
            // Keeps the copy above from being ordered after the second read of seq, which would
            // make the comparison worthless.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (h->seq.load(std::memory_order_relaxed) != s1) continue;
            // `out` is written only after the copy is confirmed, so on failure it keeps the
            // caller's value.
            if (present) out = v;
            return present;
        }
        return false;
    }

    // One numeric field of a table entry, `fallback` when there is no such channel.
    template <class T>
    T Member(int32_t channel, T TableEntry::*field, T fallback) const {
        // Field leaves `v` alone when it fails, which is how the fallback gets through.
        T v = fallback;
        Field(channel, v, [field](const TableEntry& e) { return e.*field; });
        return v;
    }

    int32_t Count() const {
        std::shared_lock lock(mutex);
        const TableHeader* h = Header();
        return h ? static_cast<int32_t>(std::min(h->count, kMaxTableEntries)) : 0;
    }

    // Index of own output `output` among the table's entries owned by this client.
    bool OwnEntry(int32_t output, int32_t& id, float& rate) const {
        std::shared_lock lock(mutex);
        const TableHeader* h = Header();
        if (!h || output < 0) return false;
        for (int t = 0; t < 64; ++t) {
            const uint64_t s1 = h->seq.load(std::memory_order_acquire);
            if (s1 & 1u) continue;
            const uint32_t count = std::min(h->count, kMaxTableEntries);
            int32_t seen = 0, foundId = -1;
            float foundRate = 0.0f;
            for (uint32_t i = 0; i < count; ++i) {
                const TableEntry& e = Entries()[i];
                // Counts this client's outputs in table order: for output 1, the first match has
                // seen == 0 and is passed over, the second has seen == 1 and is taken. `seen`
                // grows only when kind and owner both match.
                if (e.kind == static_cast<int32_t>(ChannelKind::Output) && e.owner == client && seen++ == output) {
                    foundId = e.id;
                    foundRate = e.rate;
                    break;
                }
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if (h->seq.load(std::memory_order_relaxed) != s1) continue;
            // Written even when nothing was found, as -1 and 0; callers must go by the returned
            // bool.
            id = foundId;
            rate = foundRate;
            return foundId >= 0;
        }
        return false;
    }

    // Blocking exchange on a socket no other thread reads (while connecting).
    static Result<Message> Transact(int sock, MessageType type, const std::vector<unsigned char>& payload,
                                    std::deque<Message>* events) {
        // The fixed request number 1 will do, since the first Reply to arrive ends the exchange.
        if (Status s = SendMessage(sock, type, 1, payload); !s) return s.error();
        for (;;) {
            pollfd p{sock, POLLIN, 0};
            // The two seconds apply to each wait, so events arriving in between start the time
            // again.
            if (poll(&p, 1, 2000) <= 0) return Error(ErrorCode::Timeout, "the server does not answer");
            auto m = ReceiveMessage(sock);
            if (!m) return m.error();
            if (m->type == MessageType::Reply) return m;
            if (events && m->type == MessageType::Event) events->push_back(std::move(*m));
            if (m->fd >= 0) close(m->fd);
        }
    }

    static int32_t ResultOf(const Message& m) {
        // Stays -1 when the payload is too short to hold a result, so such a reply counts as a
        // failure.
        int32_t rc = -1;
        Reader r(m.payload.data(), m.payload.size());
        (void)r.Get(rc);
        return rc;
    }

    void TryConnect() {
        const int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Strictly less, to leave room for the terminating zero that the memcpy below copies too.
        bool ok = sock >= 0 && path.size() < sizeof addr.sun_path;
        if (ok) {
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            ok = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        }
        std::shared_ptr<RingMemory> newTable;
        uint32_t newClient = 0;
        if (ok) {
            // The handshake runs on a local socket that is not yet in `fd`, so no other thread can
            // send on it or take its reply.
            Writer w;
            w.Put<uint32_t>(kProtocolVersion);
            auto reply = Transact(sock, MessageType::Hello, w.Bytes(), nullptr);
            ok = reply && ResultOf(*reply) == 0;
            if (ok) {
                Reader r(reply->payload.data(), reply->payload.size());
                int32_t rc = 0;
                uint32_t version = 0, bytes = 0, maxEntries = 0, reserved = 0;
                // Both sides must agree on the exact layout: 2048 entries give 64 + 2048 * 1088 =
                // 2228288 bytes, and another size is refused.
                ok = r.Get(rc) && r.Get(version) && r.Get(bytes) && r.Get(maxEntries) && r.Get(newClient) &&
                     r.Get(reserved) && version == kProtocolVersion && maxEntries == kMaxTableEntries &&
                     bytes == TableBytes(kMaxTableEntries);
                if (ok) {
                    newTable = MapDescriptor(reply->fd, TableBytes(kMaxTableEntries), false);
                    // MapDescriptor has taken the descriptor, so the close below must not see it.
                    reply->fd = -1;
                    ok = newTable && static_cast<const TableHeader*>(newTable->base)->magic == kTableMagic;
                }
                if (reply->fd >= 0) close(reply->fd);
            }
        }
        if (!ok) {
            if (sock >= 0) close(sock);
            std::unique_lock lock(mutex);
            // Failed attempts count too, which lets Connect return before its full timeout.
            ++attempts;
            changed.notify_all();
            return;
        }
        bool reconnect = false;
        {
            // Everything is published under one exclusive lock, so readers never see a new socket
            // with the old table or client number.
            std::unique_lock lock(mutex);
            reconnect = everConnected;
            fd = sock;
            table = std::move(newTable);
            client = newClient;
            rings.clear();
            ++epoch;
            ++attempts;
            everConnected = true;
        }
        changed.notify_all();
        // The first connection queues no events of its own; only a later one restores outputs and
        // tells handlers that the state and the channels changed.
        if (reconnect) {
            RestoreOutputs(sock);
            Queue(ServerEvent::StateChanged, 0);
            Queue(ServerEvent::ChannelsChanged, Count());
        }
    }

    // After a server restart: this connection's outputs again, with their last parameters.
    void RestoreOutputs(int sock) {
        // Runs on the io thread, which is why it uses Transact: Request would wait for a reply
        // that only this same thread can file.
        std::vector<std::shared_ptr<OwnOutput>> list;
        {
            std::lock_guard lock(outputsMutex);
            // A copy, so that `outputsMutex` is not held during the exchanges with the server.
            list = outputs;
        }
        if (list.empty()) return;
        std::deque<Message> early;
        Writer w;
        w.Put<int32_t>(static_cast<int32_t>(list.size()));
        if (!Transact(sock, MessageType::CreateOutputs, w.Bytes(), &early)) return;
        for (size_t i = 0; i < list.size(); ++i) {
            std::lock_guard lock(list[i]->mutex);
            // The old ring belongs to the lost connection. An empty writer makes the next
            // WriteOutputBlock ask for the new one.
            list[i]->writer = RingWriter();
            list[i]->id = -1;
            if (!list[i]->hasParams) continue;
            (void)Transact(sock, MessageType::SetOutputParams, ParamsPayload(static_cast<int32_t>(i), *list[i]),
                           &early);
        }
    }

    static std::vector<unsigned char> ParamsPayload(int32_t output, const OwnOutput& o) {
        // The casts to 16 bits lose nothing, as SetOutputChannelParams limits both texts to 256
        // units. A name of 3 and units of 1 give 24 + 2 * 4 = 32 bytes.
        OutputParamsWire p{output,
                           o.rate,
                           o.maxLevel,
                           o.minLevel,
                           o.reference,
                           static_cast<uint16_t>(o.name.size()),
                           static_cast<uint16_t>(o.units.size())};
        Writer w;
        PutParams(w, p);
        w.PutText(o.name);
        w.PutText(o.units);
        return w.Bytes();
    }

    void Lost() {
        {
            // The exclusive lock waits for table reads in progress before the mapping is dropped.
            // Rings already handed out stay alive through their shared_ptr.
            std::unique_lock lock(mutex);
            if (fd >= 0) close(fd);
            fd = -1;
            table.reset();
            rings.clear();
            replies.clear();
            // Wakes a waiting Request early through its epoch check, instead of leaving it to run
            // into the timeout.
            ++epoch;
        }
        changed.notify_all();
        Queue(ServerEvent::StateChanged, -1);
    }

    void IoLoop() {
        while (!stop.load()) {
            int sock;
            {
                std::shared_lock lock(mutex);
                sock = fd;
            }
            if (sock < 0) {
                TryConnect();
                std::shared_lock lock(mutex);
                // TryConnect has failed if fd is still negative. The wait releases the lock, and
                // stopping cuts it short.
                if (fd < 0) changed.wait_for(lock, kRetry, [this] { return stop.load(); });
                continue;
            }
            pollfd p{sock, POLLIN, 0};
            // The 100 ms limit is what lets the loop notice `stop` on a silent connection.
            if (poll(&p, 1, 100) <= 0) continue;
            auto m = ReceiveMessage(sock);
            if (!m) {
                Lost();
                continue;
            }
            if (m->type == MessageType::Event) {
                Reader r(m->payload.data(), m->payload.size());
                int32_t e = 0;
                double arg = 0;
                // Events that are too short or outside 1 to 4 are dropped before the cast to the
                // enum.
                if (r.Get(e) && r.Get(arg) && e >= 1 && e <= 4) Queue(static_cast<ServerEvent>(e), arg);
                if (m->fd >= 0) close(m->fd);
            } else if (m->type == MessageType::Reply) {
                std::unique_lock lock(mutex);
                // A reply still filed under the same number is about to be overwritten, so its
                // descriptor is closed first.
                if (auto old = replies.find(m->request); old != replies.end() && old->second.fd >= 0)
                    close(old->second.fd);
                replies[m->request] = std::move(*m);
                changed.notify_all();
            } else if (m->fd >= 0) {
                close(m->fd);
            }
        }
    }

    void DispatchLoop() {
        for (;;) {
            std::pair<ServerEvent, double> e;
            {
                std::unique_lock lock(eventMutex);
                eventReady.wait(lock, [this] { return stop.load() || !events.empty(); });
                // Ends only when the queue is empty, so events queued before the stop are still
                // delivered.
                if (events.empty()) return;
                e = events.front();
                events.pop_front();
            }
            // Called without `eventMutex`, so a slow handler does not block Queue. As this is not
            // the io thread, a handler can make requests and get its reply.
            handlers.Call(e.first, e.second);
        }
    }

    // One request and its reply; nullopt-like error without a server or an answer.
    Result<Message> Request(MessageType type, const std::vector<unsigned char>& payload) {
        // Held for the whole exchange, which makes other callers queue up here.
        std::lock_guard one(requestMutex);
        std::unique_lock lock(mutex);
        if (fd < 0) return Error(ErrorCode::Closed, "no server");
        const uint32_t id = nextRequest++;
        const uint64_t myEpoch = epoch;
        // Sent while holding `mutex` exclusively, so that Lost cannot close the socket in the
        // middle of the send.
        if (Status s = SendMessage(fd, type, id, payload); !s) return s.error();
        // The wait releases `mutex`, without which the io thread could not file the reply. It ends
        // on the reply, a change of connection or the timeout.
        const bool got = changed.wait_for(lock, kRequestTimeout, [&] { return replies.count(id) || epoch != myEpoch; });
        auto it = replies.find(id);
        if (!got || it == replies.end()) return Error(ErrorCode::Timeout, "no answer from the server");
        // The caller now owns any descriptor in the message and has to close it or pass it on.
        Message m = std::move(it->second);
        replies.erase(it);
        return m;
    }

    // The mapped history of channel `id` (asked for once, then kept while the connection lasts).
    std::pair<std::shared_ptr<RingMemory>, int64_t> RingOf(int32_t id, uint64_t capacity) {
        {
            std::shared_lock lock(mutex);
            // The lock ends with this block, because Request below needs the same mutex
            // exclusively.
            if (auto it = rings.find(id); it != rings.end()) return it->second;
        }
        // Capacity 0 marks an output without history yet; no request is spent on it and a later
        // call tries again.
        if (capacity == 0 || capacity > static_cast<uint64_t>(ChannelStore::kMaxBufferSamples)) return {};
        Writer w;
        w.Put<int32_t>(id);
        auto reply = Request(MessageType::MapChannel, w.Bytes());
        if (!reply) return {};
        Reader r(reply->payload.data(), reply->payload.size());
        int32_t rc = -1, cap = 0;
        // The server's capacity must equal the one in the table, as it sets both the mapped size
        // and the reader's wrap-around.
        if (!r.Get(rc) || !r.Get(cap) || rc != 0 || cap <= 0 || static_cast<uint64_t>(cap) != capacity) {
            if (reply->fd >= 0) close(reply->fd);
            return {};
        }
        auto memory = MapDescriptor(reply->fd, RingBytes(cap), false);
        if (!memory) return {};
        std::unique_lock lock(mutex);
        auto& slot = rings[id];
        // Two threads can both find no ring and ask for it. The first to store wins, and the
        // second drops its mapping and uses the stored one.
        if (!slot.first) slot = {std::move(memory), cap};
        return slot;
    }

    struct Located {
        int32_t id = 0;
        int32_t kind = 0;
        float rate = 0;
        uint64_t capacity = 0;
    };

    bool Locate(int32_t channel, Located& out) const {
        // All four values come from one pass of Field, so id, rate and capacity belong to the same
        // state of the table.
        return Field(channel, out, [](const TableEntry& e) { return Located{e.id, e.kind, e.rate, e.capacity}; });
    }
};

ShmServer::ShmServer(std::string socketPath) : m_impl(std::make_shared<Impl>()) {
    m_impl->path = socketPath.empty() ? DefaultSocketPath() : std::move(socketPath);
    // Returns before any connection exists; WaitConnected or Connect waits for one. The threads
    // can use a plain pointer because the destructor joins them before `m_impl` goes.
    m_impl->io = std::thread([impl = m_impl.get()] { impl->IoLoop(); });
    m_impl->dispatcher = std::thread([impl = m_impl.get()] { impl->DispatchLoop(); });
}

ShmServer::~ShmServer() {
    // The stop flag is set under each waiter's mutex, so that a thread that has just checked
    // its condition and is about to wait cannot miss the notification (it would wait for ever).
    {
        std::unique_lock lock(m_impl->mutex);
        std::lock_guard events(m_impl->eventMutex);
        m_impl->stop.store(true);
    }
    m_impl->changed.notify_all();
    m_impl->eventReady.notify_all();
    // Both threads must be done before the descriptors are closed below. The destructor must not
    // run on either of them, since a thread cannot join itself.
    m_impl->io.join();
    m_impl->dispatcher.join();
    std::unique_lock lock(m_impl->mutex);
    if (m_impl->fd >= 0) close(m_impl->fd);
    for (auto& [id, m] : m_impl->replies)
        if (m.fd >= 0) close(m.fd);
}

bool ShmServer::WaitConnected(double seconds) {
    std::shared_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_impl->fd >= 0; });
}

std::string ShmServer::StatusText() {
    auto reply = m_impl->Request(MessageType::Status, {});
    if (!reply) return {};
    Reader r(reply->payload.data(), reply->payload.size());
    int32_t rc = -1;
    uint32_t bytes = 0;
    // The reply must hold exactly the two fields; a failure of any kind gives an empty text.
    if (!r.Get(rc) || !r.Get(bytes) || r.Left() != 0 || rc != 0) {
        if (reply->fd >= 0) close(reply->fd);
        return {};
    }
    auto text = ReadTextDescriptor(reply->fd, bytes);
    return text ? std::move(*text) : std::string();
}

int32_t ShmServer::Connect() {
    std::shared_lock lock(m_impl->mutex);
    if (m_impl->fd >= 0) return 0;
    // Give the connecting thread one attempt's time.
    const uint64_t seen = m_impl->attempts;
    // An attempt may already be under way, so two have to finish: with seen = 4, the fifth may
    // have started before this call, but the sixth started after it, and 6 > 5 ends the wait.
    m_impl->changed.wait_for(lock, std::chrono::seconds(3),
                             [&] { return m_impl->fd >= 0 || m_impl->attempts > seen + 1; });
    return m_impl->fd >= 0 ? 0 : -1;
}

// Leaves the connection up for this object's lifetime; the destructor closes it.
int32_t ShmServer::Disconnect() { return 0; }

float ShmServer::GetChannelRate(int32_t channel) { return m_impl->Member(channel, &TableEntry::rate, 0.0f); }

int32_t ShmServer::GetBufferLength() {
    std::shared_lock lock(m_impl->mutex);
    const TableHeader* h = m_impl->Header();
    return h ? h->bufferLength : 0;
}

int32_t ShmServer::GetChannelCount() { return m_impl->Count(); }

namespace {
// The length comes from shared memory and is limited to the 256 units the entry's array holds.
std::u16string Text(const char16_t* p, uint16_t n) { return std::u16string(p, std::min<uint16_t>(n, kMaxNameChars)); }
}  // namespace

std::u16string ShmServer::GetChannelName(int32_t channel) {
    std::u16string v;
    m_impl->Field(channel, v, [](const TableEntry& e) { return Text(e.name, e.nameChars); });
    return v;
}
std::u16string ShmServer::GetChannelUnits(int32_t channel) {
    std::u16string v;
    m_impl->Field(channel, v, [](const TableEntry& e) { return Text(e.units, e.unitsChars); });
    return v;
}
float ShmServer::GetChannelMaxLevel(int32_t channel) { return m_impl->Member(channel, &TableEntry::maxLevel, 0.0f); }
float ShmServer::GetChannelMinLevel(int32_t channel) { return m_impl->Member(channel, &TableEntry::minLevel, 0.0f); }
float ShmServer::GetChannelReference(int32_t channel) { return m_impl->Member(channel, &TableEntry::reference, 0.0f); }
int32_t ShmServer::GetChannelMode(int32_t channel) { return m_impl->Member(channel, &TableEntry::mode, 0); }
int32_t ShmServer::GetChannelDeviceType(int32_t channel) { return m_impl->Member(channel, &TableEntry::deviceType, 0); }
int32_t ShmServer::GetChannelDeviceNumber(int32_t channel) {
    return m_impl->Member(channel, &TableEntry::deviceNumber, 0);
}
float ShmServer::GetChannelFactor(int32_t channel) { return m_impl->Member(channel, &TableEntry::factor, 0.0f); }

// An unknown channel or a missing server gives -1, the same value as a channel that has ended.
int32_t ShmServer::GetChannelState(int32_t channel) { return m_impl->Member(channel, &TableEntry::state, -1); }

float ShmServer::GetChannelLevel(int32_t channel) {
    Impl::Located c;
    if (!m_impl->Locate(channel, c)) return 0.0f;
    auto [memory, cap] = m_impl->RingOf(c.id, c.capacity);
    if (!memory) return 0.0f;
    // The level covers the last tenth of a second: at a rate of 48000 that is 4800 samples.
    return RingReader(memory->base, cap).Level(std::llround(0.1 * static_cast<double>(c.rate)));
}

double ShmServer::GetChannelTime(int32_t channel) {
    Impl::Located c;
    if (!m_impl->Locate(channel, c)) return ChannelStore::kNoDataTime;
    auto [memory, cap] = m_impl->RingOf(c.id, c.capacity);
    if (!memory) return ChannelStore::kNoDataTime;
    const RingReader r(memory->base, cap);
    // Only outputs derive their time from the ring's Time(); other kinds use the value kept in
    // Extra().
    if (c.kind != static_cast<int32_t>(ChannelKind::Output)) return r.Extra();
    const double t = r.Time();
    return t == ChannelStore::kNoDataTime || !std::isfinite(t) ? ChannelStore::kNoDataTime
                                                               : t + ChannelStore::kTimeSlack;
}

int32_t ShmServer::ReadChannelBlock(int32_t channel, int32_t, double time, int32_t count, float* buffer) {
    if (count < 0 || (count > 0 && buffer == nullptr) || !std::isfinite(time)) return -1;
    Impl::Located c;
    if (!m_impl->Locate(channel, c)) return -1;
    // Comes after Locate, so a read of zero samples still reports -1 for an unknown channel.
    if (count == 0) return 0;
    const double x = time * static_cast<double>(c.rate);
    // Keeps the product well inside the 64-bit range, beyond which llround has no defined result.
    if (std::fabs(x) > 1e15) return -1;
    auto [memory, cap] = m_impl->RingOf(c.id, c.capacity);
    // A known channel without a readable ring yields 0 samples, not an error.
    if (!memory) return 0;
    // Time becomes a sample number by rounding: 2.5 s at a rate of 1000 is sample 2500.
    return RingReader(memory->base, cap).Read(std::llround(x), count, buffer);
}

int32_t ShmServer::WriteOutputBlock(int32_t output, double time, int32_t count, const float* buffer) {
    if (count < 0 || (count > 0 && buffer == nullptr) || !std::isfinite(time)) return -1;
    std::shared_ptr<OwnOutput> o;
    {
        // Held only to copy the pointer, because the request below can take seconds.
        std::lock_guard lock(m_impl->outputsMutex);
        if (output < 0 || static_cast<size_t>(output) >= m_impl->outputs.size()) return -1;
        o = m_impl->outputs[static_cast<size_t>(output)];
    }
    std::lock_guard lock(o->mutex);
    // The ring is mapped on the first write, even one of zero samples, and kept for later ones.
    if (!o->writer.Valid()) {
        int32_t id = -1;
        float rate = 0.0f;
        if (!m_impl->OwnEntry(output, id, rate)) return -1;
        Writer w;
        w.Put<int32_t>(output);
        auto reply = m_impl->Request(MessageType::MapOutput, w.Bytes());
        if (!reply) return -1;
        Reader r(reply->payload.data(), reply->payload.size());
        int32_t rc = -1, gotId = -1, cap = 0;
        // The id must match the one just found in the table; a difference means the outputs
        // changed in between, and nothing is written.
        if (!r.Get(rc) || !r.Get(gotId) || !r.Get(cap) || rc != 0 || gotId != id || cap <= 0 ||
            cap > ChannelStore::kMaxBufferSamples) {
            if (reply->fd >= 0) close(reply->fd);
            return -1;
        }
        auto memory = MapDescriptor(reply->fd, RingBytes(cap), true);
        if (!memory) return -1;
        o->writer = RingWriter::Attach(std::move(memory), cap);
        o->id = id;
        // The rate comes from the table, so an output that was never given parameters also has the
        // right one.
        o->rate = rate;
    }
    if (count == 0) return 0;
    const double x = time * static_cast<double>(o->rate);
    if (std::fabs(x) > 1e15) return -1;
    o->writer.Write(std::llround(x), buffer, count);
    // The time is set after the samples, so it does not announce data that is not yet in the ring.
    o->writer.SetTime(time);
    return 0;
}

int32_t ShmServer::DeleteOutputChannels() {
    auto reply = m_impl->Request(MessageType::DeleteOutputs, {});
    if (!reply) return -1;
    // Reached only with an answer; without one, the local list stays and can still be restored.
    std::lock_guard lock(m_impl->outputsMutex);
    m_impl->outputs.clear();
    return Impl::ResultOf(*reply);
}

int32_t ShmServer::CreateOutputChannels(int32_t n) {
    if (n < 0 || n > ChannelStore::kMaxOutputsPerConnection) return -1;
    Writer w;
    w.Put<int32_t>(n);
    auto reply = m_impl->Request(MessageType::CreateOutputs, w.Bytes());
    if (!reply) return -1;
    const int32_t rc = Impl::ResultOf(*reply);
    if (rc != 0) return rc;
    std::lock_guard lock(m_impl->outputsMutex);
    // `n` is the total, not an addition: going from 2 to 5 keeps the first two with their
    // parameters and adds three, going from 5 to 2 drops the last three.
    m_impl->outputs.resize(static_cast<size_t>(n));
    for (auto& o : m_impl->outputs)
        if (!o) o = std::make_shared<OwnOutput>();
    return 0;
}

int32_t ShmServer::SetOutputChannelParams(int32_t output, const std::u16string& name, const std::u16string& units,
                                          float rate, float maxLevel, float minLevel, float reference) {
    std::shared_ptr<OwnOutput> o;
    {
        std::lock_guard lock(m_impl->outputsMutex);
        if (output < 0 || static_cast<size_t>(output) >= m_impl->outputs.size()) return -1;
        o = m_impl->outputs[static_cast<size_t>(output)];
    }
    if (!std::isfinite(rate) || rate <= 0.0f || rate > static_cast<float>(ChannelStore::kMaxRate)) return -1;
    if (!std::isfinite(maxLevel) || !std::isfinite(minLevel) || !std::isfinite(reference)) return -1;
    if (name.size() > kMaxNameChars || units.size() > kMaxNameChars) return -1;
    // Held across the request, so that no block is written with the old rate while the server
    // changes it.
    std::lock_guard lock(o->mutex);
    // The new values are kept apart until the server accepts them; a refused or unanswered request
    // leaves the record used for writing and restoring as it was.
    OwnOutput wanted;
    wanted.rate = rate;
    wanted.maxLevel = maxLevel;
    wanted.minLevel = minLevel;
    wanted.reference = reference;
    wanted.name = name;
    wanted.units = units;
    auto reply = m_impl->Request(MessageType::SetOutputParams, Impl::ParamsPayload(output, wanted));
    if (!reply) return -1;
    const int32_t rc = Impl::ResultOf(*reply);
    if (rc != 0) return rc;
    const bool newRate = o->rate != rate;
    o->rate = rate;
    o->maxLevel = maxLevel;
    o->minLevel = minLevel;
    o->reference = reference;
    o->name = name;
    o->units = units;
    o->hasParams = true;
    // The server emptied the history for a new rate: take the ring over again from its header.
    if (newRate && o->writer.Valid()) o->writer = RingWriter::Attach(o->writer.Memory(), o->writer.Capacity());
    return 0;
}

int32_t ShmServer::GetChannelId(int32_t channel, int32_t* id) {
    if (id == nullptr) return -1;
    int32_t v = 0;
    if (!m_impl->Field(channel, v, [](const TableEntry& e) { return e.id; })) {
        *id = 0;
        return -1;
    }
    *id = v;
    return 0;
}

int32_t ShmServer::GetOutputChannelId(int32_t output, int32_t* id) {
    if (id == nullptr) return -1;
    int32_t v = -1;
    float rate = 0.0f;
    {
        // The local range check comes first, and the lock is released before OwnEntry waits for
        // `mutex`.
        std::lock_guard lock(m_impl->outputsMutex);
        if (output < 0 || static_cast<size_t>(output) >= m_impl->outputs.size()) {
            *id = -1;
            return -1;
        }
    }
    if (!m_impl->OwnEntry(output, v, rate)) {
        *id = -1;
        return -1;
    }
    *id = v;
    return 0;
}

int ShmServer::Subscribe(ServerEventHandler handler) { return m_impl->handlers.Add(std::move(handler)); }

void ShmServer::Unsubscribe(int cookie) {
    if (cookie > 0) m_impl->handlers.Remove(0, cookie);
}

}  // namespace lyr::server::shm
