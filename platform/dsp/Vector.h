#pragma once
// Whole-block vector operations in single precision. Each is a plain loop over spans that
// the compiler vectorises; the out-of-line ones are built twice (AVX2 and baseline x86-64)
// and the running processor picks its version at load time. The AVX2 version never fuses a
// multiply and an add, so both versions give bit-identical results for +, -, *, /, sqrt.
// The transcendental functions (sin, cos, exp, ln, atan) go through glibc's vector math
// library, which is accurate to a few units in the last place, like the scalar routines.
//
// In-place use passes the same span as input and output; the spans of one call must
// otherwise not overlap. Output spans give the length; inputs must be at least as long.
//
// Domain errors (logarithm of a value not above 0, square root of a negative) are reported
// through the math error hook once per call and leave the library's result in the block.

#include <cstddef>
#include <span>

#include "platform/dsp/MathError.h"

namespace lyr::dsp {

void Set(std::span<float> out, float value);
void Copy(std::span<const float> in, std::span<float> out);
void Add(std::span<const float> a, std::span<const float> b, std::span<float> out);
void Sub(std::span<const float> a, std::span<const float> b, std::span<float> out);
void Mul(std::span<const float> a, std::span<const float> b, std::span<float> out);
// In place, v[k] = factor * v[k].
void Scale(float factor, std::span<float> v);
// out[k] = a[k] * b[k] + c[k], the product rounded before the sum (never fused).
void MulAdd(std::span<const float> a, std::span<const float> b, std::span<const float> c, std::span<float> out);
// out[k] = factor * in[k].
void Scale(std::span<const float> in, float factor, std::span<float> out);
// out[k] = in[k] * -1.
void Negate(std::span<const float> in, std::span<float> out);
// In place, v[k] = v[k]^2.
void Sqr(std::span<float> v);
void Sqr(std::span<const float> in, std::span<float> out);
void Abs(std::span<const float> in, std::span<float> out);
// In place: every value below `threshold` becomes `threshold`.
void ClampBelow(std::span<float> v, float threshold);
// In place: every value above `threshold` becomes `threshold`.
void ClampAbove(std::span<float> v, float threshold);
// out[k] = max(in[k], threshold); NaN stays NaN.
void ClampBelow(std::span<const float> in, float threshold, std::span<float> out);
// out[k] = 1 / b'[k], b' being b with every magnitude below `limit` raised to `limit` (sign
// kept, zero taken as positive).
void ReciprocalLimited(std::span<const float> b, float limit, std::span<float> out);
// out[k] = a[k] * (1 / b'[k]) with b' as in ReciprocalLimited: the same result as the two
// passes, in one.
void MulReciprocalLimited(std::span<const float> a, std::span<const float> b, float limit, std::span<float> out);

// In place square root; a negative value is reported and yields NaN, as sqrtf does.
void Sqrt(std::span<float> v);
void Sqrt(std::span<const float> in, std::span<float> out);
void Ln(std::span<const float> in, std::span<float> out);
void Lg(std::span<const float> in, std::span<float> out);
void Exp(std::span<const float> in, std::span<float> out);
void Atan(std::span<const float> in, std::span<float> out);
// out[k] = sin(in[k] - offset), the subtraction in single precision.
void SinShifted(std::span<const float> in, float offset, std::span<float> out);
// out[k] = cos(in[k]).
void Cos(std::span<const float> in, std::span<float> out);

// Arithmetic mean, summed in double precision; 0 for an empty span.
double Mean(std::span<const float> in);

// Shifts a run by a fraction h of a sample with a cubic through four consecutive samples.
// `run` holds n + 3 samples (three of history, then the block); out[j] for j < n is
//   c3 = (Y0 - 3 Y1 + 3 Y2 - Y3) / 60,  c2 = (Y1 - 2 Y2 + Y3 - 6 c3) / 2,
//   c1 = Y2 - Y3 - c3 - c2,             out = Y3 + c1 h + c2 h^2 + c3 h^3,
// with Y3..Y0 = run[j], run[j+1], run[j+2], run[j+3]. Every term is rounded to single
// precision in that order. `out` must not overlap `run`.
void CubicShift(std::span<const float> run, float h, std::span<float> out);

}  // namespace lyr::dsp
