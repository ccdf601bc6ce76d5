#pragma once
// The framework's USB bus on a real module, through libusb-1.0: discovery by vendor and
// product id, opening with the single interface claimed, bulk and interrupt transfers as
// asynchronous libusb transfers completed on one event thread (so that Abort can cancel
// them), surprise removal and hot-plug notifications.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/usb/libusb/UsbId.h"
#include "platform/wdf/Usb.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

namespace lyr::usb {

// Where a module sits: bus number and address, as libusb and the device node name it.
struct UsbLocation {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    UsbId id;
    [[nodiscard]] std::string Node() const;  // "/dev/bus/usb/BBB/DDD"
    friend bool operator==(const UsbLocation& a, const UsbLocation& b) {
        return a.bus == b.bus && a.address == b.address;
    }
};

// libusb error codes and transfer states as framework statuses.
[[nodiscard]] wdf::NTSTATUS StatusFromLibusbError(int error);
[[nodiscard]] wdf::NTSTATUS StatusFromTransferStatus(int transferStatus);
// Endpoint attributes (bmAttributes) as the framework's pipe type.
[[nodiscard]] wdf::PipeType PipeTypeFromAttributes(std::uint8_t attributes);
// The text a user sees when `step` ("open", "claim interface 0", ...) failed with `error`:
// names the module and its device node and says what to do about permission and busy.
[[nodiscard]] std::string DescribeOpenError(int error, const UsbLocation& where, std::string_view step);

class LibusbBus;

// One libusb context with its event thread. Shared by the buses opened from it; it lives
// until the last of them is closed.
class LibusbContext : public std::enable_shared_from_this<LibusbContext> {
public:
    [[nodiscard]] static std::shared_ptr<LibusbContext> Create(std::string* error);
    ~LibusbContext();
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    // Modules with the id present now. Any thread.
    [[nodiscard]] std::vector<UsbLocation> Find(const UsbId& id);
    // Opens the module: selects its first configuration, claims its first interface and
    // reads the endpoints it describes. On failure *error says why in the user's terms.
    [[nodiscard]] wdf::NTSTATUS Open(const UsbLocation& where, std::unique_ptr<LibusbBus>* bus, std::string* error);
    // True when one of the buses opened from this context sits at `where`.
    [[nodiscard]] bool IsOpen(const UsbLocation& where);

    // Arrivals (true) and removals (false) of modules with the id, delivered on the
    // context's notification thread (which may open devices and run transfers). A removal
    // marks the bus open at that place as removed before the callback runs. Returns false
    // with *error when this libusb has no hot-plug support. One watch per context.
    using HotplugCallback = std::function<void(const UsbLocation& where, bool arrived)>;
    [[nodiscard]] bool WatchHotplug(const UsbId& id, HotplugCallback callback, std::string* error);
    // Ends the watch and waits until no hot-plug callback runs. Not from such a callback.
    void StopWatching();

private:
    friend class LibusbBus;
    LibusbContext() = default;
    void EventLoop();
    void NotifyLoop();
    void Register(LibusbBus* bus);
    void Unregister(LibusbBus* bus);
    static int HotplugThunk(libusb_context* ctx, libusb_device* dev, int event, void* user);

    libusb_context* m_ctx = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_events;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<LibusbBus*> m_open;                      // guarded by m_mutex
    std::deque<std::pair<UsbLocation, bool>> m_notices;  // guarded by m_mutex
    HotplugCallback m_hotplug;                           // guarded by m_mutex
    bool m_notifying = false;                            // guarded by m_mutex: a callback runs
    std::optional<int> m_hotplugHandle;
    std::thread m_notifier;
};

class LibusbBus final : public wdf::UsbBus {
public:
    ~LibusbBus() override;

    std::vector<wdf::EndpointInfo> Endpoints() override;
    // Bulk or interrupt transfer per the endpoint's type; waits on the caller's thread while
    // the context's event thread runs libusb. timeoutMs < 0 waits without limit.
    wdf::TransferResult Transfer(std::uint8_t endpoint, void* buffer, std::size_t length, int timeoutMs,
                                 const std::atomic<bool>* cancel = nullptr) override;
    void Abort(std::uint8_t endpoint) override;

    [[nodiscard]] const UsbLocation& Location() const { return m_where; }
    // The module is gone: every transfer in progress ended with STATUS_DEVICE_NOT_CONNECTED
    // and every later one fails so at once.
    [[nodiscard]] bool Removed() const { return m_removed.load(std::memory_order_acquire); }
    // Runs once, on the thread that notices the removal (a transfer's caller, the event
    // thread's completion or the hot-plug notification thread). Must not destroy the bus.
    void SetRemovalCallback(std::function<void()> callback);
    // Declares the module removed (hot-plug removal, or the host giving up on it).
    void MarkRemoved();

private:
    friend class LibusbContext;
    struct InFlight;
    LibusbBus(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle, UsbLocation where,
              int interfaceNumber, std::vector<wdf::EndpointInfo> endpoints);
    static void Completed(libusb_transfer* transfer);
    // Marks the removal and cancels what is in flight; returns the callback still to run.
    [[nodiscard]] std::function<void()> BeginRemoval();

    std::shared_ptr<LibusbContext> m_context;
    libusb_device_handle* m_handle;
    UsbLocation m_where;
    int m_interface;
    std::vector<wdf::EndpointInfo> m_endpoints;  // fixed after opening
    std::atomic<bool> m_removed{false};

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<InFlight*> m_inFlight;  // guarded by m_mutex: submitted, callback not yet run
    std::function<void()> m_onRemoved;  // guarded by m_mutex
};

}  // namespace lyr::usb
