#include "sigfilter/FilterDesign.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace lyr::sigfilter {
namespace {

using Complex = std::complex<double>;

Complex Response(std::span<const double> b, std::span<const double> a, double omega) {
    Complex num = 0, den = 0;
    const Complex z1 = std::polar(1.0, -omega);
    Complex zk = 1;
    for (std::size_t i = 0; i < b.size(); ++i, zk *= z1) {
        num += b[i] * zk;
        den += a[i] * zk;
    }
    return num / den;
}

double Db(double magnitude) { return 20.0 * std::log10(magnitude); }

// Digital Butterworth by the bilinear transform prewarped to the cut-off:
// |H|^2 = 1 / (1 + r^(2N)), r = tan(w/2) / tan(wc/2) for a low-pass, its inverse for a high-pass.
double ButterworthDb(double F, bool highPass, int poles, double omega) {
    double r = std::tan(omega / 2) / std::tan(std::numbers::pi * F);
    if (highPass) r = 1.0 / r;
    return -10.0 * std::log10(1.0 + std::pow(r, 2.0 * poles));
}

// Schur-Cohn step-down: all roots of 1 + a1 z^-1 + ... + aN z^-N inside the unit circle.
bool Stable(std::span<const double> den) {
    std::vector<double> a(den.begin(), den.end());
    for (std::size_t m = a.size() - 1; m >= 1; --m) {
        const double k = a[m];
        if (!(std::fabs(k) < 1.0)) return false;
        std::vector<double> next(m);
        for (std::size_t i = 0; i < m; ++i) next[i] = (a[i] - k * a[m - i]) / (1.0 - k * k);
        a = std::move(next);
    }
    return true;
}

struct Reference {
    double F;
    bool highPass;
    int poles;
    std::vector<double> b, a;
};

const std::vector<Reference> kScipy = {
#include "butter_reference.inc"
};

TEST(DesignRecursiveFilter, MatchesScipyButterworth) {
    for (const auto& ref : kScipy) {
        const auto taps = DesignRecursiveFilter(ref.F, ref.highPass, ref.poles);
        ASSERT_TRUE(taps);
        ASSERT_EQ(taps->poles, ref.poles);
        double scaleB = 0, scaleA = 0;
        for (int i = 0; i <= ref.poles; ++i) {
            scaleB = std::max(scaleB, std::fabs(ref.b[i]));
            scaleA = std::max(scaleA, std::fabs(ref.a[i]));
        }
        for (int i = 0; i <= ref.poles; ++i) {
            EXPECT_NEAR(taps->Numerator()[i], ref.b[i], 1e-9 * scaleB)
                << "F " << ref.F << " hp " << ref.highPass << " b" << i;
            EXPECT_NEAR(taps->Denominator()[i], ref.a[i], 1e-9 * scaleA)
                << "F " << ref.F << " hp " << ref.highPass << " a" << i;
        }
    }
}

// Every design the pole rule can select over the band of cut-offs the chain allows
// (F from 4e-5 to 0.5 - 4e-5): stable, -3.01 dB at the cut-off and the Butterworth shape,
// i.e. flat passband and 6*N dB per octave, down to -120 dB.
TEST(DesignRecursiveFilter, ExactButterworthAcrossTheBand) {
    const double lo = 4e-5, hi = 0.5 - 4e-5;
    for (bool highPass : {false, true}) {
        for (int step = 0; step <= 300; ++step) {
            const double F = step < 150 ? lo * std::pow(0.25 / lo, step / 150.0)
                                        : 0.5 - (0.5 - hi) * std::pow((0.5 - 0.25) / (0.5 - hi), (300 - step) / 150.0);
            const int poles = SelectPoleCount(F);
            const auto taps = DesignRecursiveFilter(F, highPass, poles);
            ASSERT_TRUE(taps);
            ASSERT_TRUE(Stable(taps->Denominator())) << "F " << F << " hp " << highPass << " N " << poles;
            const double wc = 2 * std::numbers::pi * F;
            EXPECT_NEAR(Db(std::abs(Response(taps->Numerator(), taps->Denominator(), wc))), -3.0103, 1e-3)
                << "F " << F << " hp " << highPass;
            for (double ratio : {0.05, 0.25, 0.5, 0.9, 1.1, 2.0, 4.0, 20.0}) {
                const double w = wc * ratio;
                if (w >= std::numbers::pi) continue;
                const double want = ButterworthDb(F, highPass, poles, w);
                if (want < -120) continue;
                EXPECT_NEAR(Db(std::abs(Response(taps->Numerator(), taps->Denominator(), w))), want, 1e-3)
                    << "F " << F << " hp " << highPass << " at " << ratio << " x cut-off";
            }
        }
    }
}

TEST(DesignRecursiveFilter, RejectsPoleCountsOutsideTheCascade) {
    for (int poles : {-2, 0, 1, 3, 22}) EXPECT_FALSE(DesignRecursiveFilter(0.1, false, poles)) << poles;
    EXPECT_TRUE(DesignRecursiveFilter(0.1, false, kMaxPoles));
}

TEST(SelectPoleCount, DistanceFromTheNearerEnd) {
    struct Case {
        double F;
        int poles;
    };
    const Case cases[] = {
        {4e-5, 2},
        {0.01, 2},  // single-precision 0.01 lies just below the double 0.01
        {0.0101, 4},
        {0.05, 6},  // single-precision 0.05 lies just above
        {0.08, 6},
        {0.15, 8},
        {0.21, 10},
        {0.25, 10},
        {0.3, 8},              // mirrored to 0.2 - 1 ulp
        {20000.0 / 50000, 6},  // mirrored to 0.1, not above 0.1
        {24998.0 / 50000, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SelectPoleCount(c.F), c.poles) << c.F;
    }
    EXPECT_EQ(SlopeDbPerOctave(SelectPoleCount(0.4)), 36);
}

}  // namespace
}  // namespace lyr::sigfilter
