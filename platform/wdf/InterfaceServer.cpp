/*
 * Serves devices to other processes over Unix sockets, one connection per open handle. Publish
 * claims a name through a lock file and adds a listener; Run polls the listeners, and AcceptOne
 * gives an admitted caller a slot and a thread in Serve, which turns messages into device-control
 * or observer calls and sends the replies. m_mutex guards the listeners, slots and retired
 * descriptors, and Wake makes Run look at them again. A served connection's descriptor is closed
 * only after its thread is joined, so the thread cannot find its number reused.
 */
#include "platform/wdf/InterfaceServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/wdf/ControlProtocol.h"
#include "platform/wdf/PassDescriptor.h"

namespace lyr::wdf {

namespace {

Error Errno(const std::string& what) { return Error(ErrorCode::Io, what + ": " + std::strerror(errno)); }

// Creates a folder with the given mode, or accepts an existing one that is a real folder
// owned by this user and not writable by others.
Status EnsureDir(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) == 0) {
        if (chmod(path.c_str(), mode) == 0) return {};  // the umask may have narrowed it
        return Errno("cannot set the mode of \"" + path + "\"");
    }
    if (errno != EEXIST) return Errno("cannot create folder \"" + path + "\"");
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a folder fails the next check instead of
    // being accepted.
    if (lstat(path.c_str(), &st) != 0) return Errno("cannot inspect \"" + path + "\"");
    if (!S_ISDIR(st.st_mode)) return Error(ErrorCode::InvalidArgument, "\"" + path + "\" is not a folder");
    if (st.st_uid != geteuid()) return Error(ErrorCode::Refused, "folder \"" + path + "\" belongs to another user");
    if (st.st_mode & S_IWOTH) return Error(ErrorCode::Refused, "folder \"" + path + "\" is writable by others");
    return {};
}

// Takes the name whose lock file is lockPath: the lock is held on return (the descriptor),
// -1 when another live process holds it, an Error when the file cannot be used. A lock
// file removed between opening and locking (its owner gave the name up) is opened again.
Result<int> LockName(const std::string& lockPath) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            // With O_CREAT, ENOENT means the folder is missing, not the file. Publish recognises
            // NotFound and creates the folder again. errno is read first, before building the
            // message can change it.
            const bool missingFolder = errno == ENOENT;
            Error e = Errno("cannot open lock file \"" + lockPath + "\"");
            if (missingFolder) e.code = ErrorCode::NotFound;
            return e;
        }
        // The lock belongs to this opening of the file, so a second Publish of the same name in
        // this very process is turned away too. The kernel drops the lock when its holder dies,
        // which frees the name without any cleanup.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            close(fd);
            if (e == EWOULDBLOCK) return -1;
            errno = e;
            return Errno("cannot lock \"" + lockPath + "\"");
        }
        // A lock on a file that has been unlinked protects nothing, since another process can
        // create and lock a new file under the same path. Matching device and inode numbers prove
        // that the locked file is the one the path names now.
        struct stat held, now;
        if (fstat(fd, &held) == 0 && stat(lockPath.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino)
            return fd;
        close(fd);
    }
    return Error(ErrorCode::Busy, "lock file \"" + lockPath + "\" keeps changing");
}

// Sends header and areas as one message, because the receiver checks the total size of a single
// message. Empty areas may be null. MSG_NOSIGNAL turns a departed peer into a false result instead
// of a SIGPIPE that would end the process.
bool SendAll(int fd, const ctl::MessageHeader& h, const std::uint8_t* a, std::size_t an, const std::uint8_t* b,
             std::size_t bn, int passFd = -1) {
    iovec iov[3] = {{const_cast<ctl::MessageHeader*>(&h), sizeof h},
                    {const_cast<std::uint8_t*>(a), an},
                    {const_cast<std::uint8_t*>(b), bn}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    PassDescriptor pass;
    if (passFd >= 0) pass.Attach(msg, passFd);
    ssize_t n;
    do n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof h + an + bn);
}

struct Received {
    std::vector<std::uint8_t> bytes;
    std::uint32_t pid = 0;
    bool hadDescriptor = false;
};

