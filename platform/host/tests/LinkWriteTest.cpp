#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/host/Link.h"
#include "platform/host/tests/TempRunDir.h"

using namespace lyr;
using namespace lyr::host;
using namespace std::chrono_literals;

namespace {

void Ignore(int) {}

}  // namespace

// A program's own signals (a child that ended, a timer) interrupt a write that waits for room in
// the socket; the write goes on waiting until its deadline instead of failing at once and, with
// half a frame written, ending the link.
TEST(LinkWrite, SignalsDuringTheWaitForRoomDoNotFailTheWrite) {
    test_support::TempRunDir dir;
    const std::string path = dir.Path() + "/peer.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    Result<std::shared_ptr<Link>> link = Link::Connect(path, "writer.1", LinkCallbacks{});
    ASSERT_TRUE(link.ok()) << link.error().reason;
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    // A handler without SA_RESTART: the wait in poll ends with EINTR on every signal.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = Ignore;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    // The peer reads nothing for a while, so the writes fill the socket and then wait for room
    // while the writing thread is signalled again and again.
    const pthread_t writer = ::pthread_self();
    std::atomic<bool> writing{true};
    std::thread nuisance([&] {
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (writing && std::chrono::steady_clock::now() < until) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(2ms);
        }
        std::vector<uint8_t> sink(1 << 16);
        while (::recv(peer, sink.data(), sink.size(), 0) > 0) {}
    });
    Message m;
    m.type = MessageType::CopyData;
    m.payload.assign(kMaxPayload, 0x5A);
    for (int i = 0; i < 12; ++i) {
        Status s = (*link)->Post(m, 3000ms);
        EXPECT_TRUE(s.ok()) << "write " << i << ": " << s.error().reason;
        if (!s.ok()) break;
    }
    writing = false;
    EXPECT_TRUE((*link)->IsOpen());
    (*link)->Close();
    nuisance.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(peer);
    ::close(listener);
}
