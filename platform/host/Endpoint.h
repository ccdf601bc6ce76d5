#pragma once
// A program's endpoint: the stand-in for its window handle. An endpoint listens on a Unix-domain
// stream socket "<name>.sock" in the run folder (RunFolder.h) and announces itself in
// "<name>.info" beside it (program, pid, hosted flag and caption), so that others can list the
// running programs and find "the window whose title is ...".
//
// The endpoint's name is its handle: "<program>.<pid>", with ".<n>" appended for the second and
// later endpoints of one process. Messages that name a partner (SetHost, ClosingNotice,
// UnitAttach) carry this name.
//
// Threads: one accept thread, one reader per link (Link.h); the handler runs through the
// dispatcher given in the options, or on the endpoint's own SerialExecutor, with no lock of the
// endpoint or its links held. Send/Post may be called from any thread, handlers included.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/Result.h"
#include "platform/host/Link.h"

namespace lyr::host {

struct EndpointInfo {
    std::string name;  // the handle
    std::string socketPath;
    std::string program;
    pid_t pid = 0;
    std::u16string caption;
    bool hosted = false;
};

struct EndpointOptions {
    std::string program;     // [A-Za-z0-9_-]+, for example "LYRFormula" or "sigfilter"
    std::u16string caption;  // the window title others look for
    Handler handler;         // every incoming message; empty: all are answered with 0
    Dispatcher dispatch;     // empty: the endpoint's own SerialExecutor
    // A connection to or from a named endpoint has ended (the peer closed or vanished), through
    // the dispatcher. A program forgets a partner of that name here.
    std::function<void(const std::string& peer)> peerGone;
    // A connection that has not introduced itself (Hello) within this time is closed.
    std::chrono::milliseconds helloTimeout{kDefaultSendTimeout};
};

class Endpoint {
public:
    static Result<std::unique_ptr<Endpoint>> Open(EndpointOptions options);
    // Closes (see Close). Never called from one of the endpoint's own handlers when it runs on
    // its own executor.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const std::string& Name() const { return m_name; }
    const std::string& SocketPath() const { return m_socketPath; }

    // Rewrite the announcement (atomically: others never see half of it).
    Status SetCaption(std::u16string caption);
    Status SetHosted(bool hosted);

    // To the endpoint named `target` (a name, never a path), over one cached connection per
    // target; a connection found closed is made anew once. Send waits for the peer handler's
    // result at most `timeout`.
    Result<int64_t> Send(const std::string& target, const Message& message,
                         std::chrono::milliseconds timeout = kDefaultSendTimeout);
    Status Post(const std::string& target, const Message& message,
                std::chrono::milliseconds timeout = kDefaultSendTimeout);
    // Drops the cached connection to `target` (a partner that sent its closing notice).
    void Forget(const std::string& target);

    // Stops accepting, closes every link, removes the socket and the announcement. Idempotent.
    void Close();

private:
    Endpoint() = default;
    void AcceptLoop();
    Status WriteInfo();
    LinkCallbacks Callbacks();
    Result<std::shared_ptr<Link>> LinkTo(const std::string& target, std::chrono::milliseconds timeout);
    void PruneClosed();

    std::string m_folder;
    std::string m_name;
    std::string m_program;
    std::string m_socketPath;
    std::string m_infoPath;
    int m_listenFd = -1;
    Handler m_handler;
    Dispatcher m_dispatch;
    std::function<void(const std::string&)> m_peerGone;
    std::chrono::milliseconds m_helloTimeout{kDefaultSendTimeout};
    std::shared_ptr<int> m_alive;                // expires at Close; late peerGone tasks check it
    std::unique_ptr<SerialExecutor> m_executor;  // only without a dispatcher of the program's

    std::mutex m_mutex;
    std::u16string m_caption;                            // guarded by m_mutex
    bool m_hosted = false;                               // guarded by m_mutex
    bool m_closed = false;                               // guarded by m_mutex
    std::vector<std::shared_ptr<Link>> m_accepted;       // guarded by m_mutex
    std::map<std::string, std::shared_ptr<Link>> m_out;  // guarded by m_mutex

    std::thread m_acceptThread;
};

// The endpoints announced in the run folder whose process is alive, in name order.
// Announcements of processes that have ended are removed on the way.
Result<std::vector<EndpointInfo>> ListEndpoints();
// By name (exact) or, failing that, by caption (exact, UTF-8 converted to UTF-16).
Result<EndpointInfo> FindEndpoint(std::string_view nameOrCaption);
Result<EndpointInfo> FindByCaption(std::u16string_view caption);

// One message over a connection of its own, without an endpoint (the sender stays anonymous).
Result<int64_t> SendOnce(const EndpointInfo& target, const Message& message,
                         std::chrono::milliseconds timeout = kDefaultSendTimeout);

// What a second instance does: find the running one by caption and ask it to restore and raise
// its window. Returns the running program's answer.
Result<int64_t> ActivateByCaption(std::u16string_view caption, std::chrono::milliseconds timeout = kDefaultSendTimeout);

}  // namespace lyr::host
