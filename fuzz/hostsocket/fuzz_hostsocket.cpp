// The driver host's control socket as a whole: one connection to an interface server that
// serves a usbdaqA device on an emulated module, and a sequence of messages over it (well-
// formed requests and queries, raw bytes, headers with any fields, attached descriptors,
// reconnects), with every ring offer answered with a mapping, refused, answered wrongly or
// left by closing. Each input ends with the connection closed and the host idle.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/common/DriverHost.h"
#include "fuzz/drivers/DeviceRig.h"
#include "platform/wdf/ControlProtocol.h"
#include "platform/wdf/InterfaceServer.h"
#include "platform/wdf/Memory.h"
#include "platform/wdf/PassDescriptor.h"

namespace {

namespace ctl = lyr::wdf::ctl;

struct Rig {
    lyr::fuzz::DeviceRig device;
    lyr::usbdaq::StreamKeeper keeper{nullptr};
    std::unique_ptr<lyr::wdf::InterfaceServer> server;
    std::string socket;
    int stop = -1;
    std::thread serving;
};

Rig* rig = nullptr;

// The caller's side of one connection, answering the host's ring offers as told.
struct Caller {
    int fd = -1;
    std::vector<std::pair<void*, std::size_t>> mappings;

    bool Connect() {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, rig->socket.c_str(), sizeof a.sun_path - 1);
        int rc;
        do rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        while (rc < 0 && errno == EINTR);
        if (rc == 0) return true;
        Close();
        return false;
    }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~Caller() {
        Close();
        for (auto& [p, n] : mappings) munmap(p, n);
    }

    void Send(const std::vector<std::uint8_t>& bytes, bool withDescriptor) {
        iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        lyr::wdf::PassDescriptor pass;
        const int passed = withDescriptor ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
        if (passed >= 0) pass.Attach(msg, passed);
        ssize_t sent;
        do sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent < 0) Close();
        if (passed >= 0) close(passed);
    }

    void SendHeader(const ctl::MessageHeader& h) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(&h);
        Send({b, b + sizeof h}, false);
    }

    // Reads what the host sends until its reply, answering offers and orders on the way;
    // `answer` picks how a ring offer is answered. Ends the connection when the host does.
    void Pump(std::uint8_t answer) {
        std::vector<std::uint8_t> buf(ctl::kMaxMessage + 1);
        while (fd >= 0) {
            // A host that neither answers nor closes is stuck; libFuzzer's -timeout reports it.
            // Its timer signal interrupts the calls here, which then go on.
            pollfd p{fd, POLLIN, 0};
            int ready;
            do ready = poll(&p, 1, -1);
            while (ready < 0 && errno == EINTR);
            if (ready < 0) __builtin_trap();
            iovec iov{buf.data(), buf.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n;
            do n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
            while (n < 0 && errno == EINTR);
            int passed = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int f;
                    std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
                    if (passed < 0)
                        passed = f;
                    else
                        close(f);
                }
            }
            if (n < static_cast<ssize_t>(sizeof(ctl::MessageHeader))) {
                if (passed >= 0) close(passed);
                Close();
                return;
            }
            ctl::MessageHeader h;
            std::memcpy(&h, buf.data(), sizeof h);
            ctl::MessageHeader a{};
            a.magic = ctl::kMagic;
            if (h.kind == ctl::kMapOffer) {
                switch (answer & 3) {
                    case 0: {
                        void* m = passed >= 0 ? lyr::wdf::MapRingFd(passed, h.information,
                                                                    (h.flags & ctl::kFlagLowAddress) != 0)
                                              : nullptr;
                        if (m) mappings.emplace_back(m, h.information);
                        a.kind = ctl::kMapResult;
                        a.information = reinterpret_cast<std::uintptr_t>(m);
                        break;
                    }
                    case 1: a.kind = ctl::kMapResult; break;  // the mapping failed
                    case 2: a.kind = ctl::kRequest; break;    // not an answer at all
                    default:
                        if (passed >= 0) close(passed);
                        Close();  // the caller leaves with the offer open
                        return;
                }
                if (passed >= 0) close(passed);
                SendHeader(a);
                continue;
            }
            if (passed >= 0) close(passed);
            if (h.kind == ctl::kUnmapOrder) {
                void* at = reinterpret_cast<void*>(static_cast<std::uintptr_t>(h.information.get()));
                for (auto it = mappings.begin(); it != mappings.end(); ++it)
                    if (it->first == at) {
                        munmap(it->first, it->second);
                        mappings.erase(it);
                        break;
                    }
                a.kind = (answer & 4) ? ctl::kMapResult : ctl::kUnmapDone;
                SendHeader(a);
                continue;
            }
            return;  // a reply, a refusal, or something to end on
        }
    }
};

