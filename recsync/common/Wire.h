#pragma once
// Little-endian fields for byte-exact wire records: each holds its bytes in wire order, so
// a record made of them has alignment 1, no padding, and the same layout on every host.

#include <bit>
#include <cstdint>
#include <type_traits>

namespace lyr::recsync {

template <typename T>
struct LeField {
    static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 2 || sizeof(T) == 4));
    using Raw = std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>;

    uint8_t bytes[sizeof(T)];

    T Get() const {
        Raw raw = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            raw = static_cast<Raw>(raw | static_cast<Raw>(bytes[i]) << (8 * i));
        }
        return std::bit_cast<T>(raw);
    }
    void Set(T value) {
        const Raw raw = std::bit_cast<Raw>(value);
        for (size_t i = 0; i < sizeof(T); ++i) {
            bytes[i] = static_cast<uint8_t>(raw >> (8 * i));
        }
    }
};

using LeU16 = LeField<uint16_t>;
using LeI16 = LeField<int16_t>;
using LeU32 = LeField<uint32_t>;
using LeI32 = LeField<int32_t>;
using LeF32 = LeField<float>;

static_assert(sizeof(LeU16) == 2 && alignof(LeU16) == 1);
static_assert(sizeof(LeF32) == 4 && alignof(LeF32) == 1);
static_assert(std::is_trivially_copyable_v<LeF32>);

}  // namespace lyr::recsync
