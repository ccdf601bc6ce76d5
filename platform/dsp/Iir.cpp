#include "platform/dsp/Iir.h"

#include <cmath>
#include <utility>

namespace lyr::dsp {
namespace {

// One block through an order-N stage with the history held in locals. The feedback sum adds the
// term of y[k-1] last, so the loop-carried dependency per sample is one multiply and one add;
// everything else depends on older samples and overlaps with it.
template <int N>
void RunOrder(const double* b, const double* a, double* xh, double* yh, const float* in, float* out,
              std::size_t n) {
    double bl[N + 1], al[N + 1], x[N + 1], y[N + 1];
    for (int i = 0; i <= N; ++i) {
        bl[i] = b[i];
        al[i] = a[i];
    }
    // x[i] / y[i] hold x[k-i] / y[k-i]; index 0 is the current sample.
    for (int i = 1; i <= N; ++i) {
        x[i] = xh[i - 1];
        y[i] = yh[i - 1];
    }
    for (std::size_t k = 0; k < n; ++k) {
        x[0] = in[k];
        double acc = bl[0] * x[0];
        for (int i = 1; i <= N; ++i) acc += bl[i] * x[i];
        for (int i = N; i >= 2; --i) acc -= al[i] * y[i];
        if constexpr (N >= 1) acc -= al[1] * y[1];
        for (int i = N; i >= 1; --i) {
            x[i] = x[i - 1];
            y[i] = y[i - 1];
        }
        if constexpr (N >= 1) y[1] = acc;
        out[k] = static_cast<float>(acc);
    }
    for (int i = 1; i <= N; ++i) {
        xh[i - 1] = x[i];
        yh[i - 1] = y[i];
    }
}

using RunFn = void (*)(const double*, const double*, double*, double*, const float*, float*, std::size_t);

template <std::size_t... I>
constexpr std::array<RunFn, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
    return {&RunOrder<int(I)>...};
}
constexpr auto kRun = MakeTable(std::make_index_sequence<IirFilter::kMaxOrder + 1>{});

template <class T>
bool InitFrom(std::span<const T> taps, int order, std::array<double, IirFilter::kMaxOrder + 1>& b,
              std::array<double, IirFilter::kMaxOrder + 1>& a) {
    if (order < 0 || order > IirFilter::kMaxOrder) return false;
    const std::size_t count = std::size_t(order + 1);
    if (taps.size() < 2 * count) return false;
    for (std::size_t i = 0; i < 2 * count; ++i)
        if (!std::isfinite(double(taps[i]))) return false;
    const double a0 = taps[count];
    if (a0 == 0.0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        b[i] = a0 == 1.0 ? double(taps[i]) : double(taps[i]) / a0;
        a[i] = a0 == 1.0 ? double(taps[count + i]) : double(taps[count + i]) / a0;
    }
    return true;
}

}  // namespace

bool IirFilter::Init(std::span<const double> taps, int order) {
    initialised_ = false;
    if (!InitFrom(taps, order, b_, a_)) return false;
    order_ = order;
    Reset();
    initialised_ = true;
    return true;
}

bool IirFilter::Init(std::span<const float> taps, int order) {
    initialised_ = false;
    if (!InitFrom(taps, order, b_, a_)) return false;
    order_ = order;
    Reset();
    initialised_ = true;
    return true;
}

void IirFilter::Reset() {
    xh_.fill(0.0);
    yh_.fill(0.0);
}

void IirFilter::Process(std::span<const float> in, std::span<float> out) {
    if (!initialised_ || in.empty()) return;
    const std::size_t n = in.size() < out.size() ? in.size() : out.size();
    kRun[std::size_t(order_)](b_.data(), a_.data(), xh_.data(), yh_.data(), in.data(), out.data(), n);
}

}  // namespace lyr::dsp