// Receives one message; false at end of connection or on error. Descriptors sent along
// are closed at once and reported.
bool ReceiveOne(int fd, Received* r, int timeoutMs) {
    if (timeoutMs >= 0) {
        pollfd p{fd, POLLIN, 0};
        int x;
        do x = poll(&p, 1, timeoutMs);
        while (x < 0 && errno == EINTR);
        if (x <= 0) return false;
    }
    // One byte more than the limit makes an oversized message visible: the limit is 48 + 8192 +
    // 65536 = 73776 bytes, so a receive of 73777 is recognised as too long.
    r->bytes.resize(ctl::kMaxMessage + 1);
    iovec iov{r->bytes.data(), r->bytes.size()};
    // Room for the sender's credentials and 16 descriptors. If more arrive than fit, the kernel
    // sets MSG_CTRUNC, which is reported below as a descriptor having been sent.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    r->hadDescriptor = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cr;
            std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
            r->pid = static_cast<std::uint32_t>(cr.pid);
        } else if (c->cmsg_type == SCM_RIGHTS) {
            r->hadDescriptor = true;
            // With 4-byte descriptors and a 16-byte control header, a cmsg_len of 24 means two
            // descriptors. Each must be closed here, or callers could use up this process's
            // descriptor table.
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                close(passed);
            }
        }
    }
    // An oversized message arrives as an empty one, which every reader rejects.
    const bool oversized = (msg.msg_flags & MSG_TRUNC) || static_cast<std::size_t>(n) > ctl::kMaxMessage;
    r->bytes.resize(oversized ? 0 : static_cast<std::size_t>(n));
    return true;
}

}  // namespace

// State of one open handle, and the mapper its driver reaches the caller through. broken is
// touched by the serving thread alone, so it is a plain bool; done is atomic because Reap reads it
// from another thread. The device is a bare pointer, so a device must be unpublished before it is
// destroyed.
struct InterfaceServer::Connection : CallerMapper {
    Device* device = nullptr;
    int fd = -1;
    std::uint32_t peerPid = 0;
    bool broken = false;            // the caller left or misbehaved; no more messages to it
    std::atomic<bool> done{false};  // the serving thread has finished

    // Map and unmap run on the connection's own thread, inside a request of this caller.
    NTSTATUS Map(const RingMemory& ring, bool lowAddress, std::uint64_t* address) override {
        if (broken) return STATUS_INVALID_DEVICE_STATE;
        ctl::MessageHeader h{};
        h.magic = ctl::kMagic;
        h.kind = ctl::kMapOffer;
        h.flags = lowAddress ? ctl::kFlagLowAddress : 0;
        h.information = ring.size();
        if (!SendAll(fd, h, nullptr, 0, nullptr, 0, ring.fd())) {
            broken = true;
            return STATUS_INVALID_DEVICE_STATE;
        }
        Received r;
        if (!ReceiveOne(fd, &r, 5000) || r.hadDescriptor || r.bytes.size() != sizeof(ctl::MessageHeader)) {
            broken = true;
            return STATUS_INVALID_DEVICE_STATE;
        }
        ctl::MessageHeader a;
        std::memcpy(&a, r.bytes.data(), sizeof a);
        if (a.magic != ctl::kMagic || a.kind != ctl::kMapResult) {
            broken = true;
            return STATUS_INVALID_DEVICE_STATE;
        }
        // Address 0 is a proper answer saying that the caller could not map the ring; the request
        // fails but the connection stays usable.
        if (a.information == 0) return STATUS_INSUFFICIENT_RESOURCES;
        *address = a.information;
        return STATUS_SUCCESS;
    }

    // Waits up to five seconds for the caller's answer. A failure is not returned to the driver;
    // it shows only in broken, which makes Serve end the connection once the current request
    // returns.
    void Unmap(std::uint64_t address, std::size_t length) override {
        if (broken) return;  // a caller that left took its mappings with it
        ctl::MessageHeader h{};
        h.magic = ctl::kMagic;
        h.kind = ctl::kUnmapOrder;
        h.information = address;
        h.callerAddress = length;
        if (!SendAll(fd, h, nullptr, 0, nullptr, 0)) {
            broken = true;
            return;
        }
        Received r;
        if (!ReceiveOne(fd, &r, 5000) || r.hadDescriptor || r.bytes.size() != sizeof(ctl::MessageHeader)) broken = true;
    }
};

