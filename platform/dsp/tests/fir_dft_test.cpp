/*
 * Compares InverseDft with the defining sum, including its 1/n factor, and checks that a real,
 * even spectrum gives a real, even sequence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "platform/dsp/Dft.h"

namespace lyr::dsp {
namespace {

TEST(InverseDft, MatchesTheDefinitionForAnyLength) {
    // The lengths take in 1, powers of two, composites and the prime 9973, so no single
    // factorisation can carry the test.
    for (std::size_t n : {1u, 2u, 7u, 100u, 5120u, 9973u}) {
        std::vector<std::complex<double>> X(n);
        for (std::size_t k = 0; k < n; ++k)
            X[k] = {std::cos(0.3 * static_cast<double>(k)), 0.01 * static_cast<double>(k % 13)};
        std::vector<std::complex<double>> x = InverseDft(X);
        ASSERT_EQ(x.size(), n);
        // Only the first, one inner and the last output are checked, since each reference value
        // costs n terms.
        for (std::size_t j : {std::size_t{0}, n / 3, n - 1}) {
            std::complex<double> s = 0;
            for (std::size_t k = 0; k < n; ++k)
                s += X[k] *
                     std::polar(1.0, 2.0 * std::numbers::pi * static_cast<double>(j * k % n) / static_cast<double>(n));
            s /= static_cast<double>(n);
            EXPECT_NEAR(x[j].real(), s.real(), 1e-9) << "n " << n << " j " << j;
            EXPECT_NEAR(x[j].imag(), s.imag(), 1e-9) << "n " << n << " j " << j;
        }
    }
}

TEST(InverseDft, RealEvenSpectrumGivesRealEvenSequence) {
    const std::size_t n = 10;
    std::vector<std::complex<double>> X(n);
    // The modulo maps k = 0 to itself instead of to index 10, past the end; k = 1 pairs with 9,
    // and 5 with itself.
    for (std::size_t k = 0; k <= n / 2; ++k) X[k] = X[(n - k) % n] = 1.0 / (1.0 + static_cast<double>(k));
    std::vector<double> x = InverseDftReal(X);
    std::vector<std::complex<double>> full = InverseDft(X);
    for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(full[j].imag(), 0.0, 1e-12);
        EXPECT_NEAR(x[j], x[(n - j) % n], 1e-12);
    }
}

}  // namespace
}  // namespace lyr::dsp
