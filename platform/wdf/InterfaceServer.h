#pragma once
// Host side of device interfaces: each registered device interface is a Unix-domain
// socket <runDir>/<interface class>/<name>. A connection is an open handle (a file
// object); its messages are device-control requests dispatched to the device's queue.
// The caller's process id comes from the kernel's credentials of every message.
//
// A name belongs to the process that serves it: beside every socket lies "<name>.lock",
// locked (flock) for as long as the socket is served, so the kernel releases it when the
// process dies. A second server never replaces a socket whose lock is held; it takes the
// next free index instead.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Result.h"
#include "platform/wdf/Device.h"

namespace lyr::wdf {

// What the owner of the server learns about the handles it serves. Every callback runs on
// the connection's own thread, never under the server's locks.
class ConnectionObserver {
public:
    virtual ~ConnectionObserver() = default;
    // A handle was opened.
    virtual void Opened(Device&, FileObject&, std::uint32_t /*pid*/) {}
    // A request of the handle completed (before its reply is sent).
    virtual void Completed(Device&, FileObject&, const DeviceControlRequest&) {}
    // The handle's file cleanup has run; the file object is gone after this returns.
    virtual void Closed(Device&, FileObject&, std::uint32_t /*pid*/) {}
    // A host query of the caller (ctl::kQuery): the answer's bytes.
    virtual std::vector<std::uint8_t> Query(Device&, FileObject&, std::uint32_t /*code*/,
                                            std::span<const std::uint8_t> /*input*/) {
        return {};
    }
};

struct InterfaceServerOptions {
    // Open handles per device; the next connection is refused with ctl::kRefused. Also the
    // listen backlog, so connections beyond it wait in the kernel, not in the server.
    std::size_t maxConnectionsPerDevice = 64;
    // Lines for the host's log (standard error): the first refusal of each device, the first
    // descriptor exhaustion. Called from the serving thread.
    std::function<void(const std::string&)> notice;
    ConnectionObserver* observer = nullptr;  // optional; must outlive the server
};

class InterfaceServer {
public:
    // Creates (or checks) the run folder: owned by this user, not writable by others.
    [[nodiscard]] static Result<std::unique_ptr<InterfaceServer>> Create(const std::string& runDir,
                                                                         InterfaceServerOptions options = {});
    ~InterfaceServer();
    InterfaceServer(const InterfaceServer&) = delete;
    InterfaceServer& operator=(const InterfaceServer&) = delete;

    // Publishes the device's registered interface as "<prefix>-<n>" with the lowest n whose
    // name no live process holds (socket 0660 in a folder 0700 named after the interface
    // class); returns the name. Any thread, also while Run serves.
    [[nodiscard]] Result<std::string> Publish(Device& device, const std::string& prefix);
    // Withdraws the device's interfaces: removes their sockets and ends every connection to the
    // device (running its file cleanup) before it returns, so the caller may then stop and
    // destroy the device. Any thread but a connection's own, also while Run serves.
    void Unpublish(Device& device);
    // The sockets published so far and not withdrawn.
    [[nodiscard]] std::vector<std::string> SocketPaths() const;
    // Connections being served (ended ones are counted until the serving loop reaps them).
    [[nodiscard]] std::size_t ConnectionCount() const;

    // Serves connections until stopFd becomes readable (e.g. a signalfd).
    void Run(int stopFd);
    // Closes the listeners and every connection (running file cleanup), removes the sockets.
    void Shutdown();

private:
    struct Listener {
        Device* device;
        int fd;
        std::string path;
        int lockFd;  // holds "<path>.lock" for as long as the socket is served
        bool refusalNoticed = false;
    };
    struct Connection;
    struct Slot {
        std::shared_ptr<Connection> connection;
        std::thread thread;
    };
    explicit InterfaceServer(InterfaceServerOptions options) : m_options(std::move(options)) {}
    void Serve(std::shared_ptr<Connection> c);
    // Accepts one connection of a listener that polled readable; false when the process is out
    // of descriptors and accepting should pause.
    bool AcceptOne(const Listener& listener);
    // Takes a pending connection that cannot be served (cap or descriptor limit), tells the
    // caller why and closes it.
    void Refuse(int fd, std::uint64_t limit);
    void Notice(const std::string& line);
    // Wakes Run so that it takes up the current listeners and reaps ended connections (an
    // eventfd).
    void Wake();
    void Reap();  // joins the threads of connections that ended; m_mutex held
    // A served connection's caller has hung up (or the connection is ending), so its
    // descriptor is about to be freed; m_mutex held.
    [[nodiscard]] bool AnyHungUp() const;
    [[nodiscard]] std::size_t ConnectionsOf(const Device& device) const;  // m_mutex held
    static void Release(const Listener& l);                               // removes the socket and gives up its name

    const InterfaceServerOptions m_options;
    std::string m_runDir;
    int m_wakeFd = -1;
    // A descriptor kept in reserve: closed for a moment to accept and refuse a connection
    // when the process has no other descriptor left. -1 while it could not be reopened.
    int m_spareFd = -1;                // serving thread only
    bool m_exhaustionNoticed = false;  // serving thread only
    // Accepts put off in a row, out of descriptors, for connections whose callers hung up.
    static constexpr int kMaxDeferrals = 10;
    int m_deferrals = 0;  // serving thread only
    mutable std::mutex m_mutex;
    std::vector<Listener> m_listeners;  // guarded by m_mutex
    // Listening sockets withdrawn while Run may be polling them; Run closes them before it
    // polls again (closing them under its poll could hand their numbers to new descriptors).
    std::vector<int> m_retired;  // guarded by m_mutex
    bool m_running = false;      // guarded by m_mutex: Run is between its start and its return
    std::vector<Slot> m_slots;   // guarded by m_mutex
    bool m_shutDown = false;     // guarded by m_mutex
};

// The run folder: USBDAQ_RUN_DIR, else $XDG_RUNTIME_DIR/usbdaq, else /run/usbdaq for root;
// empty when none applies.
[[nodiscard]] std::string DefaultRunDir();

}  // namespace lyr::wdf