// Variables that are set but empty count as unset. An empty result means no folder could be
// chosen, and Create answers that with NotFound.
std::string DefaultRunDir() {
    if (const char* d = std::getenv("USBDAQ_RUN_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/usbdaq";
    if (geteuid() == 0) return "/run/usbdaq";
    return {};
}

Result<std::unique_ptr<InterfaceServer>> InterfaceServer::Create(const std::string& runDir,
                                                                 InterfaceServerOptions options) {
    if (runDir.empty()) return Error(ErrorCode::NotFound, "no run folder: set USBDAQ_RUN_DIR or XDG_RUNTIME_DIR");
    if (options.maxConnectionsPerDevice == 0)
        return Error(ErrorCode::InvalidArgument, "at least one connection per device is needed");
    // Only the last folder of the path is created; its parent must already exist.
    if (Status s = EnsureDir(runDir, 0700); !s) return s.error();
    std::unique_ptr<InterfaceServer> server(new InterfaceServer(std::move(options)));
    server->m_runDir = runDir;
    server->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->m_wakeFd < 0) return Errno("eventfd");
    // A reserve that AcceptOne gives up when descriptors run out, to take a caller and refuse it
    // properly. Failing to open it is not fatal here, as AcceptOne tries again.
    server->m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return server;
}

// Adds to the eventfd's counter, so a wake sent while Run is not polling is kept until it does,
// and several wakes merge into one round.
void InterfaceServer::Wake() {
    const std::uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
}

void InterfaceServer::Notice(const std::string& line) {
    if (m_options.notice) m_options.notice(line);
}

std::vector<std::string> InterfaceServer::SocketPaths() const {
    std::lock_guard lk(m_mutex);
    std::vector<std::string> paths;
    for (const Listener& l : m_listeners) paths.push_back(l.path);
    return paths;
}

std::size_t InterfaceServer::ConnectionCount() const {
    std::lock_guard lk(m_mutex);
    return m_slots.size();
}

// The caller must hold m_mutex. Finished connections still count until they are reaped, which is
// why AcceptOne calls Reap first.
std::size_t InterfaceServer::ConnectionsOf(const Device& device) const {
    return static_cast<std::size_t>(
        std::count_if(m_slots.begin(), m_slots.end(), [&](const Slot& s) { return s.connection->device == &device; }));
}

void InterfaceServer::Release(const Listener& l) {
    // The socket goes first, then the lock file while still locked, so a server that opened
    // the lock file in between sees it replaced (LockName) and never serves a removed name.
    unlink(l.path.c_str());
    unlink((l.path + ".lock").c_str());
    close(l.lockFd);
}

// On return no serving thread uses the device any more. It must not be called from one of this
// device's own serving threads, which would then wait for itself.
void InterfaceServer::Unpublish(Device& device) {
    std::vector<Slot> ended;
    {
        std::lock_guard lk(m_mutex);
        for (auto it = m_listeners.begin(); it != m_listeners.end();) {
            if (it->device != &device) {
                ++it;
                continue;
            }
            Release(*it);
            // Run may be polling this descriptor right now. Closing it would let its number be
            // reused under the poll, so it is retired and Run closes it at the start of its next
            // round.
            if (m_running)
                m_retired.push_back(it->fd);
            else
                close(it->fd);
            it = m_listeners.erase(it);
        }
        for (auto it = m_slots.begin(); it != m_slots.end();) {
            if (it->connection->device != &device) {
                ++it;
                continue;
            }
            // Shutting down wakes a thread blocked in a receive, while the descriptor number stays
            // reserved until the thread is joined below.
            shutdown(it->connection->fd, SHUT_RDWR);
            ended.push_back(std::move(*it));
            it = m_slots.erase(it);
        }
    }
    Wake();
    // Joined without the mutex, since a request in progress may take long and Run and the other
    // methods need the lock meanwhile.
    for (auto& s : ended) {
        s.thread.join();
        close(s.connection->fd);
    }
}

InterfaceServer::~InterfaceServer() {
    Shutdown();
    if (m_wakeFd >= 0) close(m_wakeFd);
    if (m_spareFd >= 0) close(m_spareFd);
}

Result<std::string> InterfaceServer::Publish(Device& device, const std::string& prefix) {
    // Both strings become parts of a path, so neither may contain a slash. A leading dot in the
    // prefix is reserved for the hidden staging names used below.
    if (device.InterfaceClass().empty() || device.InterfaceClass().find('/') != std::string::npos || prefix.empty() ||
        prefix.find('/') != std::string::npos || prefix[0] == '.')
        return Error(ErrorCode::InvalidArgument,
                     "bad interface class or name \"" + device.InterfaceClass() + "/" + prefix + "\"");
    {
        std::lock_guard lk(m_mutex);
        if (m_shutDown) return Error(ErrorCode::Closed, "the interface server has shut down");
    }
    const std::string dir = m_runDir + "/" + device.InterfaceClass();
    constexpr int kMaxIndex = 1000;
    int enoent = 0;
    for (int n = 0; n < kMaxIndex; ++n) {
        // Checked again for each index, because another server that shuts down may remove the
        // folder between two attempts.
        if (Status s = EnsureDir(dir, 0700); !s) return s.error();
        const std::string name = prefix + "-" + std::to_string(n);
        const std::string path = dir + "/" + name;
        // The socket is bound and listening under a hidden name first and then renamed: a
        // client that finds the name can always connect (a socket that is bound but not yet
        // listening refuses connections).
        const std::string staging = dir + "/." + name;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The staging name is one character longer than the final one, so it is the one measured.
        // The >= leaves room for the terminating zero.
        if (staging.size() >= sizeof addr.sun_path)
            return Error(ErrorCode::InvalidArgument, "socket path \"" + path + "\" is too long");
        std::memcpy(addr.sun_path, staging.c_str(), staging.size() + 1);
        Result<int> lock = LockName(path + ".lock");
        if (!lock) {
            // Another server's shut-down may have removed the empty folder just now.
            if (lock.error().code == ErrorCode::NotFound && ++enoent < 8) {
                // Cancels the loop's increment so the same index is tried again. Seven such
                // retries are allowed; the eighth miss returns the error.
                --n;
                continue;
            }
            return lock.error();
        }
        // With "-0" and "-1" served by live processes, the loop goes on and publishes "-2".
        if (*lock < 0) continue;  // a live process serves this name
        const int lockFd = *lock;
        // Gives the name back: the lock file is removed while still locked, as in Release. The
        // Error argument is built before the call, so the errno it describes is the original one.
        auto fail = [&](Error e) {
            unlink((path + ".lock").c_str());
            close(lockFd);
            return e;
        };
        // The name is ours: a socket under it was left by a process that died.
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode))
                return fail(Error(ErrorCode::InvalidArgument, "\"" + path + "\" exists and is not a socket"));
            unlink(path.c_str());
        }
        unlink(staging.c_str());  // left by a process that died while publishing
        // Non-blocking, because a caller can leave between poll and accept, and a blocking accept
        // would then stall Run for all listeners.
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return fail(Errno("socket"));
        // Masking 0777 with 0117 leaves 0660, so the socket has its final mode from the moment it
        // exists. The umask belongs to the whole process and is put back right after the bind.
        const mode_t old = umask(0117);
        int b = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        umask(old);
        const int backlog = static_cast<int>(std::min<std::size_t>(m_options.maxConnectionsPerDevice, SOMAXCONN));
        // The order matters: rename comes last, so the public name appears only when mode and
        // listening state are in place. A failed step skips the rest.
        if (b != 0 || chmod(staging.c_str(), 0660) != 0 || listen(fd, backlog) != 0 ||
            rename(staging.c_str(), path.c_str()) != 0) {
            Error e = Errno("cannot listen on \"" + path + "\"");
            if (b == 0) unlink(staging.c_str());
            close(fd);
            return fail(std::move(e));
        }
        {
            std::lock_guard lk(m_mutex);
            // Checked a second time under the same lock that adds the listener. Either Shutdown
            // finds the listener in the list, or this sees the flag and takes the socket down
            // itself.
            if (m_shutDown) {
                close(fd);
                unlink(path.c_str());
                return fail(Error(ErrorCode::Closed, "the interface server has shut down"));
            }
            m_listeners.push_back({&device, fd, path, lockFd});
        }
        Wake();
        return name;
    }
    return Error(ErrorCode::Busy, "every name \"" + prefix + "-0\" to \"" + prefix + "-" +
                                      std::to_string(kMaxIndex - 1) + "\" under \"" + dir + "\" is taken");
}

