#include "sigfilter/Lanes.h"

#include <cmath>
#include <cstring>
#include <string_view>

namespace lyr::sigfilter {
namespace {

#if defined(__GNUC__)
#define LYR_LANES_INLINE inline __attribute__((always_inline))
#else
#define LYR_LANES_INLINE inline
#endif

// W doubles of W lanes and the W floats they are stored as, W being the vector width of the
// version being compiled. Operations on them are the scalar IEEE operations lane by lane; this
// file is built without contraction of multiplies and adds, so each lane computes what the
// one-channel chain computes.
template <int W>
struct VecTypes;
template <>
struct VecTypes<2> {
    typedef double D __attribute__((vector_size(16)));
    typedef float F __attribute__((vector_size(8)));
};
template <>
struct VecTypes<4> {
    typedef double D __attribute__((vector_size(32)));
    typedef float F __attribute__((vector_size(16)));
};
template <>
struct VecTypes<8> {
    typedef double D __attribute__((vector_size(64)));
    typedef float F __attribute__((vector_size(32)));
};

template <int W>
struct Vec {
    using D = typename VecTypes<W>::D;
    using F = typename VecTypes<W>::F;

    static LYR_LANES_INLINE D From(const float* p) {
        F f;
        std::memcpy(&f, p, sizeof f);
        return __builtin_convertvector(f, D);
    }
    static LYR_LANES_INLINE void To(float* p, D v) {
        const F f = __builtin_convertvector(v, F);  // rounds to nearest, as the scalar cast does
        std::memcpy(p, &f, sizeof f);
    }
    static LYR_LANES_INLINE D Get(const double* p) {
        D d;
        std::memcpy(&d, p, sizeof d);
        return d;
    }
    static LYR_LANES_INLINE void Put(double* p, D v) { std::memcpy(p, &v, sizeof v); }
};

// Ends one tap's step of the Q sums for the compiler: without it the sums are scheduled one
// after another and every tap is loaded again for every sum, which leaves the loop bound by
// loads instead of by arithmetic. The sums' values and order of operations are unchanged.
template <class D, int Q>
LYR_LANES_INLINE void KeepInRegisters(D (&sum)[Q]) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    for (int q = 0; q < Q; ++q) asm("" : "+v"(sum[q]));
#else
    (void)sum;
#endif
}

// One stage's taps and delay lines for all lanes: [i][l] holds tap or history i of lane l.
struct alignas(64) Batch {
    double b[kMaxLaneOrder + 1][kLanes];
    double a[kMaxLaneOrder + 1][kLanes];
    double xh[kMaxLaneOrder][kLanes];
    double yh[kMaxLaneOrder][kLanes];
};

void Gather(Batch& t, std::span<LaneChain* const> lanes, Stage stage, int order) {
    // Only the rows of this order are read; the lanes beyond lanes.size() run on zero taps.
    std::memset(t.b, 0, sizeof t.b[0] * std::size_t(order + 1));
    std::memset(t.a, 0, sizeof t.a[0] * std::size_t(order + 1));
    std::memset(t.xh, 0, sizeof t.xh[0] * std::size_t(order));
    std::memset(t.yh, 0, sizeof t.yh[0] * std::size_t(order));
    for (std::size_t l = 0; l < lanes.size(); ++l) {
        const LaneStage& s = lanes[l]->stages[std::size_t(stage)];
        for (int i = 0; i <= order; ++i) t.b[i][l] = s.b[std::size_t(i)], t.a[i][l] = s.a[std::size_t(i)];
        for (int i = 0; i < order; ++i) t.xh[i][l] = s.xh[std::size_t(i)], t.yh[i][l] = s.yh[std::size_t(i)];
    }
}

void Scatter(const Batch& t, std::span<LaneChain* const> lanes, Stage stage, int order) {
    for (std::size_t l = 0; l < lanes.size(); ++l) {
        LaneStage& s = lanes[l]->stages[std::size_t(stage)];
        for (int i = 0; i < order; ++i) s.xh[std::size_t(i)] = t.xh[i][l], s.yh[std::size_t(i)] = t.yh[i][l];
    }
}

// A second-order stage over lanes l0 .. l0+K*W-1, K vectors of W lanes, history in registers.
// The association is the one-channel chain's: t = b1*x1 + b2*x2 - a2*y2, then
// (t + b0*x0) - a1*y1.
template <int W, int K>
LYR_LANES_INLINE void Run2(Batch& t, std::size_t l0, const float* in, float* out, std::size_t n) {
    using V = Vec<W>;
    using D = typename V::D;
    D b0[K], b1[K], b2[K], a1[K], a2[K], x1[K], x2[K], y1[K], y2[K];
    for (int k = 0; k < K; ++k) {
        const std::size_t l = l0 + std::size_t(k * W);
        b0[k] = V::Get(&t.b[0][l]), b1[k] = V::Get(&t.b[1][l]), b2[k] = V::Get(&t.b[2][l]);
        a1[k] = V::Get(&t.a[1][l]), a2[k] = V::Get(&t.a[2][l]);
        x1[k] = V::Get(&t.xh[0][l]), x2[k] = V::Get(&t.xh[1][l]);
        y1[k] = V::Get(&t.yh[0][l]), y2[k] = V::Get(&t.yh[1][l]);
    }
    for (std::size_t s = 0; s < n; ++s) {
#pragma GCC unroll 4
        for (int k = 0; k < K; ++k) {
            const std::size_t at = s * kLanes + l0 + std::size_t(k * W);
            const D x0 = V::From(in + at);
            D sum = b1[k] * x1[k];
            sum += b2[k] * x2[k];
            sum -= a2[k] * y2[k];
            D acc = sum + b0[k] * x0;
            acc -= a1[k] * y1[k];
            x2[k] = x1[k], x1[k] = x0, y2[k] = y1[k], y1[k] = acc;
            V::To(out + at, acc);
        }
    }
    for (int k = 0; k < K; ++k) {
        const std::size_t l = l0 + std::size_t(k * W);
        V::Put(&t.xh[0][l], x1[k]), V::Put(&t.xh[1][l], x2[k]);
        V::Put(&t.yh[0][l], y1[k]), V::Put(&t.yh[1][l], y2[k]);
    }
}

// A stage of order N >= 3 over lanes l0 .. l0+W-1, in chunks whose history is kept in memory.
// Samples are taken Q at a time: the terms that only need samples older than the group (all
// input terms and the older output terms) are summed for the Q samples together, each tap
// loaded once for all of them; the remaining output terms and the recursion through y[k-1]
// follow sample by sample in registers. Every sample's sum keeps the one-channel chain's
// association: the input terms from b1*x1 up to bN*xN, then the output terms from aN*yN down
// to a2*y2 subtracted, then (t + b0*x0) - a1*y1.
template <int N, int W>
LYR_LANES_INLINE void RunN(Batch& t, std::size_t l0, const float* in, float* out, std::size_t n) {
    using V = Vec<W>;
    using D = typename V::D;
    constexpr std::size_t C = 64;
    constexpr int Q = 4;
    static_assert(C % Q == 0);
    D xs[N + C], ys[N + C];  // xs[N + j], ys[N + j]: sample j of the chunk; the N before: history
    D b[N + 1], a[N + 1];
    for (int i = 0; i <= N; ++i) b[i] = V::Get(&t.b[i][l0]), a[i] = V::Get(&t.a[i][l0]);
    for (int i = 0; i < N; ++i) xs[N - 1 - i] = V::Get(&t.xh[i][l0]), ys[N - 1 - i] = V::Get(&t.yh[i][l0]);
    D y1 = ys[N - 1];
    const auto at = [&](std::size_t sample) { return sample * kLanes + l0; };
    for (std::size_t pos = 0; pos < n; pos += C) {
        const std::size_t len = n - pos < C ? n - pos : C;
        for (std::size_t j = 0; j < len; ++j) xs[N + j] = V::From(in + at(pos + j));
        std::size_t j = 0;
        for (; j + Q <= len; j += Q) {
            // Each tap is loaded once for the Q sums and each sample once per tap: the Q
            // samples a tap meets slide by one from one tap to the next.
            D sum[Q], w[Q];
            const D* X = xs + N + j;
#pragma GCC unroll 4
            for (int q = 0; q < Q; ++q) w[q] = X[q - 1];
            {
                const D c = b[1];
#pragma GCC unroll 4
                for (int q = 0; q < Q; ++q) sum[q] = c * w[q];
            }
#pragma GCC unroll 10
            for (int i = 2; i <= N; ++i) {
#pragma GCC unroll 4
                for (int q = Q - 1; q > 0; --q) w[q] = w[q - 1];
                w[0] = X[-i];
                const D c = b[i];
#pragma GCC unroll 4
                for (int q = 0; q < Q; ++q) sum[q] += c * w[q];
                KeepInRegisters(sum);
            }
            const D* Y = ys + N + j;
            // Output terms from aN down to a2; w[q] is y[q - i], used while it is older than
            // the group (q < i).
#pragma GCC unroll 4
            for (int q = 0; q < Q; ++q) w[q] = Y[q - N];
#pragma GCC unroll 10
            for (int i = N; i >= 2; --i) {
                if (i < N) {
#pragma GCC unroll 4
                    for (int q = 0; q < Q - 1; ++q) w[q] = w[q + 1];
                    if (Q - 1 < i) w[Q - 1] = Y[Q - 1 - i];
                }
                const D c = a[i];
#pragma GCC unroll 4
                for (int q = 0; q < Q; ++q)
                    if (i > q) sum[q] -= c * w[q];
                KeepInRegisters(sum);
            }
            D yb[Q];
#pragma GCC unroll 4
            for (int q = 0; q < Q; ++q) {
#pragma GCC unroll 4
                for (int i = q; i >= 2; --i) sum[q] -= a[i] * yb[q - i];
                D acc = sum[q] + b[0] * xs[N + j + std::size_t(q)];
                acc -= a[1] * y1;
                yb[q] = acc;
                y1 = acc;
            }
#pragma GCC unroll 4
            for (int q = 0; q < Q; ++q) {
                ys[N + j + std::size_t(q)] = yb[q];
                V::To(out + at(pos + j + std::size_t(q)), yb[q]);
            }
        }
        for (; j < len; ++j) {
            D sum = b[1] * xs[N + j - 1];
#pragma GCC unroll 10
            for (int i = 2; i <= N; ++i) sum += b[i] * xs[N + j - std::size_t(i)];
#pragma GCC unroll 10
            for (int i = N; i >= 2; --i) sum -= a[i] * ys[N + j - std::size_t(i)];
            D acc = sum + b[0] * xs[N + j];
            acc -= a[1] * y1;
            y1 = acc;
            ys[N + j] = acc;
            V::To(out + at(pos + j), acc);
        }
        for (int i = 0; i < N; ++i) xs[i] = xs[len + std::size_t(i)], ys[i] = ys[len + std::size_t(i)];
    }
    for (int i = 0; i < N; ++i) V::Put(&t.xh[i][l0], xs[N - 1 - i]), V::Put(&t.yh[i][l0], ys[N - 1 - i]);
}

// Lanes in runs of K vectors of W: K recursions side by side overlap in the processor.
// The longer stages get their overlap from the groups of samples, one vector at a time.
template <int W, int K>
LYR_LANES_INLINE void RunStage(Batch& t, int order, std::size_t used, const float* in, float* out, std::size_t n) {
    if (order == 2) {
        for (std::size_t l = 0; l < used; l += std::size_t(W * K)) Run2<W, K>(t, l, in, out, n);
        return;
    }
    for (std::size_t l = 0; l < used; l += std::size_t(W)) {
        switch (order) {
            case 4: RunN<4, W>(t, l, in, out, n); break;
            case 6: RunN<6, W>(t, l, in, out, n); break;
            case 8: RunN<8, W>(t, l, in, out, n); break;
            case 10: RunN<10, W>(t, l, in, out, n); break;
            default: break;  // LanesRun refuses other orders
        }
    }
}

template <int W, int K>
LYR_LANES_INLINE std::size_t RunPlan(const StagePlan& plan, std::span<LaneChain* const> lanes,
                                     std::array<float*, 2> bufs, std::size_t n) {
    static_assert(kLanes % std::size_t(W * K) == 0);
    const std::size_t width = n * kLanes;
    alignas(64) float gain[kLanes] = {};
    for (std::size_t l = 0; l < lanes.size(); ++l) gain[l] = lanes[l]->scale;
    Batch batch;
    for (const PlanStep& step : plan.Steps()) {
        float* src = bufs[step.from];
        switch (step.op) {
            case StepOp::Iir:
                Gather(batch, lanes, step.stage, step.order);
                RunStage<W, K>(batch, step.order, lanes.size(), src, bufs[step.to], n);
                Scatter(batch, lanes, step.stage, step.order);
                break;
            case StepOp::Scale:
                for (std::size_t s = 0; s < width; s += kLanes)
                    for (std::size_t l = 0; l < kLanes; ++l) src[s + l] *= gain[l];
                break;
            case StepOp::Square:
                for (std::size_t i = 0; i < width; ++i) src[i] *= src[i];
                break;
            case StepOp::ClampSqrt:
                for (std::size_t i = 0; i < width; ++i) src[i] = std::sqrt(src[i] < 0.0f ? 0.0f : src[i]);
                break;
        }
    }
    return plan.out;
}

using RunFn = std::size_t (*)(const StagePlan&, std::span<LaneChain* const>, std::array<float*, 2>, std::size_t);

#if defined(__GNUC__)
#define LYR_LANES_FLATTEN __attribute__((flatten))
#else
#define LYR_LANES_FLATTEN
#endif

LYR_LANES_FLATTEN std::size_t RunBaseline(const StagePlan& p, std::span<LaneChain* const> l, std::array<float*, 2> b,
                                          std::size_t n) {
    return RunPlan<2, 4>(p, l, b, n);
}

// The thread sanitizer's builds (LYR_NO_TARGET_CLONES) keep the baseline only, like the other
// load-time clones of the tree.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(LYR_NO_TARGET_CLONES)
#define LYR_LANES_X86 1
__attribute__((target("avx2"))) LYR_LANES_FLATTEN std::size_t RunAvx2(const StagePlan& p, std::span<LaneChain* const> l,
                                                                      std::array<float*, 2> b, std::size_t n) {
    return RunPlan<4, 2>(p, l, b, n);
}
// Sixteen lanes in two 512-bit vectors.
__attribute__((target("avx512f"))) LYR_LANES_FLATTEN std::size_t RunAvx512(const StagePlan& p,
                                                                           std::span<LaneChain* const> l,
                                                                           std::array<float*, 2> b, std::size_t n) {
    return RunPlan<8, 2>(p, l, b, n);
}
#endif

struct Choice {
    RunFn run;
    const char* name;
    bool supported;
};

// Best first.
std::array<Choice, 3> Versions() {
    std::array<Choice, 3> v = {
        {{nullptr, "avx512", false}, {nullptr, "avx2", false}, {&RunBaseline, "baseline", true}}};
#if defined(LYR_LANES_X86)
    __builtin_cpu_init();
    v[0] = {&RunAvx512, "avx512", __builtin_cpu_supports("avx512f") != 0};
    v[1] = {&RunAvx2, "avx2", __builtin_cpu_supports("avx2") != 0};
#endif
    return v;
}

const std::array<Choice, 3> kVersions = Versions();

Choice Best() {
    for (const Choice& c : kVersions)
        if (c.supported) return c;
    return kVersions.back();
}

Choice g_choice = Best();

}  // namespace

