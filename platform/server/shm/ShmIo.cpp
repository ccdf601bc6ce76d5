/*
 * Creates, checks and maps memfd objects and moves framed messages, each with at most one
 * descriptor, over the control socket. A sealed object made here is passed beside a message, and
 * the receiving side hands the descriptor to a mapping or text-reading function, which owns it
 * from then on, also when it fails. Sending and receiving keep no state between calls. They rely
 * on the socket preserving message boundaries, so one sendmsg matches one recvmsg.
 */
#include "platform/server/shm/ShmIo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lyr::server::shm {
namespace {

// Reads errno, so it has to run before close() or another call can overwrite the value.
Error Sys(ErrorCode code, const std::string& what) { return Error(code, what + ": " + std::strerror(errno)); }

}  // namespace

std::string RunDir() {
    // A variable that is set but empty counts as unset and falls through to the next choice.
    if (const char* d = std::getenv("LYRSERVER_RUN_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/lyrserver";
    return "/tmp/lyrserver-" + std::to_string(getuid());
}

std::string DefaultSocketPath() { return RunDir() + "/lyrserver.sock"; }

Status EnsurePrivateDir(const std::string& dir) {
    // An existing entry is no error here; the checks below decide whether it may be used. Its mode
    // is never changed.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Sys(ErrorCode::Io, "cannot create '" + dir + "'");
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder fails the S_ISDIR test.
    if (lstat(dir.c_str(), &st) != 0) return Sys(ErrorCode::Io, "cannot inspect '" + dir + "'");
    if (!S_ISDIR(st.st_mode)) return Error(ErrorCode::Refused, "'" + dir + "' is not a folder");
    if (st.st_uid != getuid()) return Error(ErrorCode::Refused, "'" + dir + "' belongs to another user");
    // 077 selects the group and other bits: 0750 & 077 gives 050 and is refused, 0700 gives 0 and
    // passes.
    if ((st.st_mode & 077) != 0)
        return Error(ErrorCode::Refused, "'" + dir + "' is open to other users (mode not 0700)");
    return {};
}

std::shared_ptr<RingMemory> CreateSharedMemory(const std::string& name, size_t bytes) {
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
    const int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    // The size must be set before F_SEAL_GROW forbids changing it. No write seal is added, because
    // the ring has to stay writable.
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(fd);
        return nullptr;
    }
    // MapDescriptor closes fd itself on failure, so closing it here as well would be a double
    // close.
    return MapDescriptor(fd, bytes, true);
}

int CreateTextDescriptor(std::string_view text) {
    const int fd = memfd_create("lyrserver-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from `done`; an empty text skips
    // it and yields an empty sealed object.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // F_SEAL_WRITE has to come after the last write, which it would otherwise reject.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Result<std::string> ReadTextDescriptor(int fd, size_t bytes) {
    if (fd < 0) return Error(ErrorCode::Format, "no text descriptor");
    struct stat st {};
    // The announced size is checked before anything is allocated for it. An object longer than
    // `bytes` is accepted and only its start is read.
    if (bytes > kMaxTextBytes || fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) < bytes) {
        close(fd);
        return Error(ErrorCode::Format, "the text descriptor does not hold the bytes announced");
    }
    std::string text(bytes, '\0');
    size_t done = 0;
    while (done < bytes) {
        // A descriptor passed over a socket shares its file offset with the sender's, which stands
        // at the end after writing. pread names its own offset and so starts at 0 regardless.
        const ssize_t n = pread(fd, text.data() + done, bytes - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The error is built before close(), which could change errno.
            const Error e = n < 0 ? Sys(ErrorCode::Io, "reading the text descriptor")
                                  : Error(ErrorCode::Format, "the text descriptor ended early");
            close(fd);
            return e;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return text;
}

int ReadOnlyDescriptor(int fd) {
    // Opening through /proc gives a new open file description with its own access mode; dup()
    // would keep the read-write one. The caller still owns `fd` and also owns the result, -1 on
    // failure.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::shared_ptr<RingMemory> MapDescriptor(int fd, size_t bytes, bool writable) {
    struct stat st {};
    if (fd < 0) return nullptr;
    // A mapping larger than the object would raise SIGBUS when its tail is touched, and mmap
    // refuses a length of zero.
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) < bytes || bytes == 0) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto m = std::make_shared<RingMemory>();
    m->base = p;
    m->bytes = bytes;
    m->fd = fd;
    // The mapping and its descriptor are given up together, so `bytes` must stay the length that
    // was mapped.
    m->release = [](RingMemory& r) {
        munmap(r.base, r.bytes);
        close(r.fd);
    };
    return m;
}

Status SendMessage(int socket, MessageType type, uint32_t request, const std::vector<unsigned char>& payload, int fd,
                   bool wait) {
    // With a 16-byte header, the longest payload is 4096 - 16 = 4080 bytes.
    if (payload.size() + sizeof(MessageHeader) > kMaxMessage)
        return Error(ErrorCode::InvalidArgument, "message of " + std::to_string(payload.size()) + " bytes is too long");
    Writer w;
    PutHeader(w, {kMessageMagic, static_cast<uint16_t>(type), 0, request, static_cast<uint32_t>(payload.size())});
    w.PutBytes(payload.data(), payload.size());
    std::vector<unsigned char> buf = w.Bytes();
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The kernel gives the receiver its own duplicate; `fd` stays open here and remains the
    // caller's.
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        // Without `wait`, a full socket buffer returns Busy at once instead of blocking the
        // caller.
        const ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (n == static_cast<ssize_t>(buf.size())) return {};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Error(ErrorCode::Busy, "peer does not read");
        return Sys(ErrorCode::Closed, "send");
    }
}

Result<Message> ReceiveMessage(int socket) {
    unsigned char buf[kMaxMessage + 1];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for four descriptors although one is the limit, so that surplus ones arrive and can be
    // closed below.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    Message out;
    // Take every descriptor first, so that none leaks whatever the message holds.
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The data length divided by the size of an int: two descriptors take 8 bytes, 8 / 4 = 2.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    const auto closeAll = [&fds] {
        for (int fd : fds) close(fd);
    };
    if (n == 0) {
        closeAll();
        return Error(ErrorCode::Closed, "connection closed");
    }
    if (n < 0) {
        closeAll();
        return Sys(ErrorCode::Closed, "receive");
    }
    MessageHeader h{};
    // Truncated data or control, fewer than 16 bytes, or a second descriptor rejects the whole
    // message.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<size_t>(n) < sizeof h || fds.size() > 1) {
        closeAll();
        return Error(ErrorCode::Format, "malformed message");
    }
    Reader hr(buf, sizeof h);
    (void)GetHeader(hr, h);
    // The announced length must match exactly: a message of 20 bytes has to say 4.
    if (h.magic != kMessageMagic || h.flags != 0 || h.length != static_cast<size_t>(n) - sizeof h) {
        closeAll();
        return Error(ErrorCode::Format, "malformed message header");
    }
    out.type = static_cast<MessageType>(h.type);
    out.request = h.request;
    out.payload.assign(buf + sizeof h, buf + n);
    out.fd = fds.empty() ? -1 : fds[0];
    return out;
}

}  // namespace lyr::server::shm
