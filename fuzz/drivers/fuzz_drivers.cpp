// Random control codes, lengths, blocks and caller buffers into the dispatch of a device
// with an emulated module.
#include <cstdint>
#include <vector>

#include "fuzz/drivers/DeviceRig.h"

namespace {
lyr::fuzz::DeviceRig* rig = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rig = new lyr::fuzz::DeviceRig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lyr::fuzz::Reader in{data, size};
    for (int record = 0; record < 8 && in.n > 0; ++record) {
        const std::uint32_t code = in.Code();
        const std::size_t inLen = in.U16() % 2200, outLen = in.U16() % 2200;
        std::vector<std::uint8_t> block = in.Bytes(inLen);
        // A caller buffer around the address the block names, or none.
        lyr::wdf::CallerBuffer caller;
        const std::uint8_t cb = in.U8();
        if (cb & 1) {
            caller.address = 0x7F0000000000ull + (in.U16() & 0xFFF);
            caller.bytes.resize(in.U16() % 4096);
        }
        rig->Control(code, std::move(block), outLen, std::move(caller), (cb & 2) ? 101 : 100);
    }
    rig->Reset();
    return 0;
}