bool LanesRun(const StagePlan& plan) {
    for (const PlanStep& s : plan.Steps())
        if (s.op == StepOp::Iir && (s.order < 2 || s.order > kMaxLaneOrder || s.order % 2 != 0)) return false;
    return true;
}

void LoadLaneChain(const FilterChain& chain, int filter, LaneChain& out) {
    out = {};
    out.scale = chain.Scale(filter);
    for (int s = 0; s < kStageCount; ++s) {
        const dsp::IirFilter& f = chain.StageFilter(filter, Stage(s));
        LaneStage& d = out.stages[std::size_t(s)];
        d.initialised = f.Initialised() && f.Order() <= kMaxLaneOrder;
        if (!d.initialised) continue;
        d.order = f.Order();
        const auto b = f.Numerator(), a = f.Denominator();
        for (std::size_t i = 0; i < b.size(); ++i) d.b[i] = b[i], d.a[i] = a[i];
    }
}

std::size_t RunLanes(const StagePlan& plan, std::span<LaneChain* const> lanes, std::array<float*, 2> buffers,
                     std::size_t n) {
    if (lanes.empty() || lanes.size() > kLanes || n == 0) return plan.out;
    return g_choice.run(plan, lanes, buffers, n);
}

const char* LanesVersion() { return g_choice.name; }

bool SelectLanesVersion(std::string_view name) {
    for (const Choice& c : kVersions)
        if (c.supported && name == c.name) {
            g_choice = c;
            return true;
        }
    return false;
}

}  // namespace lyr::sigfilter
