/*
 * Runs the channel server as one poll loop over a stop eventfd, a tick timer, a Unix listener and
 * the client sockets. Start claims the socket path, builds the store and the shared table,
 * subscribes to store events, opens the sources and fills the table; Run then loops until Stop.
 * Store events only mark the table dirty and queue up, and Broadcast later rebuilds the table and
 * sends them. Requests go from Serve through Handle to Reply, which also refreshes a dirty table
 * first. Samples do not travel through the sockets: clients get descriptors of shared rings, and
 * the recorders read the same rings.
 */
#include "platform/server/daemon/Daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/server/daemon/Acquisition.h"
#ifdef LYR_HAVE_DDS
#include "platform/server/dds/DdsSources.h"
#endif
#include "platform/server/shm/ShmIo.h"
#include "platform/sound/Sound.h"
#include "platform/text/TextUtf.h"

namespace lyr::server::daemon {
namespace {

using namespace lyr::server::shm;

// Also the listen backlog, so that a full set of clients may connect at once.
constexpr size_t kMaxClients = 256;
// Checked on timer ticks, so the real spacing is rounded up to a tick: with ticks of 0.1 s, a step
// comes every 0.1 s.
constexpr double kRecordEvery = 0.05;  // s between recording steps
constexpr int kMessagesPerRound = 64;
constexpr double kAcceptPause = 0.1;  // s without accepting after the descriptors ran out

// Reads errno, so it must follow the failed call before another call can overwrite the value.
Error Sys(ErrorCode code, const std::string& what) { return Error(code, what + ": " + std::strerror(errno)); }

// One accepted socket. `connection` stays null until a valid Hello, and destroying it takes the
// client's outputs out of the store. `number` keeps counting up, whereas `fd` values are reused by
// the kernel.
struct Client {
    int fd = -1;
    uint32_t number = 0;
    pid_t pid = 0;
    std::unique_ptr<ChannelStore::Connection> connection;
    bool hello = false;
};

// One channel written to a float32 WAV file as it arrives.
struct Recorder {
    int32_t id = 0;
    std::string name;
    std::string path;
    // Rate the file was opened with; SyncRecorders ends the recording when the channel's rate no
    // longer equals it.
    float rate = 0.0f;
    // Shared ownership keeps the ring mapped after its channel is gone, so CloseRecorder can still
    // write the last samples.
    std::shared_ptr<RingMemory> memory;
    int64_t capacity = 0;
    int64_t next = -1;  // next sample to write; -1 until the first look
    int64_t lost = 0;   // samples that left the ring before they were written
    // Null after a write error. The recorder then stays in the list, which keeps SyncRecorders
    // from opening another file for that channel.
    std::unique_ptr<sound::SoundWriter> writer;
};

// Turns a channel name into a single path component: "Ch 1/A" gives "Ch_1_A", ".x" gives "_.x" and
// an empty name gives "_". Bytes from 0x80 up pass unchanged so that multibyte UTF-8 characters
// stay whole. The loop variable is unsigned because isalnum does not accept negative values.
std::string FileNameOf(const std::string& name) {
    std::string out;
    for (unsigned char c : name)
        out.push_back(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c >= 0x80 ? c : '_');
    if (out.empty() || out[0] == '.') out = "_" + out;
    return out;
}

}  // namespace

struct Daemon::Impl {
    DaemonOptions options;
    std::shared_ptr<ChannelStore> store;
    std::string socketPath;
    std::string lockPath;
    int listenFd = -1;
    int lockFd = -1;
    int stopFd = -1;
    int timerFd = -1;
    std::shared_ptr<RingMemory> table;
    int tableReadOnlyFd = -1;
    uint64_t generation = 0;
    std::map<int, Client> clients;  // by socket
    uint32_t nextClient = 1;
    // Set when a store change has to reach the shared table; cleared by RebuildTable alone.
    bool tableDirty = true;
    // Events raised since the last Broadcast, in the order they came.
    std::vector<std::pair<ServerEvent, double>> pendingEvents;
    int eventCookie = -1;
    // Number of the last 0.1 s block produced; -1 makes the first tick produce.
    int64_t producedBlocks = -1;
    std::vector<std::unique_ptr<PushSource>> sources;
    std::vector<Recorder> recorders;
    double lastRecord = 0.0;
    bool warnedClients = false;
    double acceptPausedUntil = -1.0;
    std::vector<float> recordBuffer;  // one step of one recording

    std::string StatusText();

