#pragma once
// Little-endian storage types for byte-exact wire layouts. Each type has alignment 1 and the
// exact size of its value, so a struct built from them has no padding and offsetof() gives
// the wire offset.
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace lyr::wdf {

template <class T>
struct Le {
    static_assert(std::is_trivially_copyable_v<T>);
    unsigned char bytes[sizeof(T)];

    [[nodiscard]] T get() const {
        using U =
            std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
        U u = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
        T v;
        std::memcpy(&v, &u, sizeof(T));
        return v;
    }
    void set(T v) {
        using U =
            std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
        U u;
        std::memcpy(&u, &v, sizeof(T));
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * i));
    }
    operator T() const { return get(); }
    Le& operator=(T v) {
        set(v);
        return *this;
    }
};

using le16 = Le<std::uint16_t>;
using le32 = Le<std::uint32_t>;
using le64 = Le<std::uint64_t>;
using lei16 = Le<std::int16_t>;
using lei32 = Le<std::int32_t>;
using lef64 = Le<double>;

static_assert(sizeof(le64) == 8 && alignof(le64) == 1);

// Access to a little-endian value at a byte offset of a raw frame.
template <class T>
[[nodiscard]] inline T LoadLe(const void* base, std::size_t offset) {
    Le<T> v;
    std::memcpy(v.bytes, static_cast<const unsigned char*>(base) + offset, sizeof(T));
    return v.get();
}
template <class T>
inline void StoreLe(void* base, std::size_t offset, T value) {
    Le<T> v;
    v.set(value);
    std::memcpy(static_cast<unsigned char*>(base) + offset, v.bytes, sizeof(T));
}

}  // namespace lyr::wdf
