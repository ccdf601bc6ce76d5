/*
 * Runs a driver and its emulated module inside the test process and gives tests short calls for
 * the control requests. Boot builds the chain of module, driver, device and file handle; after
 * that a request passes through Call and Ioctl to the device and its block returns by the same
 * path. Tests reach the same objects directly to inject faults or inspect state, and TearDown
 * takes the chain apart in reverse.
 */
#pragma once
// In-process driver over the framework layer and an emulated module, without sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "drivers/common/Driver.h"
#include "drivers/usbdaqA/ModelA.h"
#include "platform/usb/EmulatedModule.h"

namespace lyr::usbdaq::test {

// Records unmaps, then unmaps for real.
class RecordingMapper : public wdf::LocalMapper {
public:
    void Unmap(std::uint64_t address, std::size_t length) override {
        unmapped.push_back(address);
        wdf::LocalMapper::Unmap(address, length);
    }
    std::vector<std::uint64_t> unmapped;
};

// The status tells whether the request was accepted and information how many bytes it returned; a
// handler's own result is inside the block.
struct IoResult {
    wdf::NTSTATUS status;
    std::size_t information;
};

class DriverTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kPid = 4242;

    // Pass expectStart as false to study a failing start. No file is opened then, so the request
    // helpers have no handle to work with.
    void Boot(usb::ModuleConfig config = {}, bool expectStart = true) {
        module = std::make_unique<usb::EmulatedModule>(std::move(config));
        ASSERT_EQ(DriverEntry(usbdaqA::Model(), ::testing::TempDir() + "/none.conf", &driver), wdf::STATUS_SUCCESS);
        ASSERT_EQ(driver->AddDevice(module.get(), &device), wdf::STATUS_SUCCESS);
        ctx = GetDeviceContext(*device);
        // Must come before Start, which already exchanges commands with the module; a silent one
        // would otherwise hold the test for the default time.
        ctx->commandTimeoutMs = 300;
        startStatus = device->Start();
        if (expectStart) {
            ASSERT_EQ(startStatus, wdf::STATUS_SUCCESS);
            file = device->OpenFile(kPid, &mapper, nullptr);
            ASSERT_TRUE(file);
        }
    }

    void TearDown() override {
        if (device) {
            // The handle is closed while the device still exists and before it stops. A test that
            // has closed it already must reset the pointer.
            if (file) device->CloseFile(*file, kPid);
            device->Stop();
            device.reset();
        }
    }

    // The block must have room for the larger of the two sizes, as input is read from it and
    // output written over it. A request without output leaves it untouched.
    IoResult Ioctl(std::uint32_t code, void* block, std::size_t in, std::size_t out, wdf::CallerBuffer caller = {},
                   wdf::FileObject* f = nullptr, std::uint32_t pid = kPid, wdf::CallerBuffer* callerOut = nullptr) {
        std::vector<std::uint8_t> input(in);
        if (in) std::memcpy(input.data(), block, in);
        wdf::DeviceControlRequest r(f ? f : file.get(), pid, code, std::move(input), out, std::move(caller));
        device->DeviceControl(r);
        // The output is read right after the call, so the request has to be complete when
        // DeviceControl returns.
        EXPECT_TRUE(r.Completed());
        auto o = r.Output();
        if (!o.empty()) std::memcpy(block, o.data(), o.size());
        if (callerOut) *callerOut = r.Caller();
        return {r.CompletionStatus(), r.Information()};
    }

    // A 64-bit block request; the block goes in and comes back.
    DSP_PARAMS Call(std::uint32_t code, DSP_PARAMS r, wdf::CallerBuffer* caller = nullptr) {
        wdf::CallerBuffer in = caller ? *caller : wdf::CallerBuffer{};
        IoResult x = Ioctl(code, &r, sizeof r, sizeof r, std::move(in), nullptr, kPid, caller);
        EXPECT_EQ(x.status, wdf::STATUS_SUCCESS);
        EXPECT_EQ(x.information, sizeof r);
        return r;
    }

    DSP_PARAMS Get() { return Call(IOCTL_DSP_GET_PARAMS, DSP_PARAMS{}); }

    // Starts from the current parameters so that only the fields changed by the callback differ
    // from what the driver holds.
    std::uint32_t SetParams(const std::function<void(DSP_PARAMS&)>& change) {
        DSP_PARAMS p = Get();
        change(p);
        return Call(IOCTL_DSP_SET_PARAMS, p).result;
    }

    // Direction 0 is input and any other value output, as in SetRing; the remaining fields are
    // zero.
    std::uint32_t Start(std::uint16_t direction) {
        DSP_PARAMS p{};
        p.direction = direction;
        return Call(IOCTL_DSP_START, p).result;
    }
    std::uint32_t Stop(std::uint16_t direction) {
        DSP_PARAMS p{};
        p.direction = direction;
        return Call(IOCTL_DSP_STOP, p).result;
    }
    std::uint32_t SetRing(std::uint16_t direction, std::uint32_t length) {
        DSP_PARAMS p{};
        p.direction = direction;
        if (direction == 0)
            p.adcRingSamples = length;
        else
            p.dacRingSamples = length;
        return Call(IOCTL_DSP_SET_RING_LENGTH, p).result;
    }

    // Waits (bounded) until the condition on the driver's block holds.
    bool WaitFor(const std::function<bool(const DSP_PARAMS&)>& cond, int seconds = 20) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (cond(Get())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Declaration order matters: members are destroyed from the bottom up, so the file goes before
    // the mapper and the device before the module, to both of which only plain pointers are
    // passed.
    std::unique_ptr<usb::EmulatedModule> module;
    std::unique_ptr<wdf::Driver> driver;
    std::unique_ptr<wdf::Device> device;
    DEVICE_CONTEXT* ctx = nullptr;
    RecordingMapper mapper;
    std::shared_ptr<wdf::FileObject> file;
    wdf::NTSTATUS startStatus = 0;
};

}  // namespace lyr::usbdaq::test
