/*
 * Checks FirState against a convolution evaluated directly in double precision. Each table case
 * builds random input and taps, Run feeds them through the state in uneven blocks with tap changes
 * in between, and Reference computes what should come out, including how much history survives a
 * change. The remaining tests cover the impulse response, a state without taps, and a designed
 * low-pass filtering sines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "platform/dsp/FirDesign.h"
#include "platform/dsp/FirFilter.h"

namespace lyr::dsp {
namespace {

// One change of taps before input sample `at`.
template <class T>
struct TapChange {
    std::size_t at;
    std::vector<T> taps;
};

// Direct evaluation of y[n] = sum h[k] x[n - k] with the state's documented memory: after a
// change to a filter longer than any before, inputs older than (old Lmax - 1) count as 0.
template <class T>
std::vector<double> Reference(const std::vector<T>& x, const std::vector<T>& first,
                              const std::vector<TapChange<T>>& changes) {
    // Starts at the first filter's length and only grows, so going to a shorter filter and back
    // loses no history.
    std::vector<double> y(x.size());
    const std::vector<T>* h = &first;
    std::size_t lmax = first.size();
    std::size_t zeroBefore = 0, next = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        if (next < changes.size() && changes[next].at == n) {
            h = &changes[next].taps;
            if (h->size() > lmax) {
                // The guard keeps the unsigned difference from wrapping. In the "shorter then
                // longer" case the lengths go 1000, 400, 2500: at the first change lmax stays
                // 1000, and at the second, before sample 8325, inputs older than 8325 - 999 = 7326
                // begin to count as 0.
                if (n >= lmax - 1) zeroBefore = std::max(zeroBefore, n - (lmax - 1));
                lmax = h->size();
            }
            ++next;
        }
        double s = 0;
        // k <= n stops at the first input sample: the delay line starts out as zeros.
        for (std::size_t k = 0; k < h->size() && k <= n; ++k)
            if (n - k >= zeroBefore) s += static_cast<double>((*h)[k]) * static_cast<double>(x[n - k]);
        y[n] = s;
    }
    return y;
}

template <class T>
std::vector<T> Random(std::size_t count, unsigned seed) {
    // The fixed seed makes each run repeatable. Values are drawn as double and then converted, so
    // the float and double tests see the same numbers up to rounding.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<T> v(count);
    for (T& s : v) s = static_cast<T>(d(gen));
    return v;
}

// Runs the state over x in blocks of the given sizes (cycled), applying the changes at block
// boundaries (each change's `at` must fall on one).
template <class T>
std::vector<T> Run(FirState<T>& state, const std::vector<T>& x, const std::vector<std::size_t>& blocks,
                   const std::vector<TapChange<T>>& changes, bool inPlace) {
    std::vector<T> y(x.size());
    std::size_t n = 0, b = 0, next = 0;
    while (n < x.size()) {
        // The change is applied before the block that starts at its sample, matching the order in
        // Reference.
        if (next < changes.size() && changes[next].at == n) state.SetTaps(changes[next++].taps);
        std::size_t m = std::min(blocks[b++ % blocks.size()], x.size() - n);
        // Cuts the block short if the next change would fall inside it, since taps can only be
        // swapped between calls.
        if (next < changes.size()) m = std::min(m, changes[next].at - n);
        std::span<const T> in(x.data() + n, m);
        if (inPlace) {
            // The input goes into the output buffer first, so that Process gets the same span on
            // both sides while x stays intact for Reference.
            std::copy(in.begin(), in.end(), y.begin() + static_cast<std::ptrdiff_t>(n));
            std::span<T> io(y.data() + n, m);
            state.Process(io, io);
        } else {
            state.Process(in, std::span<T>(y.data() + n, m));
        }
        n += m;
    }
    return y;
}

struct EquivalenceCase {
    const char* name;
    std::size_t taps;
    FirMode mode;
    // Given as 0 in the direct and automatic cases, which do not ask for a partition size.
    std::size_t partition;
    std::vector<std::size_t> blocks;
    std::vector<std::size_t> changedTaps;  // one change per entry, spread over the run
    bool inPlace;
};

template <class T>
void CheckAgainstReference(const EquivalenceCase& c, double tolerance) {
    const std::size_t total = 12000;
    std::vector<T> x = Random<T>(total, 7);
    std::vector<T> first = Random<T>(c.taps, 11);
    std::vector<TapChange<T>> changes;
    // The changes are spread evenly and moved up to the next block boundary. With 12000 samples,
    // two changes and blocks of 333, the targets 4000 and 8000 become 4329 and 8325.
    for (std::size_t i = 0; i < c.changedTaps.size(); ++i) {
        // Changes fall on block boundaries of the cycled block list.
        std::size_t at = 0, b = 0;
        while (at < total * (i + 1) / (c.changedTaps.size() + 1)) at += c.blocks[b++ % c.blocks.size()];
        changes.push_back({at, Random<T>(c.changedTaps[i], static_cast<unsigned>(20 + i))});
    }
    FirOptions options;
    options.mode = c.mode;
    options.partition = c.partition;
    FirState<T> state(first, options);
    // Asserts that the requested path is really the one in use; otherwise a case could pass on the
    // other path. The automatic mode is left unchecked, as either may be chosen.
    if (c.mode == FirMode::kFft) {
        EXPECT_GT(state.Partition(), 0u) << c.name;
    }
    if (c.mode == FirMode::kDirect) {
        EXPECT_EQ(state.Partition(), 0u) << c.name;
    }
    std::vector<T> y = Run(state, x, c.blocks, changes, c.inPlace);
    std::vector<double> ref = Reference(x, first, changes);
    double worst = 0;
    std::size_t worstAt = 0;
    for (std::size_t n = 0; n < total; ++n) {
        const double e = std::fabs(static_cast<double>(y[n]) - ref[n]);
        // Keeps the largest error instead of stopping at the first, so that the failure message
        // shows the worst sample.
        if (e > worst) worst = e, worstAt = n;
    }
    // Inputs and taps are in [-1, 1]: |y| stays below the tap count; the errors are rounding.
    EXPECT_LT(worst, tolerance) << c.name << " at sample " << worstAt;
}

void PrintTo(const EquivalenceCase& c, std::ostream* os) { *os << c.name; }

class FirEquivalence : public ::testing::TestWithParam<EquivalenceCase> {};

TEST_P(FirEquivalence, SinglePrecisionMatchesDirectEvaluation) { CheckAgainstReference<float>(GetParam(), 2e-4); }
TEST_P(FirEquivalence, DoublePrecisionMatchesDirectEvaluation) { CheckAgainstReference<double>(GetParam(), 1e-10); }

// The cases vary block length against partition size, since a block may hold several partitions,
// part of one, or end inside one. The changed lengths are equal, shorter and longer than the ones
// before, and the last case moves between short and long filters.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirEquivalence,
    ::testing::Values(
        EquivalenceCase{"direct, odd blocks", 37, FirMode::kDirect, 0, {1, 5, 333, 64}, {}, false},
        EquivalenceCase{"direct, in place, taps change", 300, FirMode::kDirect, 0, {500}, {300, 120, 700}, true},
        EquivalenceCase{"fft one partition, aligned blocks", 50, FirMode::kFft, 64, {128}, {}, false},
        EquivalenceCase{"fft many partitions, ragged blocks", 1000, FirMode::kFft, 64, {1, 77, 500, 3}, {}, false},
        EquivalenceCase{"fft, blocks shorter than a partition", 700, FirMode::kFft, 256, {100}, {}, true},
        EquivalenceCase{"fft, same length change", 1000, FirMode::kFft, 128, {250}, {1000}, false},
        EquivalenceCase{"fft, shorter then longer", 1000, FirMode::kFft, 128, {333}, {400, 2500}, false},
        EquivalenceCase{
            "auto switches paths as the length changes", 10, FirMode::kAuto, 0, {500}, {3000, 8, 1500}, false}));

TEST(FirState, StartsFromZeroDelayLineAndGivesItsTapsAsImpulseResponse) {
    std::vector<float> taps = Random<float>(1500, 3);
    for (FirMode mode : {FirMode::kDirect, FirMode::kFft}) {
        FirOptions o;
        o.mode = mode;
        o.blockHint = 500;
        FirStateF state(taps, o);
        std::vector<float> x(3000, 0.0f), y(3000);
        x[0] = 1.0f;
        for (std::size_t n = 0; n < x.size(); n += 500)
            state.Process(std::span<const float>(x.data() + n, 500), std::span<float>(y.data() + n, 500));
        // A unit impulse returns the taps themselves. The 1500 samples after the last tap must
        // fall back to zero, which would show any output wrapped round or left over from an
        // earlier block.
        for (std::size_t k = 0; k < 3000; ++k) ASSERT_NEAR(y[k], k < taps.size() ? taps[k] : 0.0f, 1e-6f) << k;
    }
}

TEST(FirState, EmptyTapsGiveZeros) {
    FirStateF state;
    // The output starts at 5 so that a Process that wrote nothing would fail.
    std::vector<float> x(100, 1.0f), y(100, 5.0f);
    state.Process(x, y);
    for (float v : y) EXPECT_EQ(v, 0.0f);
}

TEST(FirState, DesignedLowpassFiltersSines) {
    // 2000-tap low-pass at 0.01 through the automatic path at n = 5000.
    std::vector<double> hd = FirLowpass(0.01, 2000);
    std::vector<float> h(hd.begin(), hd.end());
    FirOptions o;
    o.blockHint = 5000;
    // One frequency lies in the passband and one in the stopband of the 0.01 cut-off, hence the
    // expected peaks of 1 and 0.
    for (double f : {0.002, 0.05}) {
        FirStateF state(h, o);
        std::vector<float> y(5000);
        double peak = 0;
        for (int b = 0; b < 4; ++b) {
            std::vector<float> x(5000);
            for (int i = 0; i < 5000; ++i)
                x[static_cast<std::size_t>(i)] =
                    static_cast<float>(std::sin(2 * std::numbers::pi * f * (b * 5000 + i)));
            state.Process(x, y);
            // Only the last block is measured. The start-up transient of 2000 taps lasts 1999
            // samples and so ends within the first block, and 5000 samples hold ten full periods
            // at 0.002, enough to meet the crest.
            if (b == 3)
                for (float v : y) peak = std::max(peak, std::fabs(static_cast<double>(v)));
        }
        EXPECT_NEAR(peak, f < 0.01 ? 1.0 : 0.0, 2e-3) << "f = " << f;
    }
}

}  // namespace
}  // namespace lyr::dsp