// Takes ownership of fd and closes it whether or not the message went out. MSG_DONTWAIT keeps a
// caller that does not read from holding up the serving loop.
void InterfaceServer::Refuse(int fd, std::uint64_t limit) {
    ctl::MessageHeader h{};
    h.magic = ctl::kMagic;
    h.kind = ctl::kRefused;
    h.information = limit;
    (void)!send(fd, &h, sizeof h, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

// Runs on Run's thread without m_mutex held. True means polling can go on, even if nobody was
// admitted; false asks Run to leave the listeners alone for a pause.
bool InterfaceServer::AcceptOne(const Listener& listener) {
    int c = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        const int e = errno;
        // The caller has gone or a signal interrupted the call; nothing is short, so no pause is
        // needed.
        if (e == EAGAIN || e == EINTR || e == ECONNABORTED) return true;
        if (e != EMFILE && e != ENFILE) return false;  // e.g. out of memory: pause, try again later
        if (!m_exhaustionNoticed) {
            m_exhaustionNoticed = true;
            rlimit rl{};
            getrlimit(RLIMIT_NOFILE, &rl);
            Notice("out of file descriptors (limit " + std::to_string(rl.rlim_cur) +
                   "): connections are refused until handles close");
        }
        // Connections that ended since the poll began still hold their descriptors: freed,
        // they make room for this caller, which is then served instead of turned away.
        bool ending = false;
        {
            std::lock_guard lk(m_mutex);
            const std::size_t before = m_slots.size();
            Reap();
            if (m_slots.size() < before) return true;  // the listener stays readable: accepted next round
            ending = AnyHungUp();
        }
        // A connection whose caller hung up frees its descriptor as soon as its cleanup has run
        // (it wakes the serving loop then): the caller waits in the backlog for that moment,
        // but not for longer than kMaxDeferrals pauses of a cleanup that does not end.
        if (ending && m_deferrals < kMaxDeferrals) {
            ++m_deferrals;
            return false;
        }
        m_deferrals = 0;
        // The reserve descriptor makes room to take the connection and tell its caller.
        if (m_spareFd < 0) m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (m_spareFd < 0) return false;
        // Closing the reserve frees one descriptor for the accept, and Refuse closes the accepted
        // one, which frees it for reopening the reserve. If another thread takes the free
        // descriptor in between, the accept or the reopening fails, and a missing reserve leads to
        // a pause.
        close(m_spareFd);
        c = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) Refuse(c, 0);
        m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return m_spareFd >= 0;
    }
    m_deferrals = 0;
    int one = 1;
    // Makes the kernel attach the sender's process id to each message. A handle inherited by
    // another process is thus charged to the process that really sent the request.
    setsockopt(c, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    // Asks for room for two of the largest messages, 2 * 73776 = 147552 bytes, in each direction.
    int buf = static_cast<int>(2 * ctl::kMaxMessage);
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    auto conn = std::make_shared<Connection>();
    conn->device = listener.device;
    conn->fd = c;
    ucred cr{};
    socklen_t len = sizeof cr;
    // The process that connected; it is used for the open and until a message brings its own
    // sender's id.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) conn->peerPid = static_cast<std::uint32_t>(cr.pid);
    std::unique_lock lk(m_mutex);
    // A listener withdrawn since the poll began takes no more connections.
    auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                           [&](const Listener& l) { return l.fd == listener.fd && l.device == listener.device; });
    if (m_shutDown || it == m_listeners.end()) {
        close(c);
        return true;
    }
    Reap();
    if (ConnectionsOf(*listener.device) >= m_options.maxConnectionsPerDevice) {
        const bool first = !it->refusalNoticed;
        // Set through the iterator because listener is Run's copy, where the flag would be lost at
        // the next round. The path is copied since the iterator is valid only under the lock.
        it->refusalNoticed = true;
        const std::string path = it->path;
        // Unlocked before the notice, so that the callback may call methods that take the mutex.
        lk.unlock();
        Refuse(c, m_options.maxConnectionsPerDevice);
        if (first)
            Notice("\"" + path + "\" serves at most " + std::to_string(m_options.maxConnectionsPerDevice) +
                   " connections; further ones are refused");
        return true;
    }
    try {
        // The thread holds its own reference to the connection. If the thread cannot start, the
        // exception comes before anything is added to m_slots, so only the descriptor has to be
        // given up.
        m_slots.push_back({conn, std::thread([this, conn] { Serve(conn); })});
    } catch (const std::system_error& e) {
        lk.unlock();
        Refuse(c, 0);
        Notice(std::string("cannot start a connection's thread: ") + e.what());
    }
    return true;
}