    // Also cleans up after a Start that failed halfway, hence the tests for null and -1. Sources
    // stop before the recorders drain, so nothing more is pushed behind their last read. The event
    // callback writes to members of this object, so it is unsubscribed while they still exist, but
    // after the clients' connections, which may raise events as they go.
    ~Impl() {
        for (auto& s : sources) s->Stop();
        FlushRecorders(true);
        for (auto& [fd, c] : clients) close(fd);
        clients.clear();
        if (store && eventCookie >= 0) store->UnsubscribeAll(eventCookie);
        if (listenFd >= 0) {
            close(listenFd);
            unlink(socketPath.c_str());
        }
        if (tableReadOnlyFd >= 0) close(tableReadOnlyFd);
        if (stopFd >= 0) close(stopFd);
        if (timerFd >= 0) close(timerFd);
        // The lock goes last: the socket name is already removed, so a successor that takes the
        // lock cannot have its new socket unlinked from here.
        if (lockFd >= 0) {
            unlink(lockPath.c_str());
            close(lockFd);
        }
    }

    // Needs only `options`. On failure the descriptors opened so far stay in their fields for the
    // destructor to close.
    Status Bind() {
        socketPath = options.socketPath.empty() ? DefaultSocketPath() : options.socketPath;
        const std::string dir = std::filesystem::path(socketPath).parent_path().string();
        if (Status s = EnsurePrivateDir(dir.empty() ? "." : dir); !s) return s;
        // The name belongs to the process holding the lock beside it; the kernel releases the
        // lock when that process dies, so only a stale socket is ever replaced.
        lockPath = socketPath + ".lock";
        lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd < 0) return Sys(ErrorCode::Io, "cannot open '" + lockPath + "'");
        if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            close(lockFd);
            // Back to -1 so that the destructor does not unlink the lock file that the other
            // process holds.
            lockFd = -1;
            return Error(ErrorCode::Busy, "another lyrserver serves '" + socketPath + "'");
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path needs room for its terminating zero, so a length equal to the array is refused
        // too: with the 108 bytes of Linux, 107 is the longest path.
        if (socketPath.size() >= sizeof addr.sun_path)
            return Error(ErrorCode::InvalidArgument, "socket path '" + socketPath + "' is too long");
        std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
        unlink(socketPath.c_str());
        // SOCK_SEQPACKET keeps message boundaries, so one receive yields one message.
        // SOCK_NONBLOCK lets Accept loop until the queue is empty.
        listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd < 0) return Sys(ErrorCode::Io, "socket");
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return Sys(ErrorCode::Io, "cannot bind '" + socketPath + "'");
        // Done before listen, while connection attempts are still refused, so nobody gets in under
        // the wider mode that bind may have left.
        chmod(socketPath.c_str(), 0600);
        if (listen(listenFd, static_cast<int>(kMaxClients)) != 0) return Sys(ErrorCode::Io, "listen");
        stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (stopFd < 0 || timerFd < 0) return Sys(ErrorCode::Io, "eventfd/timerfd");
        // The bounds give 500,000 to 100,000,000 ns. That is below one second, as tv_nsec
        // requires, and above zero, which would disarm the timer.
        const auto ns = static_cast<long>(std::clamp(options.tickSeconds, 0.0005, 0.1) * 1e9);
        itimerspec its{{0, ns}, {0, ns}};
        timerfd_settime(timerFd, 0, &its, nullptr);
        return {};
    }

    // Runs after the store exists, because the header carries its buffer length and clock rate.
    // The mapping stays writable here, while clients are handed the descriptor reopened read-only.
    Status MakeTable() {
        table = CreateSharedMemory("lyrserver-table", TableBytes(kMaxTableEntries));
        if (!table) return Sys(ErrorCode::Io, "cannot create the channel table");
        tableReadOnlyFd = ReadOnlyDescriptor(table->fd);
        if (tableReadOnlyFd < 0) return Sys(ErrorCode::Io, "cannot reopen the channel table read-only");
        auto* h = new (table->base) TableHeader{};
        h->magic = kTableMagic;
        h->version = kProtocolVersion;
        h->maxEntries = kMaxTableEntries;
        h->bufferLength = store->BufferLength();
        h->clockRate = store->ClockRate();
        return {};
    }

    // Writes the table under a sequence counter: `seq` goes up once before the entries change and
    // once after, for example from 4 to 5 to 6. A reader in another process that finds the counter
    // changed across its copy, or at the in-between parity, has to copy again. No lock is shared
    // with clients, so a stuck client cannot hold up the server.
    void RebuildTable() {
        auto* h = static_cast<TableHeader*>(table->base);
        auto* entries = reinterpret_cast<TableEntry*>(static_cast<char*>(table->base) + sizeof(TableHeader));
        const auto snap = store->Snapshot();
        h->seq.store(h->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // Keeps the entry writes below from becoming visible before the first step of `seq`; the
        // release store at the end does the same for the second step.
        std::atomic_thread_fence(std::memory_order_release);
        const size_t n = std::min<size_t>(snap.size(), kMaxTableEntries);
        for (size_t i = 0; i < n; ++i) {
            const auto& s = snap[i];
            TableEntry& e = entries[i];
            e.id = s.id;
            e.kind = static_cast<int32_t>(s.kind);
            e.owner = static_cast<uint32_t>(s.owner);
            e.state = s.ended ? 1 : 0;
            e.rate = s.params.rate;
            e.minLevel = s.params.minLevel;
            e.maxLevel = s.params.maxLevel;
            e.reference = s.params.reference;
            e.mode = s.params.mode;
            e.deviceType = s.params.deviceType;
            e.deviceNumber = s.params.deviceNumber;
            e.factor = s.params.factor;
            // Lengths count UTF-16 units, and longer texts are cut. No terminator is written, so
            // readers must go by these counts.
            e.nameChars = static_cast<uint16_t>(std::min<size_t>(s.params.name.size(), kMaxNameChars));
            e.unitsChars = static_cast<uint16_t>(std::min<size_t>(s.params.units.size(), kMaxNameChars));
            std::memcpy(e.name, s.params.name.data(), e.nameChars * sizeof(char16_t));
            std::memcpy(e.units, s.params.units.data(), e.unitsChars * sizeof(char16_t));
            // 0 tells clients that the channel has no ring yet; MapChannel refuses such a channel.
            e.capacity = s.memory ? static_cast<uint64_t>(s.capacity) : 0;
        }
        h->count = static_cast<uint32_t>(n);
        h->generation = ++generation;
        h->seq.store(h->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        tableDirty = false;
        // Recorders follow the same snapshot as the table, so a channel that appears, goes or
        // changes its rate is handled here, without a scan on every tick.
        SyncRecorders(snap);
    }

    // The table is rebuilt before the events go out, so a client that reads it on hearing of a
    // change already finds the new state.
    void Broadcast() {
        if (tableDirty) RebuildTable();
        // Takes the list away first: dropping a client below can raise new events, which must not
        // grow the vector being walked. They wait for the next Broadcast.
        auto events = std::move(pendingEvents);
        pendingEvents.clear();
        for (const auto& [event, arg] : events) {
            Writer w;
            w.Put<int32_t>(static_cast<int32_t>(event));
            w.Put<double>(arg);
            // Collected first because DropClient erases from `clients`, which would invalidate the
            // iteration.
            std::vector<int> slow;
            for (auto& [fd, c] : clients) {
                if (!c.hello) continue;
                // A client that does not read its events is dropped rather than waited for.
                if (!SendMessage(fd, MessageType::Event, 0, w.Bytes(), -1, false)) slow.push_back(fd);
            }
            for (int fd : slow) DropClient(fd);
        }
    }

    // An unknown descriptor is ignored. References and iterators to this client are dead
    // afterwards, so callers must return or look it up again.
    void DropClient(int fd) {
        auto it = clients.find(fd);
        if (it == clients.end()) return;
        // Dropping the connection removes its outputs: ChannelsChanged reaches the others.
        it->second.connection.reset();
        close(fd);
        clients.erase(it);
    }

    // Takes connections until the listener has none left, which ends the loop through the EAGAIN
    // of the non-blocking socket.
    void Accept() {
        for (;;) {
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors: the pending connection would keep the listener readable,
                // so it is left out of the poll for a while instead of spinning.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    acceptPausedUntil = store->Now() + kAcceptPause;
                return;
            }
            ucred cr{};
            socklen_t len = sizeof cr;
            // The kernel recorded these credentials when the peer connected, so the peer cannot
            // choose them. The pid is kept for the status text.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.uid != getuid()) {
                close(fd);  // same user only
                continue;
            }
            // The connection is accepted and then closed, so the peer sees the refusal and the
            // queue does not keep the listener readable. The warning is printed once per run.
            if (clients.size() >= kMaxClients) {
                if (!warnedClients) std::fprintf(stderr, "lyrserver: more than %zu clients, refusing\n", kMaxClients);
                warnedClients = true;
                close(fd);
                continue;
            }
            Client c;
            c.fd = fd;
            c.number = nextClient++;
            c.pid = cr.pid;
            clients.emplace(fd, std::move(c));
        }
    }

    // The payload is an int32 result followed by `extra`: a mapped channel answers 0, then its
    // capacity, with the ring's descriptor attached. `fd` remains the caller's to close. False
    // means that the send failed.
    bool Reply(Client& c, uint32_t request, int32_t result, const Writer& extra = Writer(), int fd = -1) {
        // The table shows a change before its requester hears of it.
        if (tableDirty) RebuildTable();
        Writer w;
        w.Put<int32_t>(result);
        w.PutBytes(extra.Bytes().data(), extra.Bytes().size());
        return SendMessage(c.fd, MessageType::Reply, request, w.Bytes(), fd, false).ok();
    }

    // The pointer goes into `snap` and lives only as long as that snapshot.
    const ChannelStore::Entry* FindEntry(const std::vector<ChannelStore::Entry>& snap, int32_t id) {
        for (const auto& e : snap)
            if (e.id == id) return &e;
        return nullptr;
    }

    // False: the message was malformed or the reply could not be sent; the client is closed.
    bool Handle(Client& c, const Message& m) {
        Reader r(m.payload.data(), m.payload.size());
        // Before Hello only Hello and Status pass, so the channel requests below may use
        // `c.connection` without a null test.
        if (!c.hello && m.type != MessageType::Hello && m.type != MessageType::Status) return false;
        switch (m.type) {
            case MessageType::Hello: {
                uint32_t version = 0;
                // Each request must be exactly as long as its fields; leftover bytes count as
                // malformed, here and in the cases below.
                if (!r.Get(version) || r.Left() != 0) return false;
                if (version != kProtocolVersion) {
                    // The client is told of the mismatch before the false return closes its
                    // socket.
                    Reply(c, m.request, -1);
                    return false;
                }
                c.connection = store->OpenConnection();
                c.hello = true;
                if (tableDirty) RebuildTable();
                Writer w;
                w.Put<uint32_t>(kProtocolVersion);
                w.Put<uint32_t>(static_cast<uint32_t>(TableBytes(kMaxTableEntries)));
                w.Put<uint32_t>(kMaxTableEntries);
                w.Put<uint32_t>(static_cast<uint32_t>(c.connection->ConnectionId()));
                w.Put<uint32_t>(0);
                return Reply(c, m.request, 0, w, tableReadOnlyFd);
            }
            case MessageType::MapChannel: {
                int32_t id = 0;
                if (!r.Get(id) || r.Left() != 0) return false;
                const auto snap = store->Snapshot();
                const auto* e = FindEntry(snap, id);
                if (!e || !e->memory) return Reply(c, m.request, -1);
                // A descriptor opened for this one request, read-only so that a client cannot
                // write into a channel it merely listens to. Sending gives the client its own
                // duplicate, so ours is closed in either case.
                const int ro = ReadOnlyDescriptor(e->memory->fd);
                if (ro < 0) return Reply(c, m.request, -1);
                Writer w;
                w.Put<int32_t>(static_cast<int32_t>(e->capacity));
                const bool ok = Reply(c, m.request, 0, w, ro);
                close(ro);
                return ok;
            }
            case MessageType::CreateOutputs: {
                int32_t n = 0;
                if (!r.Get(n) || r.Left() != 0) return false;
                // Every channel must fit the shared table.
                const auto snap = store->Snapshot();
                const auto own = std::count_if(snap.begin(), snap.end(), [&](const ChannelStore::Entry& e) {
                    return e.kind == ChannelKind::Output && e.owner == c.connection->ConnectionId();
                });
                // Outputs the client already has are counted within `n`: with 10 channels, 2 of
                // them its own, a request for 5 is checked as 10 + 3. The first test also keeps
                // the difference positive before it is cast to unsigned.
                if (n > own && snap.size() + static_cast<size_t>(n - own) > kMaxTableEntries)
                    return Reply(c, m.request, -1);
                const int32_t rc = c.connection->CreateOutputChannels(n);
                // Every output gets its history now, so that its table entry can be mapped.
                for (int32_t i = 0; rc == 0 && i < n; ++i) (void)c.connection->OutputMemory(i);
                // Set here as well as by events, because giving the outputs memory changes the
                // capacities shown in the table.
                tableDirty = true;
                return Reply(c, m.request, rc);
            }
            case MessageType::DeleteOutputs: {
                if (r.Left() != 0) return false;
                return Reply(c, m.request, c.connection->DeleteOutputChannels());
            }
            case MessageType::SetOutputParams: {
                OutputParamsWire p{};
                // The two texts must fill the rest of the message exactly: 8 name characters and 1
                // unit character need 18 bytes. The counts are limited first and added as size_t.
                if (!GetParams(r, p) || p.nameChars > kMaxNameChars || p.unitsChars > kMaxNameChars ||
                    r.Left() != (size_t{p.nameChars} + p.unitsChars) * sizeof(char16_t))
                    return false;
                std::u16string name, units;
                (void)r.GetText(name, p.nameChars);
                (void)r.GetText(units, p.unitsChars);
                const int32_t rc = c.connection->SetOutputChannelParams(p.output, name, units, p.rate, p.maxLevel,
                                                                        p.minLevel, p.reference);
                tableDirty = true;
                return Reply(c, m.request, rc);
            }
            case MessageType::MapOutput: {
                int32_t output = 0;
                if (!r.Get(output) || r.Left() != 0) return false;
                int32_t id = -1;
                // `output` is an index among this client's own outputs, so another client's ring
                // cannot be reached through it.
                auto memory =
                    c.connection->GetOutputChannelId(output, &id) == 0 ? c.connection->OutputMemory(output) : nullptr;
                if (!memory) return Reply(c, m.request, -1);
                Writer w;
                w.Put<int32_t>(id);
                w.Put<int32_t>(store->BufferLength());
                // Passes the ring's own descriptor, not a read-only one as in MapChannel, because
                // the client writes its output samples there itself.
                return Reply(c, m.request, 0, w, memory->fd);
            }
            case MessageType::Status: {
                if (r.Left() != 0) return false;
                // The text grows with the channels and clients, past any message: it travels
                // in a sealed memfd beside a reply that gives its length.
                const std::string text = StatusText();
                // A text above the limit, or a failed memfd, is answered with -1 and the client
                // stays connected.
                const int fd = text.size() <= kMaxTextBytes ? CreateTextDescriptor(text) : -1;
                if (fd < 0) return Reply(c, m.request, -1);
                Writer w;
                w.Put<uint32_t>(static_cast<uint32_t>(text.size()));
                const bool sent = Reply(c, m.request, 0, w, fd);
                close(fd);
                return sent;
            }
            default: return false;
        }
    }

    void Serve(int fd) {
        // A bounded number of messages per round, so that one busy client cannot starve the others.
        for (int n = 0; n < kMessagesPerRound; ++n) {
            // Looked up again for each message, since the Broadcast of the previous round may have
            // dropped this very client.
            auto it = clients.find(fd);
            if (it == clients.end()) return;
            pollfd p{fd, POLLIN, 0};
            // A zero timeout asks whether something is waiting, without blocking the loop. Hangups
            // and errors pass too, so that the receive fails and the client is dropped.
            if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
            auto m = ReceiveMessage(fd);
            if (!m) {
                DropClient(fd);
                return;
            }
            const bool ok = Handle(it->second, *m);
            if (m->fd >= 0) close(m->fd);  // clients send no descriptors
            if (!ok) {
                DropClient(fd);
                return;
            }
            // Sent after each message, so other clients hear of a change before the next request
            // is handled.
            Broadcast();
        }
    }

    // One timer step: produce, poll the sources, record, then broadcast. Broadcast comes last so
    // that events raised by the earlier steps go out in the same tick. The read clears the timer,
    // and ticks missed meanwhile merge into this one.
    void Tick() {
        uint64_t expirations = 0;
        (void)!read(timerFd, &expirations, sizeof expirations);
        const double now = store->Now();
        // Counts blocks of 0.1 s: at 1.234 s this is 12. The small addend lets a product such as
        // 2.9999999996 count as 3. ProduceAll runs once per change, even if several blocks have
        // passed.
        const auto blocks = static_cast<int64_t>(std::floor(now * 10.0 + 1e-6));
        if (blocks != producedBlocks) {
            producedBlocks = blocks;
            store->ProduceAll();
        }
        for (auto& s : sources) s->Poll(*store);
        if (now - lastRecord >= kRecordEvery) {
            lastRecord = now;
            FlushRecorders(false);
        }
        Broadcast();
    }

    // Starts a recorder for every chosen channel that has none, ends those of channels gone.
    void SyncRecorders(const std::vector<ChannelStore::Entry>& snap) {
        if (options.recordDir.empty()) return;
        // A WAV file has one fixed rate and a recorder reads one ring, so a change of either ends
        // the recording. The loop below then opens a new file for the channel if it still exists.
        std::erase_if(recorders, [&](Recorder& r) {
            const auto* e = FindEntry(snap, r.id);
            if (e && e->params.rate == r.rate && e->memory == r.memory) return false;
            CloseRecorder(r);
            return true;
        });
        for (const auto& e : snap) {
            if (e.kind == ChannelKind::Clock || !e.memory) continue;
            // An empty `recordChannels` chooses every channel that has a ring; otherwise the UTF-8
            // name must match an entry exactly.
            const std::string name = Utf16ToUtf8(e.params.name);
            if (!options.recordChannels.empty() &&
                std::find(options.recordChannels.begin(), options.recordChannels.end(), name) ==
                    options.recordChannels.end())
                continue;
            if (std::any_of(recorders.begin(), recorders.end(), [&](const Recorder& r) { return r.id == e.id; }))
                continue;
            // An output gets its file once its owner has named it (the default name changes).
            if (e.kind == ChannelKind::Output && options.recordChannels.empty() && name.rfind("Output ", 0) == 0)
                continue;
            Recorder r;
            r.id = e.id;
            r.name = name;
            r.rate = e.params.rate;
            r.memory = e.memory;
            r.capacity = e.capacity;
            std::string base = (std::filesystem::path(options.recordDir) / FileNameOf(name)).string();
            r.path = base + ".wav";
            // Existing files are kept: if "a.wav" exists the next is "a_1.wav", then "a_2.wav".
            for (int i = 1; std::filesystem::exists(r.path); ++i) r.path = base + "_" + std::to_string(i) + ".wav";
            sound::WriterOptions o;
            // The file gets a whole rate of at least 1: 44099.6 becomes 44100 and 0.3 becomes 1. A
            // difference above 0.001 Hz is reported below.
            o.rate = std::max(1.0, std::round(static_cast<double>(e.params.rate)));
            o.channels = 1;
            o.labels = {{name, Utf16ToUtf8(e.params.units)}};
            auto w = sound::SoundWriter::Create(r.path, o);
            if (!w) {
                std::fprintf(stderr, "lyrserver: cannot record '%s': %s\n", name.c_str(), w.error().reason.c_str());
                // No recorder is kept, so the next table rebuild tries this channel again.
                continue;
            }
            if (std::fabs(o.rate - e.params.rate) > 1e-3)
                std::fprintf(stderr, "lyrserver: '%s' runs at %.6g Hz; its file says %.0f Hz\n", name.c_str(),
                             e.params.rate, o.rate);
            r.writer = std::make_unique<sound::SoundWriter>(std::move(*w));
            recorders.push_back(std::move(r));
        }
    }

    // Writes what arrived since the last step and leaves `next` behind the last sample dealt with.
    // The caller must make sure that `writer` is set; it may be null on return, after a write
    // error.
    void StepRecorder(Recorder& r) {
        RingReader reader(r.memory->base, r.capacity);
        int64_t lo = 0, hi = 0;
        if (!reader.Held(lo, hi)) return;
        if (r.next < 0) r.next = lo;   // from the oldest sample still held
        if (hi < r.next) r.next = hi;  // an output that started a new run earlier
        std::vector<float>& buf = recordBuffer;
        // 65536 samples at a time; the buffer is shared by the recorders, which run one after
        // another.
        buf.resize(65536);
        while (r.next < hi) {
            const auto want = static_cast<int32_t>(std::min<int64_t>(hi - r.next, static_cast<int64_t>(buf.size())));
            const int32_t got = reader.Read(r.next, want, buf.data());
            if (got <= 0) {
                // The start left the ring: count what was lost and go on from the oldest held.
                if (!reader.Held(lo, hi) || lo <= r.next) return;
                r.lost += lo - r.next;
                r.next = lo;
                continue;
            }
            // The oldest samples were overwritten before the read, and the rest sit at the end of
            // the buffer. With `want` 1000 and `got` 900, writing starts at index 100, 100 samples
            // count as lost and `next` still moves by 1000.
            const int32_t skipped = want - got;  // a suffix was delivered
            if (skipped > 0) r.lost += skipped;
            if (Status s = r.writer->Write(buf.data() + skipped, got); !s) {
                std::fprintf(stderr, "lyrserver: recording '%s' stopped: %s\n", r.name.c_str(),
                             s.error().reason.c_str());
                r.writer.reset();
                return;
            }
            r.next += want;
        }
    }

    // Drains the ring before closing the file. StepRecorder may drop the writer on an error, hence
    // the second test. A repeated call does nothing, so the flush at the end of Run and the one in
    // the destructor do not clash.
    void CloseRecorder(Recorder& r) {
        if (!r.writer) return;
        StepRecorder(r);
        if (r.writer) {
            if (Status s = r.writer->Close(); !s)
                std::fprintf(stderr, "lyrserver: recording '%s': %s\n", r.name.c_str(), s.error().reason.c_str());
        }
        r.writer.reset();
    }

    void FlushRecorders(bool close) {
        for (auto& r : recorders) {
            if (close)
                CloseRecorder(r);
            else if (r.writer)
                StepRecorder(r);
        }
    }
};

