#pragma once
// The driver host program of a model: runs the driver entry, adds a device for every
// module it is given (--emulate FILE, several allowed, or USB modules through libusb),
// starts them, publishes their interfaces under the run folder and serves callers until
// SIGTERM or SIGINT; then stops and removes the devices and their sockets.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/ModelConfig.h"
#include "platform/base/Result.h"
#include "platform/usb/libusb/UsbId.h"
#include "platform/wdf/Endian.h"
#include "platform/wdf/InterfaceServer.h"

namespace lyr::usb {
class EmulatedModule;
class LibusbBus;
class UsbDeviceSet;
struct UsbDevice;
}  // namespace lyr::usb

namespace lyr::usbdaq {

// Questions a caller may ask the driver host itself (wdf::client::DeviceHandle::HostQuery).
enum class HostQuery : std::uint32_t {
    // Input: le32 direction (0 input, 1 output). Answer: StreamHolder.
    StreamHolder = 1,
};

struct StreamHolder {
    wdf::le32 running;    // the direction's stream runs
    wdf::le32 processId;  // process that started it through a handle still open; 0 when none is
};
static_assert(offsetof(StreamHolder, processId) == 4 && sizeof(StreamHolder) == 8);

// Keeps streams tied to the handles that started them. When a handle closes (its caller
// stopped it or died) the streams it started are stopped, unless another open handle maps
// that direction's ring: that handle then holds the stream. The input stop of the driver
// also ends the output stream, so an orphaned input stream waits while another handle's
// output stream runs, and is stopped when that handle closes.
class StreamKeeper final : public wdf::ConnectionObserver {
public:
    // report: one line about a stream stopped on a handle's behalf, for the host's log.
    explicit StreamKeeper(std::function<void(wdf::Device&, const std::string&)> report) : m_report(std::move(report)) {}

    void Opened(wdf::Device& device, wdf::FileObject& file, std::uint32_t pid) override;
    void Completed(wdf::Device& device, wdf::FileObject& file, const wdf::DeviceControlRequest& request) override;
    void Closed(wdf::Device& device, wdf::FileObject& file, std::uint32_t pid) override;
    std::vector<std::uint8_t> Query(wdf::Device& device, wdf::FileObject& file, std::uint32_t code,
                                    std::span<const std::uint8_t> input) override;
    // Forgets a device that is going away.
    void Forget(wdf::Device& device);

private:
    struct Handle {
        std::uint32_t pid = 0;
        int maps[2] = {0, 0};  // ring mappings of each direction held through this handle
    };
    struct Holder {
        const wdf::FileObject* file = nullptr;  // null: nobody (the stream is orphaned if it runs)
        std::uint32_t pid = 0;
        std::uint8_t token = 0;  // the blocked byte the start carried, for a stop on its behalf
        bool orphaned = false;   // started by a handle that has closed; stop when nobody maps the ring
    };
    struct DeviceState {
        std::map<const wdf::FileObject*, Handle> handles;
        Holder holders[2];
    };
    // The directions to stop now for the device; m_mutex held.
    [[nodiscard]] std::vector<int> Settle(wdf::Device& device, DeviceState& state);
    void StopOnBehalf(wdf::Device& device, wdf::FileObject& file, int direction, const Holder& holder);

    std::function<void(wdf::Device&, const std::string&)> m_report;
    std::mutex m_mutex;
    std::map<const wdf::Device*, DeviceState> m_devices;  // guarded by m_mutex
};

class DriverHost {
public:
    explicit DriverHost(const ModelConfig& model);
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // Parses the command line, starts, serves until a stop signal, shuts down; returns the
    // process exit code (0, 1 for a failure, 2 for a bad command line).
    [[nodiscard]] int Run(int argc, char** argv);

private:
    struct Options {
        std::vector<std::string> modules;  // --emulate files
        bool useUsb = false;
        std::string usbOption;
        std::string runDir;
        std::string parameters;
        std::size_t maxConnections = 64;
    };
    // -1 to go on, else the exit code (help, version, bad command line).
    [[nodiscard]] int ParseArguments(int argc, char** argv);
    [[nodiscard]] lyr::Status BlockSignals();
    [[nodiscard]] lyr::Status StartEmulatedModules();
    [[nodiscard]] lyr::Result<bool> AddUsbModules();  // false: the USB id is invalid (exit 2)
    [[nodiscard]] lyr::Status PublishDevices();
    [[nodiscard]] lyr::Status WatchUsb();
    void OnArrived(usb::UsbDevice device);  // libusb's notification thread
    void OnRemoved(usb::LibusbBus* bus);    // libusb's notification thread
    // Body of a retiring thread: withdraws, stops and drops an unplugged module's device.
    void Retire(std::unique_ptr<wdf::Device> device, usb::LibusbBus* bus);
    void ShutDown();
    void Log(const std::string& line) const;    // standard error, prefixed with the host's name
    void Print(const std::string& line) const;  // standard output, prefixed with the host's name

    const ModelConfig& m_model;
    Options m_options;
    int m_signalFd = -1;
    std::vector<std::unique_ptr<usb::EmulatedModule>> m_emulated;
    std::unique_ptr<wdf::Driver> m_driver;
    StreamKeeper m_keeper;
    std::unique_ptr<wdf::InterfaceServer> m_server;
    std::unique_ptr<usb::UsbDeviceSet> m_usbSet;
    usb::UsbId m_usbId;
    std::mutex m_devicesLock;
    std::vector<std::unique_ptr<wdf::Device>> m_devices;  // guarded by m_devicesLock
    std::map<const wdf::Device*, std::string> m_names;    // guarded by m_devicesLock
    std::map<usb::LibusbBus*, wdf::Device*> m_onBus;      // guarded by m_devicesLock
    std::vector<std::thread> m_retirers;                  // guarded by m_devicesLock
    bool m_closing = false;                               // guarded by m_devicesLock
};

}  // namespace lyr::usbdaq