void Reset() {
    // A connection the input opened and left at once may still wait in the listener's backlog,
    // where the server's count does not see it, and be served during the next input. The
    // backlog is taken in order: once a last handle's query is answered, every earlier
    // connection has been accepted.
    {
        Caller last;
        if (last.Connect()) {
            ctl::MessageHeader h{};
            h.magic = ctl::kMagic;
            h.kind = ctl::kQuery;
            last.SendHeader(h);
            last.Pump(0);
        }
    }
    // The connections' cleanup has run once the server holds no connection.
    while (rig->server->ConnectionCount() != 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    rig->device.Reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rig = new Rig();
    static char tmpl[] = "/tmp/fuzz-hostsocket-XXXXXX";
    if (!mkdtemp(tmpl)) __builtin_trap();
    // The run folder goes with the process; the server keeps serving until then.
    std::atexit([] { std::filesystem::remove_all(tmpl); });
    lyr::wdf::InterfaceServerOptions options;
    options.observer = &rig->keeper;
    auto server = lyr::wdf::InterfaceServer::Create(tmpl, std::move(options));
    if (!server) __builtin_trap();
    rig->server = std::move(*server);
    auto name = rig->server->Publish(*rig->device.device, "usbdaqA");
    if (!name) __builtin_trap();
    rig->socket = std::string(tmpl) + "/" + rig->device.device->InterfaceClass() + "/" + *name;
    rig->stop = eventfd(0, EFD_CLOEXEC);
    rig->serving = std::thread([] { rig->server->Run(rig->stop); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lyr::fuzz::Reader in{data, size};
    {
        Caller c;
        for (int message = 0; message < 16 && in.n > 0; ++message) {
            if (c.fd < 0 && !c.Connect()) break;
            const std::uint8_t op = in.U8();
            ctl::MessageHeader h{};
            h.magic = ctl::kMagic;
            std::vector<std::uint8_t> bytes;
            bool descriptor = false;
            switch (op % 6) {
                case 0:
                case 1: {  // a well-formed request or query
                    const bool query = op % 6 == 1;
                    h.kind = query ? ctl::kQuery : ctl::kRequest;
                    h.code = query ? in.U8() % 4 : in.Code();
                    const std::uint32_t inLen = in.U16() % 2200, outLen = in.U16() % 2200;
                    const std::uint32_t callerLen = (!query && (op & 0x40)) ? in.U16() % 4096 : 0;
                    h.inputLength = inLen;
                    h.outputLength = outLen;
                    h.callerLength = callerLen;
                    h.callerAddress = callerLen ? 0x7F0000000000ull + (in.U16() & 0xFFF) : 0;
                    const auto* hb = reinterpret_cast<const std::uint8_t*>(&h);
                    bytes.assign(hb, hb + sizeof h);
                    const auto body = in.Bytes(inLen + callerLen);
                    bytes.insert(bytes.end(), body.begin(), body.end());
                    break;
                }
                case 2: bytes = in.Bytes(in.U16() % 600); break;  // anything
                case 3: {                                         // a header with any fields and a short tail
                    bytes = in.Bytes(sizeof h);
                    lyr::wdf::StoreLe<std::uint32_t>(bytes.data(), 0, ctl::kMagic);
                    const auto tail = in.Bytes(in.U8());
                    bytes.insert(bytes.end(), tail.begin(), tail.end());
                    break;
                }
                case 4: {  // a request with a descriptor attached
                    h.kind = ctl::kRequest;
                    h.code = lyr::usbdaq::IOCTL_DSP_GET_PARAMS;
                    const auto* hb = reinterpret_cast<const std::uint8_t*>(&h);
                    bytes.assign(hb, hb + sizeof h);
                    descriptor = true;
                    break;
                }
                default: c.Close(); continue;  // a new handle for the rest
            }
            c.Send(bytes, descriptor);
            c.Pump(op >> 3);
        }
    }
    Reset();
    return 0;
}
