/*
 * Converts a parameter block between its 2072-byte and 2048-byte layouts and describes the larger
 * layout's fields by name. The two converters mirror each other: byte runs that are the same in
 * both layouts are copied whole, and only the five addresses and the word before the last one are
 * handled singly. The field lookups read one constant table whose offsets come from the struct
 * itself. Nothing here keeps mutable state, so calls need no order or lock.
 */
#include "drivers/common/DspProtocol.h"

#include <cstring>
#include <string_view>

namespace lyr::usbdaq {

// Writes all 2072 bytes of out, so its earlier content does not matter. The blocks must not share
// storage: the third widened address lands on offset 776, where the compact block's middle run
// begins.
void WidenParams(const DSP_PARAMS32& in, DSP_PARAMS* out, AddressWidening widening) {
    std::uint8_t* o = out->bytes();
    std::memcpy(o, in.head, sizeof in.head);
    // The mode matters only when bit 31 is set: 0x80001000 becomes 0xFFFFFFFF80001000 when Signed
    // and 0x0000000080001000 otherwise.
    auto widen = [&](std::uint32_t v) -> std::uint64_t {
        if (widening == AddressWidening::Signed)
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
        return v;
    };
    out->adcRingKernelAddress = widen(in.adcRingKernelAddress);
    out->dacRingKernelAddress = widen(in.dacRingKernelAddress);
    out->adcRingUserAddress = widen(in.adcRingUserAddress);
    out->dacRingUserAddress = widen(in.dacRingUserAddress);
    std::memcpy(o + 792, in.middle, sizeof in.middle);
    // This word cannot travel with the middle run, because the compact layout puts userBuffer
    // right after it while the full one has four reserved bytes between them.
    out->word904 = in.word904.get();
    // These reserved bytes have no source in the compact block; clearing them keeps stale data out
    // of the result.
    std::memset(o + 908, 0, 4);
    out->userBuffer = widen(in.userBuffer);
    std::memcpy(o + 920, in.tail, sizeof in.tail);
}

// Undoes WidenParams in either mode, since both leave the low halves unchanged. The reserved bytes
// at 908 are dropped.
void NarrowParams(const DSP_PARAMS& in, DSP_PARAMS32* out) {
    const std::uint8_t* i = in.bytes();
    std::memcpy(out->head, i, sizeof out->head);
    // The high half is discarded without a check, so an address above 32 bits cannot be recovered
    // from the compact block.
    out->adcRingKernelAddress = static_cast<std::uint32_t>(in.adcRingKernelAddress.get());
    out->dacRingKernelAddress = static_cast<std::uint32_t>(in.dacRingKernelAddress.get());
    out->adcRingUserAddress = static_cast<std::uint32_t>(in.adcRingUserAddress.get());
    out->dacRingUserAddress = static_cast<std::uint32_t>(in.dacRingUserAddress.get());
    std::memcpy(out->middle, i + 792, sizeof out->middle);
    out->word904 = in.word904.get();
    out->userBuffer = static_cast<std::uint32_t>(in.userBuffer.get());
    std::memcpy(out->tail, i + 920, sizeof out->tail);
}

namespace {

// F(adcGainCode, U16, 32) yields {"adcGainCode", 28, FieldType::U16, 32}. Only the name and offset
// follow the struct; type and count are typed by hand and must be kept in step with it.
#define F(name, type, count) \
    { #name, static_cast<std::uint16_t>(offsetof(DSP_PARAMS, name)), FieldType::type, count }
// Reserved bytes, exchangeWords and the two gain offset arrays have no entry, so a lookup of those
// names finds nothing.
constexpr FieldInfo kFields[] = {
    F(recordWord, U16, 1),
    F(direction, U16, 1),
    F(hasAdc, U16, 1),
    F(hasDac, U16, 1),
    F(moduleConfig, U16, 1),
    F(adcRunning, U16, 1),
    F(adcChannelMask, U32, 1),
    F(adcAuxMask, U32, 1),
    F(adcAuxWord, U32, 1),
    F(adcChannelCount, U16, 1),
    F(dacChannelCount, U16, 1),
    F(adcGainCode, U16, 32),
    F(moduleWord92, U16, 1),
    F(adcGainFactor, F64, 32),
    F(adcChannelAction, U16, 32),
    F(adcChannelValue, F64, 32),
    F(dacGainCode, U16, 4),
    F(dacGainFactor, F64, 4),
    F(modeFlagA, U16, 1),
    F(modeFlagC, U16, 1),
    F(word716, U16, 1),
    F(word718, U16, 1),
    F(moduleMode, U8, 1),
    F(blocked, U8, 1),
    F(modeFlagB, U16, 1),
    F(modeFlagD, U16, 1),
    F(adcRate, F64, 1),
    F(adcClock, F64, 1),
    F(dacClock, F64, 1),
    F(adcSetting, U32, 1),
    F(adcTransferSamples, U32, 1),
    F(adcRingKernelAddress, U64, 1),
    F(dacRingKernelAddress, U64, 1),
    F(adcRingUserAddress, U64, 1),
    F(dacRingUserAddress, U64, 1),
    F(adcRingSamples, U32, 1),
    F(dacRingSamples, U32, 1),
    F(adcWritePosition, U32, 1),
    F(dacReadPosition, U32, 1),
    F(dacPacketsSent, U32, 1),
    F(limitWords, U16, 4),
    F(word820, U16, 1),
    F(adcCountWeight, F64, 1),
    F(dacCountWeight, F64, 1),
    F(dacRate, F64, 1),
    F(adcChannels, U16, 1),
    F(dacChannels, U16, 1),
    F(adcPacketNumber, U64, 1),
    F(readTime, U64, 1),
    F(adcCompletionTime, U64, 1),
    F(adcCompletionInterval, U64, 1),
    F(counterFrequency, U64, 1),
    F(result, U32, 1),
    F(changeCount, U16, 1),
    F(word904, U32, 1),
    F(userBuffer, U64, 1),
    F(userLength, U32, 1),
    F(cmdParam0, U16, 1),
    F(cmdParam1, U16, 1),
    F(cmdParam2, U16, 1),
    F(cmdParam3, U16, 1),
    F(moduleWord936, U16, 1),
    F(moduleWord938, U16, 1),
    F(moduleText, Text, 32),
    F(modelName, Text, 16),
    F(driverVersionText, Text, 64),
    F(dacTransferSamples, U32, 1),
    F(dacRunning, U32, 1),
    F(adcTransferSamplesMax, U32, 1),
    F(dacTransferSamplesMax, U32, 1),
    F(dacChannelMask, U32, 1),
    F(word1088, U32, 1),
    F(word1092, U32, 1),
    F(value1096, F64, 1),
    F(value1104, F64, 1),
    F(value1112, F64, 1),
    F(dacSetting, U32, 1),
    F(moduleValue1, U32, 1),
    F(moduleValue2, U32, 1),
    F(released, U32, 1),
    F(driverVersion, U32, 1),
    F(word1140, U32, 1),
    F(moduleValue3, U32, 1),
    F(adcSamplesPerPacket, U16, 1),
    F(dacSamplesPerPacket, U16, 1),
    F(adcSamplesPerPacketMax, U16, 1),
    F(dacSamplesPerPacketMax, U16, 1),
    F(adcPacketsPerTransfer, U16, 1),
    F(dacPacketsPerTransfer, U16, 1),
    F(adcPacketsPerTransferMax, U16, 1),
    F(dacPacketsPerTransferMax, U16, 1),
    F(moduleCount, U16, 1),
    F(adcChannelWeightBits, U32, 32),
    F(dacChannelWeightBits, U32, 4),
    F(word1340, U32, 1),
    F(word1344, U32, 1),
    F(value1352, F64, 1),
    F(requestWord, U64, 1),
    F(moduleWord, U64, 1),
};
#undef F

}  // namespace

// count must not be null. The returned array is static and stays valid for the life of the
// program.
const FieldInfo* FieldTable(std::size_t* count) {
    *count = std::size(kFields);
    return kFields;
}

// Needs a non-null, terminated name and matches it exactly, including case; an unknown name gives
// null.
const FieldInfo* FindField(const char* name) {
    for (const FieldInfo& f : kFields)
        if (std::string_view(f.name) == name) return &f;
    return nullptr;
}

}  // namespace lyr::usbdaq
