#pragma once
// What a driver host needs to serve modules found through libusb: every present module
// with the driver's USB id is opened, added to the driver (device add) and started
// (prepare hardware, D0 entry); modules plugged in later follow through the hot-plug watch.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/libusb/LibusbBus.h"
#include "platform/wdf/Device.h"

namespace lyr::usb {

// A started device on its libusb bus. The bus outlives the device: the set below keeps
// every bus it opened until it is destroyed, which the host does after stopping and
// dropping its devices.
struct UsbDevice {
    std::unique_ptr<wdf::Device> device;
    LibusbBus* bus = nullptr;
};

class UsbDeviceSet {
public:
    [[nodiscard]] static std::unique_ptr<UsbDeviceSet> Create(std::string* error);
    ~UsbDeviceSet();

    // Opens, adds and starts every module with the id present now. A module that cannot be
    // opened or started is skipped with a line in *errors naming it (and, for permission or
    // a claimed interface, what to do). Call from the host's main thread.
    [[nodiscard]] std::vector<UsbDevice> AddPresent(wdf::Driver& driver, const UsbId& id,
                                                    std::vector<std::string>* errors);
    // Hot-plug: `arrived` receives each module plugged in later, started; `removed` hears
    // of a module's bus leaving (its transfers already fail) and should stop and drop the
    // device. Both run on the libusb context's notification thread. A failed arrival goes
    // to `failed`. False with *error where libusb has no hot-plug support. `driver` must
    // outlive this set.
    [[nodiscard]] bool Watch(wdf::Driver& driver, const UsbId& id, std::function<void(UsbDevice)> arrived,
                             std::function<void(LibusbBus*)> removed, std::function<void(const std::string&)> failed,
                             std::string* error);

    // Closes a bus whose device the host has stopped and dropped (after its removal).
    void Release(LibusbBus* bus);

    [[nodiscard]] LibusbContext& Context() { return *m_context; }

private:
    UsbDeviceSet() = default;
    [[nodiscard]] bool AddOne(wdf::Driver& driver, const UsbLocation& where, UsbDevice* out, std::string* error);

    std::shared_ptr<LibusbContext> m_context;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<LibusbBus>> m_buses;  // guarded by m_mutex
};

// The host's hook-up of present modules: resolves the id (option value, then the driver's
// settings, then `defaults`), adds the present modules to *devices and gives the id used
// in *used (for UsbDeviceSet::Watch). Returns false only when the id is invalid (the
// message is in *errors); per-module failures also go to *errors.
[[nodiscard]] bool AddUsbDevices(wdf::Driver& driver, std::string_view usbOption, const UsbId& defaults,
                                 UsbDeviceSet* set, std::vector<UsbDevice>* devices, std::vector<std::string>* errors,
                                 UsbId* used = nullptr);

}  // namespace lyr::usb
