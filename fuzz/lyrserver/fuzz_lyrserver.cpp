// Feeds a sequence of control messages to the lyrserver daemon over one connection: the input
// is split into records of [u16 length][type u16][payload], each sent as one message (with a
// correct or a wrong header, as the record's first byte says), replies are drained, and the
// connection is closed. The daemon runs in this process on a private socket, serving one
// generator channel; it must answer or close, never crash, and keep serving.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/SimServer.h"
#include "platform/server/daemon/Daemon.h"
#include "platform/server/shm/ShmProtocol.h"

namespace {

using namespace lyr::server;

struct Fixture {
    std::string socket;
    std::unique_ptr<daemon::Daemon> server;
    std::thread thread;

    Fixture() {
        char tmpl[] = "/tmp/fuzz-lyrserver-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        socket = std::string(tmpl) + "/run/s";
        daemon::DaemonOptions o;
        o.socketPath = socket;
        std::string error;
        o.channels = *SimServer::ParseConfig("U1 rate=1000 source=ramp(1)", &error);
        o.bufferSeconds = 1.0;
        auto d = daemon::Daemon::Start(std::move(o));
        if (!d) std::abort();
        server = std::move(*d);
        thread = std::thread([this] { (void)server->Run(); });
        static std::string folder;
        folder = tmpl;
        std::atexit([] { std::filesystem::remove_all(folder); });
    }
};

int Dial(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture;  // lives for the whole run
    const int fd = Dial(fixture->socket);
    size_t at = 0;
    int messages = 0;
    while (at + 3 <= size && messages < 32) {
        const uint8_t mode = data[at];
        const size_t length = std::min<size_t>(data[at + 1] | (size_t{data[at + 2]} << 8), size - at - 3);
        const uint8_t* body = data + at + 3;
        at += 3 + length;
        ++messages;
        std::vector<unsigned char> msg;
        if (mode & 1) {
            // A well-formed header around the record: type from its first two bytes.
            shm::MessageHeader h{shm::kMessageMagic, 0, 0, static_cast<uint32_t>(messages), 0};
            if (length >= 2) {
                std::memcpy(&h.type, body, 2);
                body += 2;
            }
            const size_t payload = length >= 2 ? length - 2 : 0;
            h.length = static_cast<uint32_t>(payload);
            msg.resize(sizeof h + payload);
            std::memcpy(msg.data(), &h, sizeof h);
            if (payload) std::memcpy(msg.data() + sizeof h, body, payload);
        } else {
            msg.assign(body, body + length);
        }
        if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) break;
        char reply[shm::kMaxMessage];
        msghdr m{};
        iovec iov{reply, sizeof reply};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
        for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr; c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_type != SCM_RIGHTS) continue;
            for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int got;
                std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
                close(got);
            }
        }
        if (n == 0) break;  // closed by the server: the message was refused
    }
    close(fd);
    return 0;
}
