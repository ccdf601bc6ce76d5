/*
 * Turns USB modules found by libusb into started driver devices and owns the buses they run on.
 * Both the scan in AddPresent and the callback installed by Watch go through AddOne, which opens
 * the bus, adds and starts the device, and only then files the bus in m_buses under m_mutex. The
 * caller receives the device with a bare bus pointer, which it can later hand to Release.
 * AddUsbDevices settles the id first and then runs the scan.
 */
#include "platform/usb/libusb/UsbDevices.h"

#include <algorithm>
#include <cstdio>

namespace lyr::usb {

std::unique_ptr<UsbDeviceSet> UsbDeviceSet::Create(std::string* error) {
    std::unique_ptr<UsbDeviceSet> s(new UsbDeviceSet());
    s->m_context = LibusbContext::Create(error);
    if (!s->m_context) return nullptr;
    return s;
}

UsbDeviceSet::~UsbDeviceSet() {
    // No hot-plug callback may run into this set from here on; the buses then close before
    // the context's threads stop (the context goes with the last bus).
    m_context->StopWatching();
    // The buses are swapped out under the lock and destroyed after it, so no bus closes while
    // m_mutex is held.
    std::vector<std::unique_ptr<LibusbBus>> buses;
    {
        std::lock_guard lk(m_mutex);
        buses.swap(m_buses);
    }
    buses.clear();
}

bool UsbDeviceSet::AddOne(wdf::Driver& driver, const UsbLocation& where, UsbDevice* out, std::string* error) {
    std::unique_ptr<LibusbBus> bus;
    if (m_context->Open(where, &bus, error) != wdf::STATUS_SUCCESS) return false;
    // Declared after the bus, so on a failed return the device is destroyed first, while its bus
    // still exists.
    std::unique_ptr<wdf::Device> device;
    wdf::NTSTATUS s = driver.AddDevice(bus.get(), &device);
    const char* step = "device add";
    if (wdf::NT_SUCCESS(s)) {
        step = "start (prepare hardware, D0 entry)";
        s = device->Start();
    }
    if (!wdf::NT_SUCCESS(s)) {
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", s);
        if (error)
            *error = "USB module " + FormatUsbId(where.id) + " at " + where.Node() + ": " + step +
                     " failed with status " + status;
        // A device that was added but did not start is stopped before it is destroyed; a failed
        // add can leave the pointer null.
        if (device) device->Stop();
        return false;
    }
    out->device = std::move(device);
    out->bus = bus.get();
    // Only a started device gets its bus filed here. Moving the unique_ptr leaves the bus object
    // in place, so out->bus stays valid.
    std::lock_guard lk(m_mutex);
    m_buses.push_back(std::move(bus));
    return true;
}

void UsbDeviceSet::Release(LibusbBus* bus) {
    // Outlives the lock scope below, so the bus closes with m_mutex free. An unknown pointer
    // matches nothing and the call has no effect.
    std::unique_ptr<LibusbBus> closing;
    {
        std::lock_guard lk(m_mutex);
        for (auto& b : m_buses)
            if (b.get() == bus) closing = std::move(b);
        m_buses.erase(std::remove(m_buses.begin(), m_buses.end(), nullptr), m_buses.end());
    }
}

std::vector<UsbDevice> UsbDeviceSet::AddPresent(wdf::Driver& driver, const UsbId& id,
                                                std::vector<std::string>* errors) {
    std::vector<UsbDevice> out;
    for (const UsbLocation& where : m_context->Find(id)) {
        if (m_context->IsOpen(where)) continue;
        UsbDevice d;
        std::string error;
        if (AddOne(driver, where, &d, &error))
            out.push_back(std::move(d));
        else if (errors)
            errors->push_back(error);
    }
    return out;
}

bool UsbDeviceSet::Watch(wdf::Driver& driver, const UsbId& id, std::function<void(UsbDevice)> arrived,
                         std::function<void(LibusbBus*)> removed, std::function<void(const std::string&)> failed,
                         std::string* error) {
    return m_context->WatchHotplug(
        id,
        [this, &driver, arrived = std::move(arrived), removed = std::move(removed), failed = std::move(failed)](
            const UsbLocation& where, bool isArrival) {
            if (isArrival) {
                // AddPresent may have opened it already (the watch starts before the scan).
                if (m_context->IsOpen(where)) return;
                UsbDevice d;
                std::string e;
                if (AddOne(driver, where, &d, &e)) {
                    if (arrived) arrived(std::move(d));
                } else if (failed) {
                    failed(e);
                }
                return;
            }
            // The lookup holds the lock but the callback does not: Release takes the same
            // non-recursive mutex, so calling it from `removed` would otherwise deadlock.
            LibusbBus* gone = nullptr;
            {
                std::lock_guard lk(m_mutex);
                for (auto& b : m_buses)
                    if (b->Location() == where) gone = b.get();
            }
            if (gone && removed) removed(gone);
        },
        error);
}

bool AddUsbDevices(wdf::Driver& driver, std::string_view usbOption, const UsbId& defaults, UsbDeviceSet* set,
                   std::vector<UsbDevice>* devices, std::vector<std::string>* errors, UsbId* used) {
    std::unique_ptr<wdf::ParametersKey> key;
    // Settings that cannot be opened are no error: a null key leaves the option or the defaults to
    // decide.
    if (!wdf::NT_SUCCESS(driver.OpenParametersKey(&key))) key.reset();
    UsbId id;
    std::string error;
    if (!ResolveUsbId(key.get(), usbOption, defaults, &id, &error)) {
        if (errors) errors->push_back(error);
        return false;
    }
    // Set before the scan, so the caller has an id to watch even when no module is present.
    if (used) *used = id;
    for (UsbDevice& d : set->AddPresent(driver, id, errors)) devices->push_back(std::move(d));
    return true;
}

}  // namespace lyr::usb
