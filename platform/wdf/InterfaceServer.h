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

namespace wdf {

class InterfaceServer {
 public:
  // Creates (or checks) the run folder: owned by this user, not writable by others.
  [[nodiscard]] static bool Create(const std::string& runDir, std::unique_ptr<InterfaceServer>* out, std::string* error);
  ~InterfaceServer();

  // Publishes the device's registered interface under the given name (socket 0660 in a
  // folder 0700 named after the interface class).
  [[nodiscard]] bool Publish(Device& device, const std::string& name, std::string* error);
  [[nodiscard]] const std::vector<std::string>& SocketPaths() const { return paths_; }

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

  std::string runDir_;
  std::vector<Listener> listeners_;
  std::vector<std::string> paths_;
  std::mutex m_;
  struct Slot {
    std::shared_ptr<Connection> connection;
    std::thread thread;
  };
  void Reap();  // joins the threads of connections that ended; m_ held
  std::vector<Slot> slots_;  // guarded by m_
  bool shutDown_ = false;
};

// The run folder: USBDAQ_RUN_DIR, else $XDG_RUNTIME_DIR/usbdaq, else /run/usbdaq for root;
// empty when none applies.
[[nodiscard]] std::string DefaultRunDir();

}  // namespace wdf