// Blocks until stopFd becomes ready or poll fails. Returning leaves existing connections running;
// Shutdown or Unpublish ends them.
void InterfaceServer::Run(int stopFd) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPause = std::chrono::milliseconds(100);
    std::vector<pollfd> fds;
    std::vector<Listener> current;
    Clock::time_point resume{};  // listeners are not polled before this (out of descriptors)
    for (;;) {
        {
            std::lock_guard lk(m_mutex);
            m_running = true;
            // This thread is not polling at this point, so the retired descriptors can be closed
            // without their numbers being reused under it.
            for (int fd : m_retired) close(fd);
            m_retired.clear();
            Reap();
            // A copy, because polling and accepting happen without the mutex; AcceptOne checks
            // against the real list before it admits anyone.
            current = m_listeners;
        }
        fds.clear();
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({m_wakeFd, POLLIN, 0});
        const auto now = Clock::now();
        const bool paused = now < resume;
        // During a pause the listeners are left out altogether: a waiting caller keeps its
        // listener readable, so polling it would return at once and spin.
        if (!paused)
            for (const Listener& l : current) fds.push_back({l.fd, POLLIN, 0});
        // Rounded up, so 0.4 ms left becomes 1 ms; rounding down to 0 would spin until the pause
        // ends.
        const int timeout =
            paused ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(resume - now).count()) : -1;
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents) {
            std::uint64_t count = 0;
            (void)!read(m_wakeFd, &count, sizeof count);
            continue;  // take up the listeners as they are now, reap what ended
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // Entries 0 and 1 are the stop and wake descriptors, so entry i belongs to current[i -
            // 2]. After a failure the remaining listeners wait as well.
            if (!AcceptOne(current[i - 2])) {
                resume = Clock::now() + kPause;
                break;
            }
        }
    }
    std::lock_guard lk(m_mutex);
    m_running = false;
    for (int fd : m_retired) close(fd);
    m_retired.clear();
}

