#pragma once
// The one little-endian codec of the tree: values at byte addresses of wire records and files
// (LoadLe/StoreLe), storage fields for byte-exact records (Le<T>: alignment 1, the exact size
// of its value, so offsetof() gives the wire offset) and blocks of float32 samples. Values are
// assembled byte by byte, so neither alignment nor the host's byte order matters; the float32
// blocks are a plain copy on little-endian hosts.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace lyr {

namespace endian_detail {
template <std::size_t N>
using Unsigned = std::conditional_t<
    N == 1, std::uint8_t,
    std::conditional_t<N == 2, std::uint16_t, std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;
}  // namespace endian_detail

template <class T>
[[nodiscard]] inline T LoadLe(const void* p) {
    static_assert(std::is_trivially_copyable_v<T> &&
                  (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
    using U = endian_detail::Unsigned<sizeof(T)>;
    const auto* b = static_cast<const unsigned char*>(p);
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | static_cast<U>(static_cast<U>(b[i]) << (8 * i)));
    T v;
    std::memcpy(&v, &u, sizeof(T));
    return v;
}

template <class T>
inline void StoreLe(void* p, T value) {
    static_assert(std::is_trivially_copyable_v<T> &&
                  (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
    using U = endian_detail::Unsigned<sizeof(T)>;
    U u;
    std::memcpy(&u, &value, sizeof(T));
    auto* b = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
}

// At a byte offset of a raw frame.
template <class T>
[[nodiscard]] inline T LoadLe(const void* base, std::size_t offset) {
    return LoadLe<T>(static_cast<const unsigned char*>(base) + offset);
}
template <class T>
inline void StoreLe(void* base, std::size_t offset, T value) {
    StoreLe<T>(static_cast<unsigned char*>(base) + offset, value);
}

template <class T>
struct Le {
    unsigned char bytes[sizeof(T)];

    [[nodiscard]] T get() const { return LoadLe<T>(bytes); }
    void set(T v) { StoreLe<T>(bytes, v); }
    operator T() const { return get(); }
    Le& operator=(T v) {
        set(v);
        return *this;
    }
};
static_assert(sizeof(Le<std::uint64_t>) == 8 && alignof(Le<std::uint64_t>) == 1);
static_assert(std::is_trivially_copyable_v<Le<float>>);

// `count` float32 samples between little-endian bytes and floats.
inline void DecodeF32Le(const void* bytes, std::size_t count, float* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, bytes, count * sizeof(float));
    } else {
        for (std::size_t i = 0; i < count; ++i) out[i] = LoadLe<float>(bytes, 4 * i);
    }
}
inline void EncodeF32Le(const float* samples, std::size_t count, void* bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes, samples, count * sizeof(float));
    } else {
        for (std::size_t i = 0; i < count; ++i) StoreLe<float>(bytes, 4 * i, samples[i]);
    }
}

}  // namespace lyr
