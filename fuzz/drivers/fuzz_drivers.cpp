// Random control codes, lengths, blocks and caller buffers into the dispatch of a device
// with an emulated module.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/common/Driver.h"
#include "drivers/usbdaqA/ModelA.h"
#include "platform/usb/EmulatedModule.h"

namespace {

struct Rig {
    std::unique_ptr<lyr::usb::EmulatedModule> module;
    std::unique_ptr<lyr::wdf::Driver> driver;
    std::unique_ptr<lyr::wdf::Device> device;
    lyr::usbdaq::DEVICE_CONTEXT* ctx = nullptr;
    lyr::wdf::LocalMapper mapper;
    std::shared_ptr<lyr::wdf::FileObject> file;
    lyr::usbdaq::DSP_PARAMS initial{};
};

Rig* rig = nullptr;

void Control(std::uint32_t code, std::vector<std::uint8_t> in, std::size_t out, lyr::wdf::CallerBuffer caller = {},
             std::uint32_t pid = 100) {
    lyr::wdf::DeviceControlRequest r(rig->file.get(), pid, code, std::move(in), out, std::move(caller));
    rig->device->DeviceControl(r);
}

std::vector<std::uint8_t> Block(const lyr::usbdaq::DSP_PARAMS& p) { return {p.bytes(), p.bytes() + sizeof p}; }

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t U8() { return n ? (--n, *p++) : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
    std::uint32_t U32() { return U16() | (std::uint32_t{U16()} << 16); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rig = new Rig();
    rig->module = std::make_unique<lyr::usb::EmulatedModule>();
    if (lyr::usbdaq::DriverEntry(lyr::usbdaqA::Model(), "", &rig->driver) != lyr::wdf::STATUS_SUCCESS) __builtin_trap();
    if (rig->driver->AddDevice(rig->module.get(), &rig->device) != lyr::wdf::STATUS_SUCCESS) __builtin_trap();
    rig->ctx = lyr::usbdaq::GetDeviceContext(*rig->device);
    rig->ctx->commandTimeoutMs = 20;
    rig->ctx->rawDataTimeoutMs = 20;
    rig->ctx->drainTimeoutMs = 1;
    if (rig->device->Start() != lyr::wdf::STATUS_SUCCESS) __builtin_trap();
    rig->file = rig->device->OpenFile(100, &rig->mapper, nullptr);
    std::lock_guard sl(rig->ctx->stateLock);
    rig->initial = rig->ctx->params;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    for (int record = 0; record < 8 && in.n > 0; ++record) {
        const std::uint8_t selector = in.U8();
        std::uint32_t code = (selector & 0x80) ? in.U32()
                                               : ((selector & 0x40) ? lyr::usbdaq::WideCode(selector & 0x3F)
                                                                    : lyr::usbdaq::CompactCode(selector & 0x3F));
        const std::size_t inLen = in.U16() % 2200, outLen = in.U16() % 2200;
        std::vector<std::uint8_t> block(inLen);
        const std::size_t take = std::min(inLen, in.n);
        if (take) std::memcpy(block.data(), in.p, take);
        in.p += take;
        in.n -= take;
        // A caller buffer around the address the block names, or none.
        lyr::wdf::CallerBuffer caller;
        const std::uint8_t cb = in.U8();
        if (cb & 1) {
            caller.address = 0x7F0000000000ull + (in.U16() & 0xFFF);
            caller.bytes.resize(in.U16() % 4096);
        }
        Control(code, std::move(block), outLen, std::move(caller), (cb & 2) ? 101 : 100);
    }
    // Back to a known state for the next input: streams stopped, the first block installed.
    lyr::usbdaq::DSP_PARAMS p{};
    Control(lyr::usbdaq::IOCTL_DSP_STOP, Block(p), sizeof p);
    p.direction = 1;
    Control(lyr::usbdaq::IOCTL_DSP_STOP, Block(p), sizeof p);
    Control(lyr::usbdaq::IOCTL_DSP_PUT_PARAMS, Block(rig->initial), sizeof p);
    return 0;
}