Daemon::Daemon(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs for deleting it.
Daemon::~Daemon() = default;

// An early return destroys `impl`, whose destructor undoes the steps taken so far. Bind comes
// first, so a second server on the same path fails before it creates a store or opens devices.
Result<std::unique_ptr<Daemon>> Daemon::Start(DaemonOptions options) {
    auto impl = std::make_unique<Impl>();
    for (auto& c : options.channels) {
        if (c.source.kind != SourceSpec::Kind::File) continue;
        // Speed works by raising or lowering the rate of file channels: 8000 Hz at speed 2 runs at
        // 16000 Hz, up to kMaxRate. A speed that is zero, negative or not finite leaves the rate
        // alone.
        if (std::isfinite(options.speed) && options.speed > 0.0)
            c.rate = static_cast<float>(std::min<double>(c.rate * options.speed, ChannelStore::kMaxRate));
        c.source.once = !options.loop;
    }
    // `options` is moved from here on; the code below reads `impl->options`.
    impl->options = std::move(options);
    if (Status s = impl->Bind(); !s) return s.error();
    ChannelStore::Options so;
    so.clock = ChannelStore::ClockMode::RealTime;
    so.bufferSeconds = impl->options.bufferSeconds;
    // Rings are shared memory with a descriptor, which is what MapChannel and MapOutput hand to
    // clients.
    so.allocator = [](int64_t capacity) { return CreateSharedMemory("lyrserver-ring", RingBytes(capacity)); };
    std::vector<ChannelConfig> pushed;
    for (const auto& c : impl->options.channels)
        if (c.source.kind == SourceSpec::Kind::Pushed) pushed.push_back(c);
    impl->store = ChannelStore::Make(impl->options.channels, std::move(so));
    if (Status s = impl->MakeTable(); !s) return s.error();
    Impl* raw = impl.get();
    // Subscribed before the sources open, so that their events are seen. The callback only marks
    // and queues: nothing is sent or rebuilt while the store is in the middle of a change. The raw
    // pointer stays valid because the Impl itself does not move and unsubscribes in its
    // destructor.
    impl->eventCookie = impl->store->SubscribeAll([raw](ServerEvent e, double arg) {
        if (e == ServerEvent::ChannelsChanged || e == ServerEvent::ParametersChanged || e == ServerEvent::StateChanged)
            raw->tableDirty = true;
        raw->pendingEvents.emplace_back(e, arg);
    });
    if (!pushed.empty()) {
        auto sources = OpenAcquisition(*impl->store, pushed, impl->options.usbdaqRunDir);
        if (!sources) return sources.error();
        impl->sources = std::move(*sources);
    }
    if (!impl->options.ddsExport.empty() || !impl->options.ddsImport.empty()) {
#ifdef LYR_HAVE_DDS
        ddslink::DdsOptions dds;
        dds.serverName = impl->options.serverName;
        if (dds.serverName.empty()) {
            // Zeroed and passed with one byte less, so a host name that is cut short still ends in
            // a zero.
            char host[256] = {};
            if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
                std::snprintf(host, sizeof host, "lyrserver");
            dds.serverName = host;
        }
        dds.exportPatterns = impl->options.ddsExport;
        dds.importPatterns = impl->options.ddsImport;
        dds.prefix = impl->options.ddsPrefix;
        auto sources = ddslink::OpenDds(dds);
        if (!sources) return sources.error();
        for (auto& s : *sources) impl->sources.push_back(std::move(s));
#else
        return Error(ErrorCode::InvalidArgument,
                     "this lyrserver is built without Cyclone DDS: --dds-export and --dds-import are not available");
#endif
    }
    // Must precede the first RebuildTable, which already opens recording files in this folder.
    if (!impl->options.recordDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(impl->options.recordDir, ec);
        if (ec) return Error(ErrorCode::Io, "cannot create '" + impl->options.recordDir + "': " + ec.message());
    }
    impl->RebuildTable();
    return std::unique_ptr<Daemon>(new Daemon(std::move(impl)));
}

// Slots 0 to 2 are the stop event, the timer and the listener; clients follow from 3. The list is
// built anew each round because clients come and go.
Status Daemon::Run() {
    Impl& d = *m_impl;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({d.stopFd, POLLIN, 0});
        fds.push_back({d.timerFd, POLLIN, 0});
        const bool accepting = d.store->Now() >= d.acceptPausedUntil;
        // During a pause the listener keeps its slot but asks for no events, so the indexes stay
        // the same.
        fds.push_back({d.listenFd, static_cast<short>(accepting ? POLLIN : 0), 0});
        for (const auto& [fd, c] : d.clients) fds.push_back({fd, POLLIN, 0});
        const int n = poll(fds.data(), fds.size(), 1000);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Sys(ErrorCode::Io, "poll");
        }
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & POLLIN) d.Tick();
        if (fds[2].revents & POLLIN) d.Accept();
        // Tick and Accept may have dropped a client or reused its descriptor number since the
        // poll. Serve copes with both: it looks the number up and polls it again.
        for (size_t i = 3; i < fds.size(); ++i)
            if (fds[i].revents) d.Serve(fds[i].fd);
    }
    // Clients see the server go: their sockets close and they report no server.
    auto* h = static_cast<TableHeader*>(d.table->base);
    h->serverState = -1;
    d.FlushRecorders(true);
    return {};
}

