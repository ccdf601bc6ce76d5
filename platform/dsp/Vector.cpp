/*
 * Applies elementwise arithmetic, limiting, roots, logarithms and trigonometry to blocks of
 * floats, and also computes a block mean and evaluates a cubic over a sliding window. Where a
 * routine has an output span, that span's size sets the number of samples, so the inputs must hold
 * at least as many; nothing checks this. The routines keep no state between calls. Square roots
 * and logarithms finish the whole block first and then report at most one domain error for it
 * through ReportMathError.
 */
#include "platform/dsp/Vector.h"

#include "platform/dsp/TargetClones.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

// Declaring the single-precision routines as SIMD functions lets GCC's vectoriser call
// glibc's vector math library (libmvec, reached through libm's link script) for whole
// vectors. The scalar routine still handles the few samples of a block's tail.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
extern "C" {
// "notinbranch" promises only unmasked vector versions, so a loop has to call these
// unconditionally to be vectorised; putting the call behind a per-sample test would lose that. The
// vector versions may differ from the scalar ones in the last bits, so a sample in the tail can
// come out slightly different from the same value in the body.
float sinf(float) noexcept __attribute__((simd("notinbranch")));
float cosf(float) noexcept __attribute__((simd("notinbranch")));
float expf(float) noexcept __attribute__((simd("notinbranch")));
float logf(float) noexcept __attribute__((simd("notinbranch")));
float atanf(float) noexcept __attribute__((simd("notinbranch")));
}
#endif

#define LYR_CLONES LYR_TARGET_CLONES

namespace lyr::dsp {

LYR_CLONES void Set(std::span<float> out, float value) {
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = value;
}

LYR_CLONES void Copy(std::span<const float> in, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = x[i];
}

LYR_CLONES void Add(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    const float* x = a.data();
    const float* y = b.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = x[i] + y[i];
}

LYR_CLONES void Sub(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    const float* x = a.data();
    const float* y = b.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = x[i] - y[i];
}

LYR_CLONES void Mul(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    const float* x = a.data();
    const float* y = b.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = x[i] * y[i];
}

LYR_CLONES void MulAdd(std::span<const float> a, std::span<const float> b, std::span<const float> c,
                       std::span<float> out) {
    const float* x = a.data();
    const float* y = b.data();
    const float* z = c.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The product is a float of its own before z is added, which means two roundings. A fused
        // multiply-add would round once and could change the last bit.
        const float p = x[i] * y[i];
        o[i] = p + z[i];
    }
}

LYR_CLONES void Scale(float factor, std::span<float> v) {
    float* o = v.data();
    for (std::size_t i = 0; i < v.size(); ++i) o[i] *= factor;
}

LYR_CLONES void Scale(std::span<const float> in, float factor, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = x[i] * factor;
}

LYR_CLONES void Negate(std::span<const float> in, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    // Zero becomes -0 here, whereas 0 - x would give +0.
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = x[i] * -1.0f;
}

LYR_CLONES void Sqr(std::span<float> v) {
    float* o = v.data();
    for (std::size_t i = 0; i < v.size(); ++i) o[i] *= o[i];
}

LYR_CLONES void Sqr(std::span<const float> in, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = x[i] * x[i];
}

LYR_CLONES void Abs(std::span<const float> in, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = std::fabs(x[i]);
}

LYR_CLONES void ClampBelow(std::span<float> v, float threshold) {
    float* o = v.data();
    // A NaN fails the comparison and so passes through unchanged; swapping the operands of the
    // test would replace it by the threshold. ClampAbove and the two-span ClampBelow behave alike.
    for (std::size_t i = 0; i < v.size(); ++i) o[i] = o[i] < threshold ? threshold : o[i];
}

LYR_CLONES void ClampAbove(std::span<float> v, float threshold) {
    float* o = v.data();
    for (std::size_t i = 0; i < v.size(); ++i) o[i] = o[i] > threshold ? threshold : o[i];
}

LYR_CLONES void ClampBelow(std::span<const float> in, float threshold, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = x[i] < threshold ? threshold : x[i];
}

namespace {
// |x| below limit becomes limit with x's sign; +0 and -0 both count as positive. Computed on the
// bits, so that the loop is one integer max and a few bit operations beside the divide, instead
// of compares and blends: non-negative floats order as their bit patterns do, so the larger
// magnitude is the larger integer (a NaN's bits exceed every finite value's and stay NaN); the
// sign comes from x + 0, which turns -0 into +0 and leaves every other value as it is.
inline float LimitMagnitude(float x, float limit) {
    // With the sign bit masked off both integers are non-negative, so the signed max below orders
    // them correctly. The mask also means that a negative limit acts by its magnitude.
    const auto magnitude = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(x) & 0x7FFF'FFFFu);
    const auto floor = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(limit) & 0x7FFF'FFFFu);
    const std::uint32_t sign = std::bit_cast<std::uint32_t>(x + 0.0f) & 0x8000'0000u;
    // With limit 0.5, x = -0.25 gives -0.5, x = -0 gives +0.5 and x = 3 stays 3.
    return std::bit_cast<float>(static_cast<std::uint32_t>(std::max(magnitude, floor)) | sign);
}
}  // namespace

