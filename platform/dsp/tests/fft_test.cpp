/*
 * Checks RealFft against a DFT summed term by term in double precision, then runs its inverse,
 * which returns n times the input. Further tests shift the buffers by one element, pass wrong
 * sizes, and run transforms from eight threads at once. CheckAgainstDft serves the accuracy test;
 * the alignment and thread tests compare one run of the transform with another instead.
 */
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
        // Reducing j * k modulo n first keeps the angle within one turn, so large products cost no
        // accuracy: for n = 8, j = 3, k = 5 the product 15 becomes 7.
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
        // The tolerance grows with the length, as more rounded terms enter each bin: n = 64 allows
        // 8e-3 in float.
        CheckAgainstDft<float>(n, 1e-3 * std::sqrt(double(n)));
        CheckAgainstDft<double>(n, 1e-9 * double(n));
    }
}

TEST(RealFft, BuffersOfAnyAlignmentGiveTheSameResult) {
    // One float past an aligned start is misaligned for SIMD: the transform falls back to the
    // plan made for unaligned arrays and must agree with the aligned one.
    const std::size_t n = 256;
    std::vector<float> storage(n + 1), back(n + 1);
    for (std::size_t j = 0; j <= n; ++j) storage[j] = std::sin(0.37f * j);
    // b has a spare element so that its output can start at index 1; bin k of a then matches b[k +
    // 1].
    std::vector<std::complex<float>> a(n / 2 + 1), b(n / 2 + 2);
    RealFft<float> fft(n);
    std::vector<float> aligned(storage.begin() + 1, storage.end());
    fft.Forward(aligned, a);
    fft.Forward(std::span<const float>(storage.data() + 1, n), std::span<std::complex<float>>(b.data() + 1, n / 2 + 1));
    for (std::size_t k = 0; k <= n / 2; ++k) ASSERT_LT(std::abs(a[k] - b[k + 1]), 1e-4f) << k;
    fft.InverseToReal(std::span<std::complex<float>>(b.data() + 1, n / 2 + 1), std::span<float>(back.data() + 1, n));
    for (std::size_t j = 0; j < n; ++j) ASSERT_NEAR(back[j + 1] / n, aligned[j], 1e-5) << j;
}

TEST(RealFft, RefusesSizesThatAreNotPowersOfTwo) {
    for (std::size_t n : {0u, 1u, 3u, 1000u}) EXPECT_THROW(RealFft<float>{n}, std::invalid_argument) << n;
    RealFft<float> fft(8);
    // Four samples are too few for size 8, while 5 bins are right for it, so only the input length
    // can cause the throw.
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
    // Ints, not bools: vector<bool> packs bits, and threads writing neighbouring elements would
    // race.
    std::vector<int> ok(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            std::vector<std::complex<float>> X(n / 2 + 1);
            bool same = true;
            for (int r = 0; r < 20; ++r) {
                // Sizes cycle through 1024, 512 and 256, so threads construct different sizes at
                // the same time; only 1024 is run and compared.
                RealFft<float> fft(n >> (r % 3));
                if (fft.Size() == n) {
                    fft.Forward(x, X);
                    for (std::size_t k = 0; k < X.size(); ++k) same = same && std::abs(X[k] - ref[k]) < 1e-3f;
                }
            }
            ok[i] = same;
        });
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_TRUE(v);
}

}  // namespace
}  // namespace lyr::dsp