// Only writes to an eventfd, so it can be called from another thread while Run waits. Run does not
// read the counter back, so a stop requested before Run makes it return in its first round.
void Daemon::Stop() {
    const uint64_t one = 1;
    (void)!write(m_impl->stopFd, &one, sizeof one);
}

const std::string& Daemon::SocketPath() const { return m_impl->socketPath; }

std::string Daemon::StatusText() { return m_impl->StatusText(); }

// Text for both Daemon::StatusText and the Status request, built from one snapshot so that its
// channel rows and output counts agree.
std::string Daemon::Impl::StatusText() {
    Impl& d = *this;
    const auto snap = d.store->Snapshot();
    const double now = d.store->Now();
    char line[512];
    std::snprintf(line, sizeof line, "lyrserver %s: time %.3f s, %zu channels, %zu clients, buffer %d samples\n",
                  d.socketPath.c_str(), now, snap.size(), d.clients.size(), d.store->BufferLength());
    std::string out = line;
    out += "  #  id kind    rate Hz  units  level      lag s  lost  name\n";
    for (size_t i = 0; i < snap.size(); ++i) {
        const auto& e = snap[i];
        float level = 0.0f;
        double time = e.time;
        if (e.memory) {
            RingReader r(e.memory->base, e.capacity);
            // Level over the last 0.1 s: 4800 samples at 48000 Hz.
            level = r.Level(std::llround(0.1 * e.params.rate));
            // Clients write outputs straight into the ring, so the ring and not the snapshot knows
            // how far they have come.
            if (e.kind == ChannelKind::Output) time = r.Time();
        }
        int64_t lost = 0;
        for (const auto& r : d.recorders)
            if (r.id == e.id) lost += r.lost;
        const char* kind = e.kind == ChannelKind::Clock ? "clock" : e.kind == ChannelKind::Input ? "input" : "output";
        // -1 stands for a channel without data yet; one that is ahead of the clock shows 0.
        const double lag = time == ChannelStore::kNoDataTime ? -1.0 : std::max(0.0, now - time);
        std::snprintf(line, sizeof line, "%3zu %3d %-6s %10.6g  %-5s %9.4g %9.3f %5lld  %s%s\n", i, e.id, kind,
                      e.params.rate, Utf16ToUtf8(e.params.units).c_str(), level, lag, static_cast<long long>(lost),
                      Utf16ToUtf8(e.params.name).c_str(), e.ended ? " (ended)" : "");
        out += line;
    }
    for (const auto& s : d.sources) out += "  " + s->StatusLine() + "\n";
    for (const auto& [fd, c] : d.clients) {
        int outputs = 0;
        for (const auto& e : snap)
            if (e.kind == ChannelKind::Output && c.connection && e.owner == c.connection->ConnectionId()) ++outputs;
        std::snprintf(line, sizeof line, "  client %u: pid %d, %d outputs\n", c.number, static_cast<int>(c.pid),
                      outputs);
        out += line;
    }
    for (const auto& r : d.recorders) out += "  recording " + r.name + " -> " + r.path + "\n";
    return out;
}

}  // namespace lyr::server::daemon
