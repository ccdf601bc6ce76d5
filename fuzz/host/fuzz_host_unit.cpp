// Feeds arbitrary bytes as the stream of a stranger's connection to a host (UnitHost) that has
// a program attached. Whatever the stranger sends, and however its connection ends, the host
// must go on serving the attached program only: the program stays attached, the next reply the
// host hands out is the program's own, no stranger's reply, keep-alive or detachment is taken
// for the program's, and the host's endpoint goes on accepting connections.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/host/StreamPeer.h"
#include "platform/host/Link.h"
#include "platform/host/UnitHost.h"

using namespace lyr;
using namespace lyr::host;
using namespace lyr::host::fuzz;

namespace {

constexpr const char* kProgram = "prog.1";

struct Harness {
    std::string folder;
    std::unique_ptr<UnitHost> host;
    std::shared_ptr<Link> program;  // the attached program's connection
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<HostEvent> events;  // guarded by mutex
    int32_t tag = 0;
};

Harness& TheHarness() {
    // Never destroyed: the host's threads run until the process ends.
    static Harness* harness = [] {
        auto* h = new Harness;
        char templ[] = "/tmp/lyrfz-XXXXXX";
        Require(::mkdtemp(templ) != nullptr);
        h->folder = templ;
        ::setenv("LYR_RUN_DIR", templ, 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(TheHarness().folder, ec);
        });
        Result<std::unique_ptr<UnitHost>> host = UnitHost::Open([h](const HostEvent& e) {
            {
                std::lock_guard lock(h->mutex);
                h->events.push_back(e);
            }
            h->reported.notify_all();
        });
        Require(host.ok());
        h->host = std::move(*host);
        Result<std::shared_ptr<Link>> program = Link::Connect(h->host->Own().SocketPath(), kProgram, LinkCallbacks{});
        Require(program.ok());
        h->program = *program;
        Result<int64_t> attached = h->program->Send(EncodeNamed(MessageType::UnitAttach, kProgram));
        Require(attached.ok() && *attached == 0);
        Require(h->host->Program() == kProgram);
        return h;
    }();
    return *harness;
}

int ConnectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Require(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    Require(path.size() < sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Require(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = TheHarness();
    {
        std::lock_guard lock(h.mutex);
        h.events.clear();
    }
    const int fd = ConnectTo(h.host->Own().SocketPath());
    (void)Exchange(fd, data, size);
    ::close(fd);

    // The stranger's messages were all queued before its connection ended; the program's reply
    // is queued behind them on the host's executor.
    UnitReply mine;
    mine.first = ++h.tag;
    mine.value = static_cast<float>(h.tag) / 2;
    mine.last = -h.tag;
    Require(h.program->Post(EncodeUnitReply(mine)).ok());
    Result<UnitReply> got = h.host->WaitReply(std::chrono::milliseconds(kWaitMs));
    Require(got.ok() && got->first == mine.first && got->value == mine.value && got->last == mine.last);
    Result<UnitReply> none = h.host->WaitReply(std::chrono::milliseconds(0));
    Require(!none.ok() && none.error().code == ErrorCode::Timeout);
    Require(h.host->Program() == kProgram && h.host->KeepAlives() == 0 && h.program->IsOpen());

    // The host reports an event after it has stored it, so the report may come a little later.
    std::unique_lock lock(h.mutex);
    Require(h.reported.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                [&] { return !h.events.empty() && h.events.back().kind == HostEvent::Kind::Reply; }));
    for (std::size_t i = 0; i + 1 < h.events.size(); ++i) Require(h.events[i].kind == HostEvent::Kind::Closing);
    return 0;
}
