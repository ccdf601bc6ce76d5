#pragma once
// Shared-memory objects and the control socket's message transport of lyrserver and its clients.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Result.h"
#include "platform/server/Ring.h"
#include "platform/server/shm/ShmProtocol.h"

namespace lyr::server::shm {

// The run folder: LYRSERVER_RUN_DIR, else $XDG_RUNTIME_DIR/lyrserver, else /tmp/lyrserver-UID.
std::string RunDir();
// The default control socket, RunDir()/lyrserver.sock.
std::string DefaultSocketPath();
// Creates `dir` with mode 0700 when missing, and checks that it is a folder (not a link) owned by
// this user that no one else may enter.
Status EnsurePrivateDir(const std::string& dir);

// A sealed memfd of `bytes` bytes (it cannot shrink or grow, so a mapping never faults), mapped
// read-write into this process.
std::shared_ptr<RingMemory> CreateSharedMemory(const std::string& name, size_t bytes);
// A new read-only descriptor of the same memory object (for clients that may only read it).
int ReadOnlyDescriptor(int fd);
// Maps `fd` (size checked against `bytes`: a smaller object is refused); takes ownership of fd.
std::shared_ptr<RingMemory> MapDescriptor(int fd, size_t bytes, bool writable);

// A sealed memfd holding `text` (it can neither be written nor change size), for replies longer
// than a message; -1 when it cannot be made.
int CreateTextDescriptor(std::string_view text);
// The first `bytes` bytes of a descriptor made by CreateTextDescriptor, at most kMaxTextBytes;
// takes ownership of fd. Refused when the object is shorter than `bytes` says.
inline constexpr size_t kMaxTextBytes = size_t{64} << 20;
Result<std::string> ReadTextDescriptor(int fd, size_t bytes);

struct Message {
    MessageType type{};
    uint32_t request = 0;
    std::vector<unsigned char> payload;
    int fd = -1;  // a descriptor received with the message (the receiver owns it)
};

// Sends one message (with an optional descriptor). MSG_NOSIGNAL: a closed peer is an error, not a signal.
Status SendMessage(int socket, MessageType type, uint32_t request, const std::vector<unsigned char>& payload,
                   int fd = -1, bool wait = true);
// Receives one message; Closed at the end of the stream, Format for a malformed one (the
// connection should then be closed). At most one descriptor is accepted; extra ones are closed.
Result<Message> ReceiveMessage(int socket);

}  // namespace lyr::server::shm
