/*
 * Finds device sockets below a run folder and talks to a driver host over a Unix sequenced-packet
 * connection. A call takes the handle's mutex and goes through Exchange, which sends one message
 * and then reads until the reply arrives. In between, the host may order shared pages to be mapped
 * or unmapped; these orders are carried out and answered on the same connection, so the mapping
 * list changes only inside an exchange. A failed exchange leaves its text in m_error and returns
 * false, while a driver's own failure travels in the status of a successful one.
 */
#include "platform/wdf/client/DeviceClient.h"

#include <dirent.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/wdf/ControlProtocol.h"
#include "platform/wdf/Memory.h"

namespace lyr::wdf::client {

namespace {

// A folder that cannot be opened gives an empty list, the same as a folder with no matches.
std::vector<std::string> ListDir(const std::string& path, bool sockets) {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        std::string full = path + "/" + e->d_name;
        // lstat does not follow symbolic links, so a link to a socket or folder is left out.
        if (lstat(full.c_str(), &st) != 0) continue;
        if (sockets ? S_ISSOCK(st.st_mode) : S_ISDIR(st.st_mode)) out.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::string RunDir() {
    // A variable set to an empty string counts as unset and falls through to the next choice.
    if (const char* d = std::getenv("USBDAQ_RUN_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/usbdaq";
    if (geteuid() == 0) return "/run/usbdaq";
    return {};
}

std::vector<std::string> FindDevices(const std::string& interfaceClass, const std::string& runDir) {
    std::vector<std::string> out;
    const std::string dir = runDir + "/" + interfaceClass;
    for (const std::string& n : ListDir(dir, true)) out.push_back(dir + "/" + n);
    return out;
}

std::vector<std::pair<std::string, std::string>> FindAllDevices(const std::string& runDir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& cls : ListDir(runDir, false))
        for (const std::string& path : FindDevices(cls, runDir)) out.emplace_back(cls, path);
    return out;
}

std::unique_ptr<DeviceHandle> DeviceHandle::Open(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters are
    // accepted and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) {
        if (error) *error = "device path \"" + path + "\" is too long";
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Sequenced packets keep message boundaries, so one recvmsg yields one message and no length
    // framing is needed.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (error) *error = "cannot open device \"" + path + "\": " + std::strerror(errno);
        // Closed only after the error text is built, because close may overwrite errno.
        if (fd >= 0) close(fd);
        return nullptr;
    }
    // A sequenced packet is sent in one piece and has to fit the socket buffer, hence room is
    // requested for more than the largest message.
    int buf = static_cast<int>(2 * ctl::kMaxMessage);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    std::unique_ptr<DeviceHandle> h(new DeviceHandle());
    h->m_fd = fd;
    return h;
}

DeviceHandle::~DeviceHandle() {
    std::lock_guard lk(m_mutex);
    for (auto& [p, n] : m_mappings) munmap(p, n);
    if (m_fd >= 0) close(m_fd);
}

std::size_t DeviceHandle::MappingCount() const {
    std::lock_guard lk(m_mutex);
    return m_mappings.size();
}

// Returns false so that callers can leave with the reason in one statement. A later success does
// not clear the text, so it is meaningful only after a failed call.
bool DeviceHandle::Fail(const std::string& why) {
    m_error = why;
    return false;
}

namespace {

std::string RefusalText(const ctl::MessageHeader& a) {
    // The information field carries the handle limit, with 0 reserved for descriptor shortage; a
    // value of 4 reads "already has 4 open handles, its limit".
    if (a.information == 0)
        return "the driver host refused the connection: it is out of file descriptors (try again when other "
               "handles have closed)";
    return "the driver host refused the connection: the device already has " + std::to_string(a.information.get()) +
           " open handles, its limit";
}

}  // namespace

std::string DeviceHandle::ClosedReason() {
    ctl::MessageHeader a{};
    // A host that closes while a request of ours is unread resets the connection: the error
    // comes first, the refusal it sent before closing after it.
    ssize_t n = recv(m_fd, &a, sizeof a, MSG_DONTWAIT);
    if (n < 0 && errno == ECONNRESET) n = recv(m_fd, &a, sizeof a, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof a) && a.magic == ctl::kMagic && a.kind == ctl::kRefused) return RefusalText(a);
    return "the driver host closed the connection";
}

bool DeviceHandle::DeviceIoControl(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                                   std::uint32_t outLength, std::uint32_t* bytesReturned, NTSTATUS* status,
                                   void* callerBuffer, std::uint32_t callerLength) {
    // Held for the whole exchange: replies carry no request number that is checked here, so a
    // second thread on the same socket could take the wrong one.
    std::lock_guard lk(m_mutex);
    return Exchange(ctl::kRequest, code, in, inLength, out, outLength, bytesReturned, status, callerBuffer,
                    callerLength);
}

bool DeviceHandle::HostQuery(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                             std::uint32_t outLength, std::uint32_t* bytesReturned, NTSTATUS* status) {
    std::lock_guard lk(m_mutex);
    return Exchange(ctl::kQuery, code, in, inLength, out, outLength, bytesReturned, status, nullptr, 0);
}

bool DeviceHandle::Exchange(std::uint16_t kind, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                            std::uint32_t outLength, std::uint32_t* bytesReturned, NTSTATUS* status, void* callerBuffer,
                            std::uint32_t callerLength) {
    // The size checks come before any socket use, so a call refused here leaves the connection
    // usable.
    if (inLength > ctl::kMaxBuffer || outLength > ctl::kMaxBuffer)
        return Fail("buffer of " + std::to_string(std::max(inLength, outLength)) + " bytes exceeds " +
                    std::to_string(ctl::kMaxBuffer));
    if (callerLength > ctl::kMaxCallerBytes)
        return Fail("caller buffer of " + std::to_string(callerLength) + " bytes exceeds " +
                    std::to_string(ctl::kMaxCallerBytes));
    ctl::MessageHeader h{};
    h.magic = ctl::kMagic;
    h.kind = kind;
    h.code = code;
    h.inputLength = inLength;
    h.outputLength = outLength;
    h.callerAddress = callerLength ? reinterpret_cast<std::uintptr_t>(callerBuffer) : 0;
    h.callerLength = callerLength;
    // Header, input and caller bytes leave as one packet. The const_cast is needed because iovec
    // has no const form; sendmsg only reads from it.
    iovec iov[3] = {{&h, sizeof h}, {const_cast<void*>(in), inLength}, {callerBuffer, callerLength}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    ssize_t n;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    do n = sendmsg(m_fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof h + inLength + callerLength)) {
        // Copied at once, since the calls that build the error text may change errno.
        const int e = errno;
        if (e == EPIPE || e == ECONNRESET) return Fail(ClosedReason());
        return Fail(std::string("request not sent: ") + std::strerror(e));
    }

    std::vector<std::uint8_t>& buf = m_rx;
    // The extra byte makes an over-long message read as kMaxMessage + 1 bytes, rather than pass
    // for one of exactly the maximum size.
    buf.resize(ctl::kMaxMessage + 1);
    for (;;) {
        iovec riov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr r{};
        r.msg_iov = &riov;
        r.msg_iovlen = 1;
        r.msg_control = control;
        r.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec on arrival, leaving no gap in
        // which another thread's exec could inherit them.
        do n = recvmsg(m_fd, &r, MSG_CMSG_CLOEXEC);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == ECONNRESET) return Fail(ClosedReason());
        if (n <= 0) return Fail("the driver host closed the connection");
        int passed = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&r); c; c = CMSG_NXTHDR(&r, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // The payload length divided by the descriptor size: on 64-bit Linux, two
                // descriptors give (24 - 16) / 4 = 2.
                std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int f;
                    std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    // Only the first descriptor is kept. The others are closed here because this
                    // process owns what it receives, and the paths below must likewise close the
                    // kept one.
                    if (passed < 0)
                        passed = f;
                    else
                        close(f);
                }
            }
        }
        if (static_cast<std::size_t>(n) < sizeof(ctl::MessageHeader)) {
            if (passed >= 0) close(passed);
            return Fail("malformed message from the driver host");
        }
        ctl::MessageHeader a;
        std::memcpy(&a, buf.data(), sizeof a);
        if (a.magic != ctl::kMagic) {
            if (passed >= 0) close(passed);
            return Fail("malformed message from the driver host");
        }
        if (a.kind == ctl::kMapOffer) {
            ctl::MessageHeader res{};
            res.magic = ctl::kMagic;
            res.kind = ctl::kMapResult;
            const std::size_t length = a.information;
            // When the offer has no descriptor or no length, or the mapping fails, information
            // stays 0 and the host is still answered, as it waits for a result.
            if (passed >= 0 && length > 0) {
                void* p = MapRingFd(passed, length, (a.flags & ctl::kFlagLowAddress) != 0);
                if (p) {
                    // Recorded before the answer is sent, so the destructor removes the mapping
                    // even if that send fails.
                    m_mappings.emplace_back(p, length);
                    res.information = reinterpret_cast<std::uintptr_t>(p);
                }
            }
            if (passed >= 0) close(passed);  // the mapping keeps the pages
            if (send(m_fd, &res, sizeof res, MSG_NOSIGNAL) != sizeof res) return Fail("connection lost while mapping");
            continue;
        }
        if (passed >= 0) close(passed);
        if (a.kind == ctl::kRefused) return Fail(RefusalText(a));
        if (a.kind == ctl::kUnmapOrder) {
            void* p = reinterpret_cast<void*>(static_cast<std::uintptr_t>(a.information.get()));
            auto it = std::find_if(m_mappings.begin(), m_mappings.end(), [&](auto& m) { return m.first == p; });
            // Only an address this handle mapped itself is unmapped; an unknown one is left alone,
            // yet the order is still acknowledged.
            if (it != m_mappings.end()) {
                munmap(it->first, it->second);
                m_mappings.erase(it);
            }
            ctl::MessageHeader done{};
            done.magic = ctl::kMagic;
            done.kind = ctl::kUnmapDone;
            if (send(m_fd, &done, sizeof done, MSG_NOSIGNAL) != sizeof done)
                return Fail("connection lost while unmapping");
            continue;
        }
        if (a.kind != ctl::kReply) return Fail("unexpected message from the driver host");
        const std::uint32_t outBytes = a.outputLength, back = a.callerLength;
        // Caller bytes come back in full or not at all, and the packet size must match exactly.
        // With callerLength 1000, a reply of 16 output bytes is the header plus 16 or plus 1016
        // bytes.
        if (outBytes > outLength || (back && back != callerLength) ||
            static_cast<std::size_t>(n) != sizeof a + outBytes + back)
            return Fail("malformed reply from the driver host");
        if (outBytes) std::memcpy(out, buf.data() + sizeof a, outBytes);
        if (back) std::memcpy(callerBuffer, buf.data() + sizeof a + outBytes, back);
        // Capped at the bytes really delivered: information 100 with 16 output bytes reports 16.
        if (bytesReturned)
            *bytesReturned = static_cast<std::uint32_t>(std::min<std::uint64_t>(a.information, outBytes));
        if (status) *status = a.status;
        return true;
    }
}

}  // namespace lyr::wdf::client
