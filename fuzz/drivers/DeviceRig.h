#pragma once
// What the driver fuzz targets share: a started usbdaqA device on a module that never waits
// for what cannot come, delays that poll quickly (so an input costs the work it does rather
// than its timeouts), an input reader, and the reset to a known state between inputs.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/common/Driver.h"
#include "drivers/usbdaqA/ModelA.h"

#include "platform/usb/EmulatedModule.h"
#include "platform/wdf/Counter.h"
#include "platform/wdf/Usb.h"

namespace lyr::fuzz {

// The emulated module with every bounded wait cut to none. The driver's bounded waits (the
// drain reads before a command and before a stream starts, the reply and raw-transfer
// timeouts) only ever find out that nothing is there; on the emulated module, which answers
// a command before the command's write returns, that is known at once. Waits without a
// bound (the stream requests) are left alone: they end by data, abort or stop.
class ImpatientBus final : public wdf::UsbBus {
public:
    std::vector<wdf::EndpointInfo> Endpoints() override { return m_module.Endpoints(); }
    wdf::TransferResult Transfer(std::uint8_t endpoint, void* buffer, std::size_t length, int timeoutMs,
                                 const std::atomic<bool>* cancel) override {
        return m_module.Transfer(endpoint, buffer, length, timeoutMs < 0 ? timeoutMs : 0, cancel);
    }
    void Abort(std::uint8_t endpoint) override { m_module.Abort(endpoint); }

private:
    usb::EmulatedModule m_module;
};

// The driver's delays poll for a request to finish; a short pause polls as well.
inline void ShortenDelays() {
    wdf::SetDelayFunction([](unsigned) { std::this_thread::sleep_for(std::chrono::microseconds(20)); });
}

// A usbdaqA device on the impatient module, started, with a handle of the harness's own.
struct DeviceRig {
    std::unique_ptr<ImpatientBus> module = std::make_unique<ImpatientBus>();
    std::unique_ptr<wdf::Driver> driver;
    std::unique_ptr<wdf::Device> device;
    usbdaq::DEVICE_CONTEXT* ctx = nullptr;
    wdf::LocalMapper mapper;
    std::shared_ptr<wdf::FileObject> file;
    usbdaq::DSP_PARAMS initial{};  // the block after start, installed again by Reset

    DeviceRig() {
        ShortenDelays();
        if (usbdaq::DriverEntry(usbdaqA::Model(), "", &driver) != wdf::STATUS_SUCCESS) __builtin_trap();
        if (driver->AddDevice(module.get(), &device) != wdf::STATUS_SUCCESS) __builtin_trap();
        ctx = usbdaq::GetDeviceContext(*device);
        ctx->commandTimeoutMs = 20;
        ctx->rawDataTimeoutMs = 20;
        ctx->drainTimeoutMs = 0;
        if (device->Start() != wdf::STATUS_SUCCESS) __builtin_trap();
        file = device->OpenFile(100, &mapper, nullptr);
        std::lock_guard sl(ctx->stateLock);
        initial = ctx->params;
    }

    void Control(std::uint32_t code, std::vector<std::uint8_t> in, std::size_t out, wdf::CallerBuffer caller = {},
                 std::uint32_t pid = 100) {
        wdf::DeviceControlRequest r(file.get(), pid, code, std::move(in), out, std::move(caller));
        device->DeviceControl(r);
    }
    static std::vector<std::uint8_t> Block(const usbdaq::DSP_PARAMS& p) { return {p.bytes(), p.bytes() + sizeof p}; }

    // Back to a known state for the next input: streams stopped, the first block installed.
    void Reset() {
        usbdaq::DSP_PARAMS p{};
        Control(usbdaq::IOCTL_DSP_STOP, Block(p), sizeof p);
        p.direction = 1;
        Control(usbdaq::IOCTL_DSP_STOP, Block(p), sizeof p);
        Control(usbdaq::IOCTL_DSP_PUT_PARAMS, Block(initial), sizeof p);
    }
};

// Little-endian fields and byte runs from the fuzzer's input; zeros past its end.
struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t U8() { return n ? (--n, *p++) : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
    std::uint32_t U32() { return U16() | (std::uint32_t{U16()} << 16); }
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        std::vector<std::uint8_t> b(count);
        const std::size_t take = std::min(count, n);
        if (take) std::memcpy(b.data(), p, take);
        p += take;
        n -= take;
        return b;
    }
    // A control code: any 32 bits, or a wide or compact code of the driver by index.
    std::uint32_t Code() {
        const std::uint8_t selector = U8();
        if (selector & 0x80) return U32();
        return (selector & 0x40) ? usbdaq::WideCode(selector & 0x3F) : usbdaq::CompactCode(selector & 0x3F);
    }
};

}  // namespace lyr::fuzz
