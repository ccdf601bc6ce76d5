#pragma once
// Host side of device interfaces: each registered device interface is a Unix-domain
// socket <runDir>/<interface class>/<name>. A connection is an open handle (a file
// object); its messages are device-control requests dispatched to the device's queue.
// The caller's process id comes from the kernel's credentials of every message.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wdf/Device.h"

namespace lyr::wdf {

class InterfaceServer {
public:
    // Creates (or checks) the run folder: owned by this user, not writable by others.
    [[nodiscard]] static bool Create(const std::string& runDir, std::unique_ptr<InterfaceServer>* out,
                                     std::string* error);
    ~InterfaceServer();

    // Publishes the device's registered interface under the given name (socket 0660 in a
    // folder 0700 named after the interface class). Any thread, also while Run serves.
    [[nodiscard]] bool Publish(Device& device, const std::string& name, std::string* error);
    // Withdraws the device's interfaces: removes their sockets and ends every connection to the
    // device (running its file cleanup) before it returns, so the caller may then stop and
    // destroy the device. Any thread but a connection's own, also while Run serves.
    void Unpublish(Device& device);
    // The sockets published so far and not withdrawn.
    [[nodiscard]] std::vector<std::string> SocketPaths() const;

    // Serves connections until stopFd becomes readable (e.g. a signalfd).
    void Run(int stopFd);
    // Closes the listeners and every connection (running file cleanup), removes the sockets.
    void Shutdown();

private:
    struct Listener {
        Device* device;
        int fd;
        std::string path;
    };
    struct Connection;
    InterfaceServer() = default;
    void Serve(std::shared_ptr<Connection> c);

    // Wakes Run so that it takes up the current listeners (an eventfd).
    void Wake();

    std::string m_runDir;
    int m_wakeFd = -1;
    mutable std::mutex m_mutex;
    std::vector<Listener> m_listeners;  // guarded by m_mutex
    // Listening sockets withdrawn while Run may be polling them; Run closes them before it
    // polls again (closing them under its poll could hand their numbers to new descriptors).
    std::vector<int> m_retired;  // guarded by m_mutex
    bool m_running = false;      // guarded by m_mutex: Run is between its start and its return
    struct Slot {
        std::shared_ptr<Connection> connection;
        std::thread thread;
    };
    void Reap();                // joins the threads of connections that ended; m_mutex held
    std::vector<Slot> m_slots;  // guarded by m_mutex
    bool m_shutDown = false;
};

// The run folder: USBDAQ_RUN_DIR, else $XDG_RUNTIME_DIR/usbdaq, else /run/usbdaq for root;
// empty when none applies.
[[nodiscard]] std::string DefaultRunDir();

}  // namespace lyr::wdf