// Body of a connection's thread: opens the file object, handles one message at a time and closes
// the file when the loop ends. If the driver rejects the open, there is no file, the loop is
// skipped and the caller just sees the connection end.
void InterfaceServer::Serve(std::shared_ptr<Connection> c) {
    NTSTATUS s = STATUS_SUCCESS;
    // The connection passes itself as the mapper, so a driver's Map and Unmap calls travel over
    // this same socket.
    std::shared_ptr<FileObject> file = c->device->OpenFile(c->peerPid, c.get(), &s);
    std::uint32_t lastPid = c->peerPid;
    ConnectionObserver* const observer = m_options.observer;
    if (file && observer) observer->Opened(*c->device, *file, c->peerPid);
    Received r;  // reused: its buffer keeps its capacity between messages
    while (file) {
        if (!ReceiveOne(c->fd, &r, -1)) break;
        // Anything but a well-formed request ends this connection only.
        if (r.hadDescriptor || r.bytes.size() < sizeof(ctl::MessageHeader)) break;
        ctl::MessageHeader h;
        std::memcpy(&h, r.bytes.data(), sizeof h);
        const std::uint32_t in = h.inputLength, out = h.outputLength, callerLen = h.callerLength;
        const bool query = h.kind == ctl::kQuery;
        // The areas must fill the message exactly: 16 input bytes and 32 caller bytes need a
        // message of 48 + 16 + 32 = 96 bytes. A query may not carry caller bytes, and caller bytes
        // need a nonzero address.
        if (h.magic != ctl::kMagic || (h.kind != ctl::kRequest && !query) || in > ctl::kMaxBuffer ||
            out > ctl::kMaxBuffer || callerLen > ctl::kMaxCallerBytes || (query && callerLen) ||
            r.bytes.size() != sizeof h + in + callerLen || (callerLen && h.callerAddress == 0))
            break;
        if (r.pid) lastPid = r.pid;
        const std::uint8_t* p = r.bytes.data() + sizeof h;
        ctl::MessageHeader a{};
        a.magic = ctl::kMagic;
        a.kind = ctl::kReply;
        if (query) {
            std::vector<std::uint8_t> answer;
            if (observer) answer = observer->Query(*c->device, *file, h.code, {p, in});
            // An empty answer stands for "no answer", so an observer cannot report success with
            // zero bytes.
            a.status = answer.empty() ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
            // A longer answer is cut to the caller's buffer, and the information field then gives
            // the cut length.
            if (answer.size() > out) answer.resize(out);
            a.information = answer.size();
            a.outputLength = static_cast<std::uint32_t>(answer.size());
            if (!SendAll(c->fd, a, answer.data(), answer.size(), nullptr, 0)) break;
            continue;
        }
        CallerBuffer caller;
        caller.address = h.callerAddress;
        caller.bytes.assign(p + in, p + in + callerLen);
        DeviceControlRequest req(file.get(), lastPid, h.code, std::vector<std::uint8_t>(p, p + in), out,
                                 std::move(caller));
        c->device->DeviceControl(req);
        // The request lives on this stack frame, so the driver must finish it before returning.
        // One left open is completed as a failure, so the caller gets a reply instead of waiting
        // forever.
        if (!req.Completed()) req.CompleteWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
        if (observer) observer->Completed(*c->device, *file, req);
        // A Map or Unmap during the request may have lost the caller, and then there is nobody to
        // reply to.
        if (c->broken) break;
        auto output = req.Output();
        a.status = req.CompletionStatus();
        a.information = req.Information();
        a.outputLength = static_cast<std::uint32_t>(output.size());
        // The caller's buffer goes back whole, not just the probed range, and only if the driver
        // probed it for writing.
        const bool back = req.CallerWritten();
        a.callerLength = back ? static_cast<std::uint32_t>(req.Caller().bytes.size()) : 0;
        if (!SendAll(c->fd, a, output.data(), output.size(), back ? req.Caller().bytes.data() : nullptr,
                     a.callerLength))
            break;
    }
    // Set before CloseFile so that an Unmap from the driver's cleanup returns at once instead of
    // waiting for a caller that has left.
    c->broken = true;
    shutdown(c->fd, SHUT_RDWR);
    if (file) {
        c->device->CloseFile(*file, lastPid);
        if (observer) observer->Closed(*c->device, *file, lastPid);
    }
    // Must follow the close callbacks: from here on Reap may join this thread and close the
    // descriptor, so nothing after it may use the connection.
    c->done = true;
    Wake();  // the serving loop reaps this connection and frees its descriptor
}

