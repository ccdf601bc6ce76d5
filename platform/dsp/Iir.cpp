#include "platform/dsp/Iir.h"

#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lyr::dsp {
namespace {

// The sum of one output sample, in the association every kernel uses: the terms of older
// samples first, then b0*x[k], then a1*y[k-1] last, so that the loop-carried dependency per
// sample is one multiply and one subtract and a new input reaches the output after one
// multiply and two adds.
template <int N>
inline double Sum(const double* b, const double* a, const double* x, const double* y, double x0) {
    double t = 0.0;
    if constexpr (N >= 1) t = b[1] * x[1];
    for (int i = 2; i <= N; ++i) t += b[i] * x[i];
    for (int i = N; i >= 2; --i) t -= a[i] * y[i];
    double acc = N >= 1 ? t + b[0] * x0 : b[0] * x0;
    if constexpr (N >= 1) acc -= a[1] * y[1];
    return acc;
}

// One block through an order-N stage with the history held in locals.
template <int N>
void RunOrder(const double* b, const double* a, double* xh, double* yh, const float* in, float* out, std::size_t n) {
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
        const double acc = Sum<N>(bl, al, x, y, x[0]);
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

// One block through an order-N stage, N >= 5, in chunks: the input terms of each chunk are
// summed first for all its samples (a loop the compiler vectorises), then the recursion adds
// the output terms. y[k-1..k-3] stay in registers; older outputs come from the chunk's output
// history, stored long enough before they are read. The association of the terms is Sum<N>'s.
template <int N>
void RunLong(const double* b, const double* a, double* xh, double* yh, const float* in, float* out, std::size_t n) {
    constexpr std::size_t C = 256;
    // xs[N + j] / ys[N + j] hold x / y of the chunk's sample j; the N entries before are history.
    double xs[N + C], ys[N + C], f[C];
    double bl[N + 1], al[N + 1];
    for (int i = 0; i <= N; ++i) {
        bl[i] = b[i];
        al[i] = a[i];
    }
    for (int i = 0; i < N; ++i) {
        xs[N - 1 - i] = xh[i];
        ys[N - 1 - i] = yh[i];
    }
    double y1 = ys[N - 1], y2 = ys[N - 2], y3 = ys[N - 3];
    for (std::size_t pos = 0; pos < n; pos += C) {
        const std::size_t len = n - pos < C ? n - pos : C;
        for (std::size_t j = 0; j < len; ++j) xs[N + j] = in[pos + j];
        for (std::size_t j = 0; j < len; ++j) {
            double acc = bl[1] * xs[N + j - 1];
#pragma GCC unroll 20
            for (int i = 2; i <= N; ++i) acc += bl[i] * xs[N + j - std::size_t(i)];
            f[j] = acc;
        }
        for (std::size_t j = 0; j < len; ++j) {
            double t = f[j];
            for (int i = N; i >= 4; --i) t -= al[i] * ys[N + j - std::size_t(i)];
            t -= al[3] * y3;
            t -= al[2] * y2;
            const double acc = (t + bl[0] * xs[N + j]) - al[1] * y1;
            y3 = y2;
            y2 = y1;
            y1 = acc;
            ys[N + j] = acc;
            out[pos + j] = static_cast<float>(acc);
        }
        for (int i = 0; i < N; ++i) {
            xs[i] = xs[len + std::size_t(i)];
            ys[i] = ys[len + std::size_t(i)];
        }
    }
    for (int i = 0; i < N; ++i) {
        xh[i] = xs[N - 1 - i];
        yh[i] = ys[N - 1 - i];
    }
}

using RunFn = void (*)(const double*, const double*, double*, double*, const float*, float*, std::size_t);

// Up to order 4 the whole history fits in registers and the plain loop is the faster one.
template <int N>
constexpr RunFn Kernel() {
    if constexpr (N <= 4)
        return &RunOrder<N>;
    else
        return &RunLong<N>;
}

template <std::size_t... I>
constexpr std::array<RunFn, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
    return {Kernel<int(I)>()...};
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

// Taps and input operations of one cascade stage.
struct CascadeTaps {
    double b0, b1, b2, a1, a2;
    float gain;
    bool square;
};

// One second-order stage of a cascade with its state in locals; Pre tells whether the input
// operations (gain, square) are applied, so that stages without them spend no multiplies.
template <bool Pre>
struct Section {
    double b[3], a[3], x[3], y[3];  // x[i], y[i]: x[k-i], y[k-i]
    float gain;
    bool square;

    Section(const CascadeTaps& t, const double* st)
        : b{t.b0, t.b1, t.b2},
          a{1.0, t.a1, t.a2},
          x{0.0, st[0], st[1]},
          y{0.0, st[2], st[3]},
          gain(t.gain),
          square(t.square) {}
    void Save(double* st) const {
        st[0] = x[1];
        st[1] = x[2];
        st[2] = y[1];
        st[3] = y[2];
    }
    float operator()(float v) {
        if constexpr (Pre) {
            v *= gain;  // exact for a gain of 1
            v *= square ? v : 1.0f;
        }
        const double x0 = v;
        const double acc = Sum<2>(b, a, x, y, x0);
        x[2] = x[1];
        x[1] = x0;
        y[2] = y[1];
        y[1] = acc;
        return static_cast<float>(acc);
    }
};

template <bool Pre>
void RunCascade1(const CascadeTaps* taps, double* st, const float* in, float* out, std::size_t n) {
    Section<Pre> s0(taps[0], st);
    for (std::size_t k = 0; k < n; ++k) out[k] = s0(in[k]);
    s0.Save(st);
}

// Two stages in one sample loop, the second one sample behind the first and fed by the value
// the first produced one iteration earlier: the two recursions are independent within an
// iteration and overlap in the processor. More stages per loop push the state out of the
// registers and run slower.
template <bool Pre>
void RunCascade2(const CascadeTaps* taps, double* st, const float* in, float* out, std::size_t n) {
    Section<Pre> s0(taps[0], st), s1(taps[1], st + 4);
    float carry = s0(in[0]);
    for (std::size_t k = 1; k < n; ++k) {
        out[k - 1] = s1(carry);
        carry = s0(in[k]);
    }
    out[n - 1] = s1(carry);
    s0.Save(st);
    s1.Save(st + 4);
}

#if defined(__SSE2__)
// Three or four (S) stages in one sample loop, two per vector register (lanes: stages 0 and 1,
// stages 2 and 3), with stage i working on sample k - kSkew*i at iteration k. With three stages
// the fourth lane runs on zero taps and its values are dropped. A stage's input is the value
// its predecessor produced kSkew iterations earlier, so the hand-over between lanes (convert to
// float and back, repack) stays off the recursions, which then run side by side. The vector
// operations are the scalar ones lane by lane, in Sum<2>'s association, so every stage computes
// exactly what it computes alone. The first and last 3*kSkew iterations, where some stages have
// no sample, run scalar.
template <int S, bool Pre>
void RunCascade4(const CascadeTaps* taps, double* st, const float* in, float* out, std::size_t n) {
    static_assert(S == 3 || S == 4);
    constexpr std::size_t kSkew = 3;
    constexpr std::size_t kRing = 4;  // > kSkew: a value lives kSkew iterations in its ring
    // pipe[i][s % kRing]: output of stage i for sample s, waiting for stage i+1.
    float pipe[3][kRing] = {};
    static constexpr CascadeTaps kIdle = {0.0, 0.0, 0.0, 0.0, 0.0, 1.0f, false};
    static constexpr double kIdleState[4] = {0.0, 0.0, 0.0, 0.0};
    Section<Pre> sec[4] = {
        {taps[0], st}, {taps[1], st + 4}, {taps[2], st + 8}, {S == 4 ? taps[3] : kIdle, S == 4 ? st + 12 : kIdleState}};

    auto scalarIteration = [&](std::size_t k) {
        for (int i = S - 1; i >= 0; --i) {
            if (k < kSkew * std::size_t(i)) continue;
            const std::size_t s = k - kSkew * std::size_t(i);
            if (s >= n) continue;
            const float v = sec[i](i == 0 ? in[s] : pipe[i - 1][s % kRing]);
            if (i == S - 1)
                out[s] = v;
            else
                pipe[i][s % kRing] = v;
        }
    };

    const std::size_t total = n + (S - 1) * kSkew;
    const std::size_t mainBegin = (S - 1) * kSkew, mainEnd = n;  // every stage has a sample
    std::size_t k = 0;
    for (; k < total && (k < mainBegin || k >= mainEnd); ++k) scalarIteration(k);
    if (k < mainEnd) {
        auto pack = [](double lane1, double lane0) { return _mm_set_pd(lane1, lane0); };
        __m128d b0[2], b1[2], b2[2], a1[2], a2[2], x1[2], x2[2], y1[2], y2[2];
        for (int p = 0; p < 2; ++p) {
            const Section<Pre>& u = sec[2 * p];
            const Section<Pre>& v = sec[2 * p + 1];
            b0[p] = pack(v.b[0], u.b[0]);
            b1[p] = pack(v.b[1], u.b[1]);
            b2[p] = pack(v.b[2], u.b[2]);
            a1[p] = pack(v.a[1], u.a[1]);
            a2[p] = pack(v.a[2], u.a[2]);
            x1[p] = pack(v.x[1], u.x[1]);
            x2[p] = pack(v.x[2], u.x[2]);
            y1[p] = pack(v.y[1], u.y[1]);
            y2[p] = pack(v.y[2], u.y[2]);
        }
        auto pre = [&](int i, float v) {
            if constexpr (Pre) {
                v *= sec[i].gain;
                v *= sec[i].square ? v : 1.0f;
            }
            return double(v);
        };
        for (; k < mainEnd; ++k) {
            const std::size_t s1 = k - kSkew, s2 = k - 2 * kSkew, s3 = k - 3 * kSkew;
            const __m128d xa = pack(pre(1, pipe[0][s1 % kRing]), pre(0, in[k]));
            const __m128d xb = pack(S == 4 ? pre(3, pipe[2][s3 % kRing]) : 0.0, pre(2, pipe[1][s2 % kRing]));
            const __m128d ta =
                _mm_sub_pd(_mm_add_pd(_mm_mul_pd(b1[0], x1[0]), _mm_mul_pd(b2[0], x2[0])), _mm_mul_pd(a2[0], y2[0]));
            const __m128d tb =
                _mm_sub_pd(_mm_add_pd(_mm_mul_pd(b1[1], x1[1]), _mm_mul_pd(b2[1], x2[1])), _mm_mul_pd(a2[1], y2[1]));
            const __m128d ya = _mm_sub_pd(_mm_add_pd(ta, _mm_mul_pd(b0[0], xa)), _mm_mul_pd(a1[0], y1[0]));
            const __m128d yb = _mm_sub_pd(_mm_add_pd(tb, _mm_mul_pd(b0[1], xb)), _mm_mul_pd(a1[1], y1[1]));
            x2[0] = x1[0];
            x1[0] = xa;
            y2[0] = y1[0];
            y1[0] = ya;
            x2[1] = x1[1];
            x1[1] = xb;
            y2[1] = y1[1];
            y1[1] = yb;
            const __m128 fa = _mm_cvtpd_ps(ya), fb = _mm_cvtpd_ps(yb);
            pipe[0][k % kRing] = _mm_cvtss_f32(fa);
            pipe[1][s1 % kRing] = _mm_cvtss_f32(_mm_shuffle_ps(fa, fa, 1));
            if constexpr (S == 4) {
                pipe[2][s2 % kRing] = _mm_cvtss_f32(fb);
                out[s3] = _mm_cvtss_f32(_mm_shuffle_ps(fb, fb, 1));
            } else {
                out[s2] = _mm_cvtss_f32(fb);
            }
        }
        for (int p = 0; p < 2; ++p) {
            Section<Pre>& u = sec[2 * p];
            Section<Pre>& v = sec[2 * p + 1];
            double lo[2], hi[2];
            auto split = [&](__m128d r, double& a, double& b) {
                _mm_storel_pd(&a, r);
                _mm_storeh_pd(&b, r);
            };
            split(x1[p], lo[0], hi[0]);
            split(x2[p], lo[1], hi[1]);
            u.x[1] = lo[0], v.x[1] = hi[0], u.x[2] = lo[1], v.x[2] = hi[1];
            split(y1[p], lo[0], hi[0]);
            split(y2[p], lo[1], hi[1]);
            u.y[1] = lo[0], v.y[1] = hi[0], u.y[2] = lo[1], v.y[2] = hi[1];
        }
        for (; k < total; ++k) scalarIteration(k);
    }
    for (int i = 0; i < S; ++i) sec[i].Save(st + 4 * i);
}
#endif

}  // namespace

void ProcessCascade(std::span<const CascadeStep> steps, std::span<const float> in, std::span<float> out) {
    if (steps.empty() || steps.size() > kMaxCascadeSteps || in.empty()) return;
    CascadeTaps taps[kMaxCascadeSteps];
    double state[4 * kMaxCascadeSteps];
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const IirFilter* f = steps[i].filter;
        if (!f || !f->m_initialised || f->m_order != 2) return;
        taps[i] = {f->m_b[0], f->m_b[1], f->m_b[2], f->m_a[1], f->m_a[2], steps[i].gain, steps[i].square};
        state[4 * i] = f->m_xh[0];
        state[4 * i + 1] = f->m_xh[1];
        state[4 * i + 2] = f->m_yh[0];
        state[4 * i + 3] = f->m_yh[1];
    }
    const std::size_t n = in.size() < out.size() ? in.size() : out.size();
    // Groups of four stages, then the rest in one group; the first group reads `in`, the
    // later ones work in place on `out`.
    const float* src = in.data();
    for (std::size_t i = 0; i < steps.size();) {
        const std::size_t left = steps.size() - i;
        std::size_t group = left >= 4 ? 4 : left;
#if !defined(__SSE2__)
        if (group >= 3) group = 2;
#endif
        bool pre = false;
        for (std::size_t j = i; j < i + group; ++j) pre = pre || taps[j].gain != 1.0f || taps[j].square;
        switch (group) {
#if defined(__SSE2__)
            case 4:
                (pre ? RunCascade4<4, true> : RunCascade4<4, false>)(taps + i, state + 4 * i, src, out.data(), n);
                break;
            case 3:
                (pre ? RunCascade4<3, true> : RunCascade4<3, false>)(taps + i, state + 4 * i, src, out.data(), n);
                break;
#endif
            case 2: (pre ? RunCascade2<true> : RunCascade2<false>)(taps + i, state + 4 * i, src, out.data(), n); break;
            default: (pre ? RunCascade1<true> : RunCascade1<false>)(taps + i, state + 4 * i, src, out.data(), n); break;
        }
        src = out.data();
        i += group;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        IirFilter* f = steps[i].filter;
        f->m_xh[0] = state[4 * i];
        f->m_xh[1] = state[4 * i + 1];
        f->m_yh[0] = state[4 * i + 2];
        f->m_yh[1] = state[4 * i + 3];
    }
}

bool IirFilter::Adopt(bool ok, int order) {
    m_initialised = false;
    if (!ok) return false;
    m_order = order;
    Reset();
    m_initialised = true;
    return true;
}

bool IirFilter::Init(std::span<const double> taps, int order) { return Adopt(InitFrom(taps, order, m_b, m_a), order); }

bool IirFilter::Init(std::span<const float> taps, int order) { return Adopt(InitFrom(taps, order, m_b, m_a), order); }

void IirFilter::Reset() {
    m_xh.fill(0.0);
    m_yh.fill(0.0);
}

void IirFilter::Process(std::span<const float> in, std::span<float> out) {
    if (!m_initialised || in.empty()) return;
    const std::size_t n = in.size() < out.size() ? in.size() : out.size();
    kRun[std::size_t(m_order)](m_b.data(), m_a.data(), m_xh.data(), m_yh.data(), in.data(), out.data(), n);
}

}  // namespace lyr::dsp
