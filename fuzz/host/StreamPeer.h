#pragma once
// The peer end of a fuzzed connection, shared by the stream targets: it writes the fuzzer's
// bytes, reads what the link answers and notices the link's end, each wait bounded. Each
// target includes it from its one source file (it defines the sanitizer options below).

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/host/HostProtocol.h"

namespace lyr::host::fuzz {

constexpr int kWaitMs = 5000;  // far beyond any honest wait; reached only by a hung link

inline void Require(bool condition) {
    if (!condition) __builtin_trap();
}

inline void WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        Require(n > 0 || errno == EINTR);
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
}

inline std::vector<uint8_t> Frame(MessageType type, uint32_t flags, uint32_t sequence, int64_t wParam,
                                  const std::vector<uint8_t>& payload) {
    FrameHeader h;
    h.type = type;
    h.flags = flags;
    h.sequence = sequence;
    h.wParam = wParam;
    h.payloadLength = static_cast<uint32_t>(payload.size());
    const HeaderBytes head = EncodeHeader(h);
    std::vector<uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Writes the input into the peer end and reads back what the link answers until the link ends.
inline std::vector<uint8_t> Exchange(int fd, const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> answers;
    std::size_t sent = 0;
    bool writing = true;
    if (size == 0) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
    }
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, kWaitMs);
        if (ready < 0 && errno == EINTR) continue;
        Require(ready > 0);  // neither room nor an answer nor the end: the link hangs
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // The link may end before it has read everything (a malformed frame).
            if (sent == size || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // the link has ended
            if (n > 0) answers.insert(answers.end(), buffer, buffer + n);
        }
    }
    return answers;
}

}  // namespace lyr::host::fuzz

// Every input starts and ends a reader thread (one per connection), and the check of
// stack-use-after-return makes each thread map and unmap a fake stack of several megabytes,
// which took a third of the time of an input; the other checks of the address sanitizer stay on.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=0"; }