LYR_CLONES void ReciprocalLimited(std::span<const float> b, float limit, std::span<float> out) {
    const float* y = b.data();
    float* o = out.data();
    // The limit caps the result's magnitude at 1 / limit: with limit 0.5, a zero sample gives 2. A
    // limit of 0 caps nothing, and a zero sample then gives +infinity.
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = 1.0f / LimitMagnitude(y[i], limit);
}

LYR_CLONES void MulReciprocalLimited(std::span<const float> a, std::span<const float> b, float limit,
                                     std::span<float> out) {
    const float* x = a.data();
    const float* y = b.data();
    float* o = out.data();
    // Multiplies by the rounded reciprocal instead of dividing x by y, which matches
    // ReciprocalLimited followed by Mul. A direct division rounds once and could differ in the
    // last bit.
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = x[i] * (1.0f / LimitMagnitude(y[i], limit));
}

LYR_CLONES void Sqrt(std::span<float> v) {
    float* o = v.data();
    int bad = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The test must come before the write, which overwrites the argument. Negative values are
        // flagged and become NaN; -0 and NaN inputs are not flagged.
        bad |= o[i] < 0.0f;
        o[i] = std::sqrt(o[i]);
    }
    // Reported after the loop, so the hook runs once per block however many samples were bad, and
    // the loop itself stays free of calls to it.
    if (bad) ReportMathError(kStsDomain, "Sqrt", "  negative argument of the square root");
}

LYR_CLONES void Sqrt(std::span<const float> in, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    int bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        bad |= x[i] < 0.0f;
        o[i] = std::sqrt(x[i]);
    }
    if (bad) ReportMathError(kStsDomain, "Sqrt", "  negative argument of the square root");
}

LYR_CLONES void Ln(std::span<const float> in, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    int bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Written as a negated comparison so that NaN is flagged too, which x <= 0 would miss. The
        // result is still stored: zero gives -infinity and a negative value gives NaN.
        bad |= !(x[i] > 0.0f);
        o[i] = logf(x[i]);
    }
    if (bad) ReportMathError(kStsDomain, "Ln", "  argument of the logarithm not above 0");
}

LYR_CLONES void Lg(std::span<const float> in, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    int bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        bad |= !(x[i] > 0.0f);
        // log10f is not among the routines declared as SIMD functions at the top, unlike the logf
        // used by Ln.
        o[i] = log10f(x[i]);
    }
    if (bad) ReportMathError(kStsDomain, "Lg", "  argument of the logarithm not above 0");
}

LYR_CLONES void Exp(std::span<const float> in, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = expf(x[i]);
}

LYR_CLONES void Atan(std::span<const float> in, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = atanf(x[i]);
}

LYR_CLONES void SinShifted(std::span<const float> in, float offset, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    // The difference is rounded to float before the sine is taken, so a small offset is lost on a
    // large x: at x = 16777216 an offset of 0.5 changes nothing.
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = sinf(x[i] - offset);
}

LYR_CLONES void Cos(std::span<const float> in, std::span<float> out) {
    const float* x = in.data();
    float* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = cosf(x[i]);
}

LYR_CLONES double Mean(std::span<const float> in) {
    // Avoids 0 / 0, which would return NaN.
    if (in.empty()) return 0.0;
    // Eight independent partial sums keep the loop vectorisable without reassociating a
    // single sum; the result does not depend on which version runs.
    constexpr std::size_t kLanes = 8;
    double acc[kLanes] = {};
    const float* x = in.data();
    // Rounds down to a multiple of the lane count: for 19 samples whole is 16, each lane sums two
    // samples, and the last three are added to the combined sum below. Changing the lane count
    // changes the order of the additions and possibly the last bits of the mean.
    const std::size_t whole = in.size() / kLanes * kLanes;
    for (std::size_t i = 0; i < whole; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += static_cast<double>(x[i + l]);
    double sum = 0.0;
    for (std::size_t l = 0; l < kLanes; ++l) sum += acc[l];
    for (std::size_t i = whole; i < in.size(); ++i) sum += static_cast<double>(x[i]);
    return sum / static_cast<double>(in.size());
}

LYR_CLONES void CubicShift(std::span<const float> run, float h, std::span<float> out) {
    const float* y = run.data();
    float* o = out.data();
    // The same h serves the whole block, so its powers are computed once.
    const float h2 = h * h;
    const float h3 = h2 * h;
    for (std::size_t j = 0; j < out.size(); ++j) {
        // Each output reads four consecutive samples, so run must hold at least out.size() + 3.
        // The numbering runs backwards: y3 is the first of the four and y0 the last. Apart from
        // rounding, h = 0 returns y3 and h = 1 returns y2, because c1 is chosen to make the
        // coefficients add up to y2 - y3.
        const float y3 = y[j], y2 = y[j + 1], y1 = y[j + 2], y0 = y[j + 3];
        const float c3 = (y0 - 3.0f * y1 + 3.0f * y2 - y3) / 60.0f;
        const float c2 = (y1 - 2.0f * y2 + y3 - 6.0f * c3) / 2.0f;
        const float c1 = y2 - y3 - c3 - c2;
        o[j] = y3 + c1 * h + c2 * h2 + c3 * h3;
    }
}

}  // namespace lyr::dsp
