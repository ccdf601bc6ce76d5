#pragma once
// A USB module at the kernel's usbdevfs interface, emulated with umockdev: the device
// appears in the test bed's sysfs with descriptors built from the module's endpoints, and
// the ioctls on its device node (claim, configuration, SUBMITURB, REAPURB, DISCARDURB) are
// answered by an emulated module, so that unmodified libusb code talks to it. Only works in
// a process started under umockdev-wrapper.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/EmulatedModule.h"

namespace lyr::usb {

struct UmockdevOptions {
    std::uint16_t vendor = 0x1209;
    std::uint16_t product = 0x0001;
    std::uint8_t bus = 1;
    std::uint8_t address = 2;
    std::uint8_t configurationValue = 1;
    bool interfaceBusy = false;  // claiming the interface fails as if another program held it
    // How long a reap that finds no finished URB waits for one. The node always polls ready
    // (it is no real usbdevfs file), so libusb reaps in a loop while it waits; the wait keeps
    // that loop from spinning a core but holds up the ioctls queued behind it. 0: none.
    int idleReapWaitMicroseconds = 100;
};

class UmockdevModule {
public:
    // Empty when the process runs under umockdev-wrapper, and then the test bed exists from
    // here on: call it before libusb starts, so that libusb's device monitor listens to the
    // test bed's uevents. Otherwise the text says what is missing.
    [[nodiscard]] static std::string Unavailable();

    // `module` answers the transfers and must outlive this object.
    UmockdevModule(wdf::UsbBus* module, UmockdevOptions options = {});
    ~UmockdevModule();
    UmockdevModule(const UmockdevModule&) = delete;
    UmockdevModule& operator=(const UmockdevModule&) = delete;

    [[nodiscard]] std::string Node() const;
    // The module leaves the bus: every ioctl on the node fails with ENODEV and sysfs loses
    // the device with a "remove" uevent. Call Unplug of an EmulatedModule backend as well
    // when the backend should fail its transfers too.
    void Unplug();
    // URBs submitted so far (for checks that a transfer really went over usbdevfs).
    [[nodiscard]] std::uint64_t UrbsSubmitted() const;
    // Every ioctl served, and the reaps that found no finished URB (libusb polls the node,
    // which as a socket always reads as ready, so these show its polling).
    [[nodiscard]] std::uint64_t Ioctls() const;
    [[nodiscard]] std::uint64_t EmptyReaps() const;

    struct Urb;
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace lyr::usb