// The caller must hold m_mutex, which keeps the descriptors from being closed meanwhile. No events
// are requested because poll reports POLLHUP regardless, and the zero timeout makes this a glance,
// not a wait.
bool InterfaceServer::AnyHungUp() const {
    std::vector<pollfd> fds;
    fds.reserve(m_slots.size());
    for (const Slot& s : m_slots) fds.push_back({s.connection->fd, 0, 0});
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return false;
    return std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return (p.revents & POLLHUP) != 0; });
}

// The caller must hold m_mutex. The join is brief even so, because done is set when a thread has
// only its final Wake left.
void InterfaceServer::Reap() {
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (it->connection->done) {
            it->thread.join();
            close(it->connection->fd);
            it = m_slots.erase(it);
        } else {
            ++it;
        }
    }
}

// The flag makes a repeated call return at once, such as the destructor's after an explicit
// shutdown, and makes Publish and AcceptOne turn away newcomers.
void InterfaceServer::Shutdown() {
    std::vector<Slot> slots;
    std::vector<Listener> listeners;
    {
        std::lock_guard lk(m_mutex);
        if (m_shutDown) return;
        m_shutDown = true;
        for (auto& s : m_slots) shutdown(s.connection->fd, SHUT_RDWR);
        // Moved out of the shared lists so that the joins below run without the mutex.
        slots.swap(m_slots);
        listeners.swap(m_listeners);
    }
    for (auto& s : slots) {
        s.thread.join();
        close(s.connection->fd);
    }
    for (const Listener& l : listeners) {
        close(l.fd);
        Release(l);
        // Only succeeds once the folder is empty: another host's sockets and lock files keep it.
        std::string dir = l.path.substr(0, l.path.rfind('/'));
        rmdir(dir.c_str());
    }
    std::lock_guard lk(m_mutex);
    for (int fd : m_retired) close(fd);
    m_retired.clear();
}

}  // namespace lyr::wdf
