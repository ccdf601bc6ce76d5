#pragma once
// Whole-block vector operations in single precision. Plain loops over spans, written so that
// the compiler vectorises them (no aliasing between distinct in/out spans is assumed beyond
// what restrict-free code allows; in-place use passes the same span twice).
//
// Domain errors (logarithm of a value not above 0, square root of a negative) are reported
// through the math error hook once per call and leave the library's result in the block.

#include <cmath>
#include <cstddef>
#include <span>

#include "platform/dsp/MathError.h"

namespace lyr::dsp {

inline void Set(std::span<float> out, float value) {
    for (float& v : out) v = value;
}
inline void Copy(std::span<const float> in, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = in[i];
}
inline void Add(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
}
inline void Sub(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] - b[i];
}
inline void Mul(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] * b[i];
}
// In place, v[k] = factor * v[k].
inline void Scale(float factor, std::span<float> v) {
    for (float& x : v) x *= factor;
}
// In place, v[k] = v[k]^2.
inline void Sqr(std::span<float> v) {
    for (float& x : v) x *= x;
}
inline void Abs(std::span<const float> in, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::fabs(in[i]);
}
// In place: every value below `threshold` becomes `threshold`.
inline void ClampBelow(std::span<float> v, float threshold) {
    for (float& x : v) x = x < threshold ? threshold : x;
}
// In place: every value above `threshold` becomes `threshold`.
inline void ClampAbove(std::span<float> v, float threshold) {
    for (float& x : v) x = x > threshold ? threshold : x;
}
// out[k] = 1 / b'[k], b' being b with every magnitude below `limit` raised to `limit` (sign kept,
// zero taken as positive).
inline void ReciprocalLimited(std::span<const float> b, float limit, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        float x = b[i];
        float m = std::fabs(x) < limit ? (std::signbit(x) ? -limit : limit) : x;
        out[i] = 1.0f / m;
    }
}

// In place square root; a negative value is reported and yields NaN, as sqrtf does.
void Sqrt(std::span<float> v);
void Ln(std::span<const float> in, std::span<float> out);
void Lg(std::span<const float> in, std::span<float> out);
void Exp(std::span<const float> in, std::span<float> out);
void Atan(std::span<const float> in, std::span<float> out);

}  // namespace lyr::dsp
