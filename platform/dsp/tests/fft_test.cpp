#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/dsp/Fft.h"

namespace lyr::dsp {
namespace {

template <class T>
void CheckAgainstDft(std::size_t n, double tol) {
    std::vector<T> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = static_cast<T>(std::sin(0.3 * j) + 0.25 * std::cos(1.7 * j * j));
    std::vector<std::complex<T>> X(n / 2 + 1);
    RealFft<T> fft(n);
    fft.Forward(x, X);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> ref = 0;
        for (std::size_t j = 0; j < n; ++j)
            ref += static_cast<double>(x[j]) * std::polar(1.0, -2 * std::numbers::pi * double(j * k % n) / double(n));
        ASSERT_NEAR(X[k].real(), ref.real(), tol) << n << " bin " << k;
        ASSERT_NEAR(X[k].imag(), ref.imag(), tol) << n << " bin " << k;
    }
    // Back through the Hermitian inverse: n times the input.
    std::vector<T> y(n);
    fft.InverseToReal(X, y);
    for (std::size_t j = 0; j < n; ++j) ASSERT_NEAR(y[j] / T(n), x[j], tol) << n << " sample " << j;
}

TEST(RealFft, MatchesDirectTransformAndInverts) {
    for (std::size_t n : {2u, 4u, 8u, 64u, 512u}) {
        CheckAgainstDft<float>(n, 1e-3 * std::sqrt(double(n)));
        CheckAgainstDft<double>(n, 1e-9 * double(n));
    }
}

TEST(RealFft, RefusesSizesThatAreNotPowersOfTwo) {
    for (std::size_t n : {0u, 1u, 3u, 1000u}) EXPECT_THROW(RealFft<float>{n}, std::invalid_argument) << n;
    RealFft<float> fft(8);
    std::vector<float> x(4);
    std::vector<std::complex<float>> X(5);
    EXPECT_THROW(fft.Forward(x, X), std::invalid_argument);
}

TEST(RealFft, ThreadsShareOnePlanCache) {
    // Several threads make and run plans of the same sizes at once; every result must equal
    // the single-threaded one.
    const std::size_t n = 1024;
    std::vector<float> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = std::cos(0.01f * j * j);
    std::vector<std::complex<float>> ref(n / 2 + 1);
    RealFft<float>(n).Forward(x, ref);
    std::vector<int> ok(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            std::vector<std::complex<float>> X(n / 2 + 1);
            bool same = true;
            for (int r = 0; r < 20; ++r) {
                RealFft<float> fft(n >> (r % 3));
                if (fft.Size() == n) {
                    fft.Forward(x, X);
                    same = same && X == ref;
                }
            }
            ok[i] = same;
        });
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_TRUE(v);
}

}  // namespace
}  // namespace lyr::dsp
