#include "platform/wdf/InterfaceServer.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/wdf/ControlProtocol.h"

namespace lyr::wdf {

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Creates a folder with the given mode, or accepts an existing one that is a real folder
// owned by this user and not writable by others.
bool EnsureDir(const std::string& path, mode_t mode, std::string* error) {
    if (mkdir(path.c_str(), mode) == 0) {
        if (chmod(path.c_str(), mode) == 0) return true;  // the umask may have narrowed it
        *error = Errno("cannot set the mode of \"" + path + "\"");
        return false;
    }
    if (errno != EEXIST) {
        *error = Errno("cannot create folder \"" + path + "\"");
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *error = Errno("cannot inspect \"" + path + "\"");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "\"" + path + "\" is not a folder";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = "folder \"" + path + "\" belongs to another user";
        return false;
    }
    if (st.st_mode & S_IWOTH) {
        *error = "folder \"" + path + "\" is writable by others";
        return false;
    }
    return true;
}

bool SendAll(int fd, const ctl::MessageHeader& h, const std::uint8_t* a, std::size_t an, const std::uint8_t* b,
             std::size_t bn, int passFd = -1) {
    iovec iov[3] = {{const_cast<ctl::MessageHeader*>(&h), sizeof h},
                    {const_cast<std::uint8_t*>(a), an},
                    {const_cast<std::uint8_t*>(b), bn}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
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
    r->bytes.resize(ctl::kMaxMessage + 1);
    iovec iov{r->bytes.data(), r->bytes.size()};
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
        if (a.information == 0) return STATUS_INSUFFICIENT_RESOURCES;
        *address = a.information;
        return STATUS_SUCCESS;
    }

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

std::string DefaultRunDir() {
    if (const char* d = std::getenv("USBDAQ_RUN_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/usbdaq";
    if (geteuid() == 0) return "/run/usbdaq";
    return {};
}

bool InterfaceServer::Create(const std::string& runDir, std::unique_ptr<InterfaceServer>* out, std::string* error) {
    if (runDir.empty()) {
        *error = "no run folder: set USBDAQ_RUN_DIR or XDG_RUNTIME_DIR";
        return false;
    }
    if (!EnsureDir(runDir, 0700, error)) return false;
    std::unique_ptr<InterfaceServer> server(new InterfaceServer());
    server->m_runDir = runDir;
    server->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->m_wakeFd < 0) {
        *error = Errno("eventfd");
        return false;
    }
    *out = std::move(server);
    return true;
}

void InterfaceServer::Wake() {
    const std::uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
}

std::vector<std::string> InterfaceServer::SocketPaths() const {
    std::lock_guard lk(m_mutex);
    std::vector<std::string> paths;
    for (const Listener& l : m_listeners) paths.push_back(l.path);
    return paths;
}

void InterfaceServer::Unpublish(Device& device) {
    std::vector<Slot> ended;
    {
        std::lock_guard lk(m_mutex);
        for (auto it = m_listeners.begin(); it != m_listeners.end();) {
            if (it->device != &device) {
                ++it;
                continue;
            }
            unlink(it->path.c_str());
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
            shutdown(it->connection->fd, SHUT_RDWR);
            ended.push_back(std::move(*it));
            it = m_slots.erase(it);
        }
    }
    Wake();
    for (auto& s : ended) {
        s.thread.join();
        close(s.connection->fd);
    }
}

InterfaceServer::~InterfaceServer() {
    Shutdown();
    if (m_wakeFd >= 0) close(m_wakeFd);
}

bool InterfaceServer::Publish(Device& device, const std::string& name, std::string* error) {
    if (device.InterfaceClass().empty() || device.InterfaceClass().find('/') != std::string::npos ||
        name.find('/') != std::string::npos) {
        *error = "bad interface class or name \"" + device.InterfaceClass() + "/" + name + "\"";
        return false;
    }
    const std::string dir = m_runDir + "/" + device.InterfaceClass();
    if (!EnsureDir(dir, 0700, error)) return false;
    const std::string path = dir + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *error = "socket path \"" + path + "\" is too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "\"" + path + "\" exists and is not a socket";
            return false;
        }
        unlink(path.c_str());  // left behind by a host that did not shut down
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = Errno("socket");
        return false;
    }
    const mode_t old = umask(0117);
    int b = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (b != 0 || chmod(path.c_str(), 0660) != 0 || listen(fd, 16) != 0) {
        *error = Errno("cannot listen on \"" + path + "\"");
        close(fd);
        return false;
    }
    {
        std::lock_guard lk(m_mutex);
        if (m_shutDown) {
            close(fd);
            unlink(path.c_str());
            *error = "the interface server has shut down";
            return false;
        }
        m_listeners.push_back({&device, fd, path});
    }
    Wake();
    return true;
}

void InterfaceServer::Run(int stopFd) {
    std::vector<pollfd> fds;
    std::vector<Listener> current;
    for (;;) {
        {
            std::lock_guard lk(m_mutex);
            m_running = true;
            for (int fd : m_retired) close(fd);
            m_retired.clear();
            current = m_listeners;
        }
        fds.clear();
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({m_wakeFd, POLLIN, 0});
        for (const Listener& l : current) fds.push_back({l.fd, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno != EINTR) break;
        if (n < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents) {
            std::uint64_t count = 0;
            (void)!read(m_wakeFd, &count, sizeof count);
            continue;  // take up the listeners as they are now
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1;
            setsockopt(c, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
            int buf = static_cast<int>(2 * ctl::kMaxMessage);
            setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
            setsockopt(c, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
            auto conn = std::make_shared<Connection>();
            conn->device = current[i - 2].device;
            conn->fd = c;
            ucred cr{};
            socklen_t len = sizeof cr;
            if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0)
                conn->peerPid = static_cast<std::uint32_t>(cr.pid);
            std::lock_guard lk(m_mutex);
            // A listener withdrawn since the poll began takes no more connections.
            const bool published = std::any_of(m_listeners.begin(), m_listeners.end(), [&](const Listener& l) {
                return l.fd == fds[i].fd && l.device == conn->device;
            });
            if (m_shutDown || !published) {
                close(c);
                continue;
            }
            Reap();
            m_slots.push_back({conn, std::thread([this, conn] { Serve(conn); })});
        }
    }
    std::lock_guard lk(m_mutex);
    m_running = false;
    for (int fd : m_retired) close(fd);
    m_retired.clear();
}

void InterfaceServer::Serve(std::shared_ptr<Connection> c) {
    NTSTATUS s = STATUS_SUCCESS;
    std::shared_ptr<FileObject> file = c->device->OpenFile(c->peerPid, c.get(), &s);
    std::uint32_t lastPid = c->peerPid;
    Received r;  // reused: its buffer keeps its capacity between messages
    while (file) {
        if (!ReceiveOne(c->fd, &r, -1)) break;
        // Anything but a well-formed request ends this connection only.
        if (r.hadDescriptor || r.bytes.size() < sizeof(ctl::MessageHeader)) break;
        ctl::MessageHeader h;
        std::memcpy(&h, r.bytes.data(), sizeof h);
        const std::uint32_t in = h.inputLength, out = h.outputLength, callerLen = h.callerLength;
        if (h.magic != ctl::kMagic || h.kind != ctl::kRequest || in > ctl::kMaxBuffer || out > ctl::kMaxBuffer ||
            callerLen > ctl::kMaxCallerBytes || r.bytes.size() != sizeof h + in + callerLen ||
            (callerLen && h.callerAddress == 0))
            break;
        if (r.pid) lastPid = r.pid;
        const std::uint8_t* p = r.bytes.data() + sizeof h;
        CallerBuffer caller;
        caller.address = h.callerAddress;
        caller.bytes.assign(p + in, p + in + callerLen);
        DeviceControlRequest req(file.get(), lastPid, h.code, std::vector<std::uint8_t>(p, p + in), out,
                                 std::move(caller));
        c->device->DeviceControl(req);
        if (!req.Completed()) req.CompleteWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
        if (c->broken) break;
        auto output = req.Output();
        ctl::MessageHeader a{};
        a.magic = ctl::kMagic;
        a.kind = ctl::kReply;
        a.status = req.CompletionStatus();
        a.information = req.Information();
        a.outputLength = static_cast<std::uint32_t>(output.size());
        const bool back = req.CallerWritten();
        a.callerLength = back ? static_cast<std::uint32_t>(req.Caller().bytes.size()) : 0;
        if (!SendAll(c->fd, a, output.data(), output.size(), back ? req.Caller().bytes.data() : nullptr,
                     a.callerLength))
            break;
    }
    c->broken = true;
    shutdown(c->fd, SHUT_RDWR);
    if (file) c->device->CloseFile(*file, lastPid);
    c->done = true;
}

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

void InterfaceServer::Shutdown() {
    std::vector<Slot> slots;
    std::vector<Listener> listeners;
    {
        std::lock_guard lk(m_mutex);
        if (m_shutDown) return;
        m_shutDown = true;
        for (auto& s : m_slots) shutdown(s.connection->fd, SHUT_RDWR);
        slots.swap(m_slots);
        listeners.swap(m_listeners);
    }
    for (auto& s : slots) {
        s.thread.join();
        close(s.connection->fd);
    }
    for (const Listener& l : listeners) {
        close(l.fd);
        unlink(l.path.c_str());
        std::string dir = l.path.substr(0, l.path.rfind('/'));
        rmdir(dir.c_str());  // only succeeds once the folder is empty
    }
    std::lock_guard lk(m_mutex);
    for (int fd : m_retired) close(fd);
    m_retired.clear();
}

}  // namespace lyr::wdf
