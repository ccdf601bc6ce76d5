// Whole-block vector operations against scalar references, over lengths that exercise the
// vector body and its tail.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "platform/dsp/Vector.h"

namespace lyr::dsp {
namespace {

// Checks the block operations of Vector.h in two ways: plain arithmetic must equal the scalar
// expression exactly, and the transcendental functions must come close to the double-precision
// library function. The table-driven tests pair a vector call with its scalar reference and run
// both on the same seeded inputs at each of these lengths. The other tests fix single rules with
// chosen values. Length 0 checks that empty spans are accepted; 1003, taken in blocks of eight,
// would leave three elements for the tail.
const std::size_t kLengths[] = {0, 1, 3, 7, 8, 9, 31, 1003, 5000};

// The same arguments give the same block on each run, so a failing index can be found again.
std::vector<float> Random(std::size_t n, float lo, float hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Exact operations: every version of the vector code must give the correctly rounded result.
TEST(Vector, ArithmeticIsBitExact) {
    using Binary = std::function<void(std::span<const float>, std::span<const float>, std::span<float>)>;
    // The vector call takes both inputs even where the operation uses one; the scalar form then
    // ignores its second argument. MulAdd passes a again as the addend, so it computes a * b + a.
    struct Case {
        const char* name;
        Binary vector;
        std::function<float(float, float)> scalar;
    } cases[] = {
        {"Add", [](auto a, auto b, auto o) { Add(a, b, o); }, [](float a, float b) { return a + b; }},
        {"Sub", [](auto a, auto b, auto o) { Sub(a, b, o); }, [](float a, float b) { return a - b; }},
        {"Mul", [](auto a, auto b, auto o) { Mul(a, b, o); }, [](float a, float b) { return a * b; }},
        {"MulReciprocalLimited", [](auto a, auto b, auto o) { MulReciprocalLimited(a, b, 0.125f, o); },
         [](float a, float b) { return a * (1.0f / (std::fabs(b) < 0.125f ? (b < 0 ? -0.125f : 0.125f) : b)); }},
        {"MulAdd", [](auto a, auto b, auto o) { MulAdd(a, b, a, o); },
         [](float a, float b) {
             const float p = a * b;  // rounded before the sum
             return p + a;
         }},
        {"Scale", [](auto a, auto, auto o) { Scale(a, 2.5f, o); }, [](float a, float) { return a * 2.5f; }},
        {"Negate", [](auto a, auto, auto o) { Negate(a, o); }, [](float a, float) { return -a; }},
        {"Sqr", [](auto a, auto, auto o) { Sqr(a, o); }, [](float a, float) { return a * a; }},
        {"Abs", [](auto a, auto, auto o) { Abs(a, o); }, [](float a, float) { return std::fabs(a); }},
        {"ClampBelow", [](auto a, auto, auto o) { ClampBelow(a, 0.25f, o); },
         [](float a, float) { return a < 0.25f ? 0.25f : a; }},
        {"Sqrt", [](auto a, auto, auto o) { Sqrt(a, o); }, [](float a, float) { return std::sqrt(std::fabs(a)); }},
    };
    for (const Case& c : cases)
        for (std::size_t n : kLengths) {
            // Different seeds keep a and b apart. About one b in 24 lies within 0.125 of zero
            // (0.25 out of a range of 6), which brings the limited branch of MulReciprocalLimited
            // into play.
            auto a = Random(n, -3.0f, 3.0f, 1), b = Random(n, -3.0f, 3.0f, 2);
            // A negative input would be a domain error for Sqrt, so its block is made non-negative
            // first.
            if (std::string_view(c.name) == "Sqrt")
                for (float& x : a) x = std::fabs(x);
            // Prefilled, so that an element left unwritten shows up as -1 instead of a plausible
            // 0.
            std::vector<float> out(n, -1.0f);
            c.vector(a, b, out);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(out[i], c.scalar(a[i], b[i])) << c.name << " n=" << n << " i=" << i;
        }
}

// With limit 0.125, divisors nearer to zero are moved out to it: 0.05 gives 1 / 0.125 = 8 and
// -0.05 gives -8, while 4 passes unchanged and gives 0.25. -0.0 gives +8, because the sign rule is
// b < 0 and -0.0 < 0 is false.
TEST(Vector, ReciprocalLimitKeepsSignAndTakesZeroAsPositive) {
    const std::vector<float> b = {0.0f, -0.0f, 0.05f, -0.05f, 4.0f, -4.0f, 0.125f};
    std::vector<float> out(b.size());
    ReciprocalLimited(b, 0.125f, out);
    EXPECT_EQ(out, (std::vector<float>{8.0f, 8.0f, 8.0f, -8.0f, 0.25f, -0.25f, 8.0f}));
}

TEST(Vector, LimitedDivisionGivesTheComparingFormsBitsOnEveryKindOfDivisor) {
    // The kernel works on the bits; the rule is the compare-and-select form. Every divisor
    // class: zeros of both signs, subnormals, just below, at and just above the limit, large,
    // infinite; NaN stays NaN. Long enough for the vector loop and its tail.
    const float limit = 0.11627197265625f;
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> kinds = {0.0f,
                                      -0.0f,
                                      std::numeric_limits<float>::denorm_min(),
                                      -std::numeric_limits<float>::denorm_min(),
                                      std::nextafter(limit, 0.0f),
                                      -std::nextafter(limit, 0.0f),
                                      limit,
                                      -limit,
                                      std::nextafter(limit, 1.0f),
                                      -std::nextafter(limit, 1.0f),
                                      3.5f,
                                      -1e30f,
                                      inf,
                                      -inf};
    std::vector<float> a, b;
    // Five rounds of 14 kinds put each kind at several offsets within a vector block; with the NaN
    // appended there are 71 elements.
    for (int r = 0; r < 5; ++r)
        for (float k : kinds) {
            a.push_back(1.5f + static_cast<float>(r));
            b.push_back(k);
        }
    b.push_back(std::numeric_limits<float>::quiet_NaN());
    a.push_back(1.0f);
    std::vector<float> out(b.size()), recip(b.size());
    MulReciprocalLimited(a, b, limit, out);
    ReciprocalLimited(b, limit, recip);
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        const float bp = std::fabs(b[i]) < limit ? (b[i] < 0 ? -limit : limit) : b[i];
        // Compared as bits because == holds for 0.0f and -0.0f alike: for the divisor -inf the
        // result must be -0.0f.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(a[i] * (1.0f / bp))) << b[i];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(recip[i]), std::bit_cast<std::uint32_t>(1.0f / bp)) << b[i];
    }
    EXPECT_TRUE(std::isnan(out.back()));
    EXPECT_TRUE(std::isnan(recip.back()));
}

TEST(Vector, TranscendentalsMatchDoublePrecision) {
    using Unary = std::function<void(std::span<const float>, std::span<float>)>;
    struct Case {
        const char* name;
        Unary vector;
        double (*reference)(double);
        float lo, hi;
    } cases[] = {
        {
            "SinShifted",
            [](auto in, auto o) { SinShifted(in, 0.0f, o); },
            [](double x) { return std::sin(x); },
            -50.0f,
            50.0f,
        },
        {
            "Cos",
            [](auto in, auto o) { Cos(in, o); },
            [](double x) { return std::cos(x); },
            -50.0f,
            50.0f,
        },
        {
            "Exp",
            [](auto in, auto o) { Exp(in, o); },
            [](double x) { return std::exp(x); },
            -20.0f,
            20.0f,
        },
        {
            "Ln",
            [](auto in, auto o) { Ln(in, o); },
            [](double x) { return std::log(x); },
            1e-3f,
            1e4f,
        },
        {
            "Lg",
            [](auto in, auto o) { Lg(in, o); },
            [](double x) { return std::log10(x); },
            1e-3f,
            1e4f,
        },
        {
            "Atan",
            [](auto in, auto o) { Atan(in, o); },
            [](double x) { return std::atan(x); },
            -100.0f,
            100.0f,
        },
    };
    for (const Case& c : cases)
        for (std::size_t n : kLengths) {
            const auto in = Random(n, c.lo, c.hi, 3);
            std::vector<float> out(n);
            c.vector(in, out);
            for (std::size_t i = 0; i < n; ++i) {
                // The float input widens to double exactly, so both sides see the same x. For Exp
                // near 20 the tolerance is 3e-7 * 4.85e8, about 146, where neighbouring floats are
                // 32 apart.
                const double expected = c.reference(in[i]);
                // A few units in the last place of the result (absolute near zero).
                ASSERT_NEAR(out[i], expected, 3e-7 * std::max(std::fabs(expected), 1.0)) << c.name << " x=" << in[i];
            }
        }
}

TEST(Vector, SinShiftedSubtractsInSinglePrecisionFirst) {
    const std::vector<float> in = {1000.25f, 1001.5f, 999.0f};
    const float offset = 995.0f;
    std::vector<float> out(in.size());
    SinShifted(in, offset, out);
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_NEAR(out[i], std::sin(static_cast<double>(in[i] - offset)), 4e-7);
}

TEST(Vector, DomainErrorsAreReportedOncePerCall) {
    // Static, so the lambda can count without a capture; the value outlives one run of the test,
    // hence the reset to 0.
    static int reports;
    reports = 0;
    auto previous = SetMathErrorHook([](int status, const char*, const char*, const char*, int, void*) {
        EXPECT_EQ(status, kStsDomain);
        ++reports;
        return 0;
    });
    std::vector<float> in = {1.0f, 0.0f, -1.0f, 2.0f}, out(4);
    Ln(in, out);
    Lg(in, out);
    Sqrt(in, out);
    // Ln and Lg each meet both 0 and -1, and Sqrt meets -1, yet each call adds just one report.
    EXPECT_EQ(reports, 3);
    // Each call overwrites out, so these two checks look at what Sqrt, the last one, left.
    EXPECT_TRUE(std::isinf(out[1]) || out[1] == 0.0f);
    EXPECT_TRUE(std::isnan(out[2]));
    in = {1.0f, 2.0f};
    out.resize(2);
    Ln(in, out);
    Sqrt(in, out);
    EXPECT_EQ(reports, 3);
    // Put back so that later tests do not count into reports.
    SetMathErrorHook(previous);
}

TEST(Vector, MeanSumsInDoublePrecision) {
    for (std::size_t n : kLengths) {
        const auto in = Random(n, 1000.0f, 1001.0f, 4);
        double sum = 0;
        for (float x : in) sum += x;
        // A running sum in float would fail here: at n = 5000 the total is about 5 million, where
        // floats are 0.5 apart. An empty block has the mean 0.
        EXPECT_NEAR(Mean(in), n ? sum / n : 0.0, 1e-9) << n;
    }
}

TEST(Vector, CubicShiftFollowsTheStatedTerms) {
    for (float h : {0.5f, 0.0f, -0.5f, -1.0f}) {
        // Three more inputs than outputs, since output j reads run[j] to run[j + 3].
        const auto run = Random(1003 + 3, -1.0f, 1.0f, 5);
        std::vector<float> out(1003);
        CubicShift(run, h, out);
        for (std::size_t j = 0; j < out.size(); ++j) {
            const float y3 = run[j], y2 = run[j + 1], y1 = run[j + 2], y0 = run[j + 3];
            const float c3 = (y0 - 3 * y1 + 3 * y2 - y3) / 60;
            const float c2 = (y1 - 2 * y2 + y3 - 6 * c3) / 2;
            const float c1 = y2 - y3 - c3 - c2;
            // Exact equality makes the order of the float operations part of what is tested. At h
            // = 0 the result is y3 itself.
            ASSERT_EQ(out[j], y3 + c1 * h + c2 * (h * h) + c3 * (h * h * h)) << h << " " << j;
        }
    }
}

}  // namespace
}  // namespace lyr::dsp
