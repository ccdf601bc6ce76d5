/*
 * Weights a vibration signal by a standard curve, one block of 0.1 s at a time. The constructor
 * accepts only block sizes that divide evenly into the decimated rate, and the first Compute
 * designs both filters from the tables. Each block then passes through an anti-alias dot product
 * evaluated only at the kept samples, the weighting FIR and the parabolic interpolation. The tail
 * of m_input and the delay line inside m_weighting carry over between blocks, so blocks must
 * arrive in time order; Restart discards both by forcing a new design.
 */
#include "formula/engine/Vibration.h"

#include "platform/dsp/TargetClones.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "formula/engine/NodeRegistry.h"
#include "platform/dsp/Dft.h"
#include "platform/dsp/FirDesign.h"

namespace lyr::formula {
namespace {

// The frequencies must ascend, because DesiredGain stops at the first point not below the
// requested one.
constexpr double kWholeBodyHz[] = {0.5, 0.63, 0.8, 1,  1.25, 1.6,  2,  2.5, 3.15, 4,  5,   6.3, 8,
                                   10,  12.5, 16,  20, 25,   31.5, 40, 50,  63,   80, 100, 125, 160};
constexpr double kHandArmHz[] = {6.3, 8,   10,  12.5, 16,  20,  25,  31.5, 40,  50,   63,   80,  100,
                                 125, 160, 200, 250,  315, 400, 500, 630,  800, 1000, 1250, 1600};

// Gains in dB, paired by index with the frequency table: entry 12 of kWb, 0.23 dB, belongs to 8 Hz
// and becomes a linear gain of about 1.027.
constexpr double kWb[] = {-9.51, -8.72, -8.39,  -8.29,  -8.26,  -8.14,  -7.6,   -6.09, -3.54,
                          -1.06, 0.22,  0.46,   0.23,   -0.22,  -0.87,  -1.78,  -2.99, -4.48,
                          -6.18, -8.07, -10.12, -12.44, -15.22, -18.75, -23.19, -28.36};
constexpr double kWc[] = {-1.47,  -0.64,  -0.25,  -0.08,  0,      0.06,   0.1,    0.15,  0.19,
                          0.21,   0.11,   -0.23,  -0.97,  -2.2,   -3.84,  -5.74,  -7.75, -9.8,
                          -11.87, -13.97, -16.15, -18.55, -21.37, -24.94, -29.39, -34.57};
constexpr double kWd[] = {-1.37,  -0.5,   -0.08,  0.1,    0.06,   -0.26,  -1,     -2.23,  -3.88,
                          -5.78,  -7.78,  -9.83,  -11.87, -13.91, -15.93, -17.95, -19.97, -21.98,
                          -24.01, -26.08, -28.24, -30.62, -33.43, -36.99, -41.43, -46.62};
constexpr double kWe[] = {-1.27,  -0.55,  -0.52,  -1.11,  -2.29,  -3.91,  -5.8,   -7.81, -9.85,
                          -11.89, -13.93, -15.95, -17.97, -19.98, -21.99, -23.99, -26,   -28.01,
                          -30.04, -32.11, -34.26, -36.64, -39.46, -43.01, -47.46, -52.64};
// 63 to 160 Hz from the standard's Wj curve.
constexpr double kWj[] = {-7.58, -6.77, -6.42, -6.3, -6.28, -6.32, -6.34, -6.22, -5.6,  -4.08, -1.99, -0.47, 0.14,
                          0.26,  0.22,  0.16,  0.1,  0.06,  0,     -0.08, -0.25, -0.63, -1.45, -3.01, -5.45, -8.64};
constexpr double kWk[] = {-7.56, -6.77,  -6.44,  -6.33,  -6.29,  -6.13,  -5.5,  -3.97, -1.86,
                          -0.31, 0.33,   0.46,   0.32,   -0.1,   -0.93,  -2.22, -3.91, -5.84,
                          -7.89, -10.01, -12.21, -14.62, -17.47, -21.04, -25.5, -30.69};
// 16 Hz is -9.44 dB, on the curve's slope between -7.71 and -11.25.
constexpr double kWm[] = {-8.67,  -5.51, -3.09,  -1.59,  -0.85,  -0.59,  -0.61,  -0.82,  -1.19,
                          -1.74,  -2.5,  -3.49,  -4.7,   -6.12,  -7.71,  -9.44,  -11.25, -13.14,
                          -15.09, -17.1, -19.23, -21.58, -24.38, -27.93, -32.37, -37.55};
constexpr double kFk[] = {-1.48, -0.65, -0.27, -0.11, -0.04, -0.02, -0.01, 0,     0,     0,     0,     0,     0,
                          0,     0,     0,     -0.01, -0.02, -0.04, -0.11, -0.27, -0.64, -1.46, -3.01, -5.46, -8.64};
constexpr double kFm[] = {-8.64, -5.46, -3.01, -1.46, -0.64, -0.27, -0.11, -0.04, -0.02, -0.01, 0,     0,     0,
                          0,     0,     0,     -0.01, -0.02, -0.04, -0.11, -0.27, -0.64, -1.46, -3.01, -5.46, -8.64};
constexpr double kWh[] = {-2.77, -1.18,  -0.43,  -0.38,  -0.96,  -2.14,  -3.78,  -5.69,  -7.72,
                          -9.78, -11.83, -13.88, -15.91, -17.93, -19.94, -21.95, -23.96, -25.97,
                          -28,   -30.07, -32.23, -34.6,  -37.42, -40.97, -45.42};
constexpr double kFh[] = {-3.01, -1.46, -0.64, -0.27, -0.11, -0.04, -0.02, -0.01, 0,     0,     0,     0,    0,
                          0,     0,     0,     -0.01, -0.02, -0.04, -0.11, -0.27, -0.64, -1.46, -3.01, -5.46};

// DesiredGain walks the frequency table and reads the gain at the same index, so a shorter gain
// table would be read past its end.
static_assert(std::size(kWj) == std::size(kWholeBodyHz) && std::size(kWm) == std::size(kWholeBodyHz));
static_assert(std::size(kWh) == std::size(kHandArmHz) && std::size(kFh) == std::size(kHandArmHz));

// TableOf indexes this array with the enum value, so the rows must keep the order of Weighting.
// The spans refer to the constant arrays above and own nothing.
const WeightingTable kTables[] = {
    {"firwb", false, kWholeBodyHz, kWb}, {"firwc", false, kWholeBodyHz, kWc}, {"firwd", false, kWholeBodyHz, kWd},
    {"firwe", false, kWholeBodyHz, kWe}, {"firwj", false, kWholeBodyHz, kWj}, {"firwk", false, kWholeBodyHz, kWk},
    {"firwm", false, kWholeBodyHz, kWm}, {"firfk", false, kWholeBodyHz, kFk}, {"firfm", false, kWholeBodyHz, kFm},
    {"firwh", true, kHandArmHz, kWh},    {"firfh", true, kHandArmHz, kFh},
};

// Design constants of the two kinds.
struct Kind {
    int samplesPerBlock;  // M: decimated samples per 0.1 s
    // The DFT bins are 10 * samplesPerBlock / taps apart: 640 / 5120 = 0.125 Hz for whole-body,
    // 5000 / 5000 = 1 Hz for hand-arm. The filters thus span 8 s and 1 s.
    int taps;             // weighting FIR length = DFT length
    // The formula rate is 10 n, so a cut-off in Hz divided by 10 is the value to store: 160 Hz
    // gives 16, and at n = 128 the normalised cut-off is 16 / 128 = 160 / 1280 = 0.125.
    double antiAliasCut;  // anti-alias cut-off times n (normalised to the formula rate)
};
// The hand-arm anti-alias cut-off sits at the top of its table (1600 Hz), as the whole-body
// one does (160 Hz): a cut-off at the decimated rate itself would let 2.5 .. 5 kHz alias.
constexpr Kind kWholeBody{64, 5120, 16.0};
constexpr Kind kHandArm{500, 5000, 160.0};
constexpr int kAntiAliasTaps = 1000;

const Kind& KindOf(const WeightingTable& t) { return t.handArm ? kHandArm : kWholeBody; }

// Desired linear gain at f Hz: linear between table points, a ramp from g0 - 0.1 at 0 Hz to
// g0 at the first point, 0 above the last.
double DesiredGain(const WeightingTable& t, const std::vector<double>& g, double f) {
    const auto& F = t.frequencies;
    // With a first point at 0.5 Hz, 0.25 Hz gets g0 - 0.05. Returning here also lets the search
    // below start at i = 1 without reading before the table.
    if (f < F[0]) return g[0] - 0.1 + 0.1 * f / F[0];
    // The response drops in one step: 160 Hz still gets the last whole-body gain, while the next
    // bin, 160.125 Hz, gets 0.
    if (f > F.back()) return 0.0;
    for (std::size_t i = 1; i < F.size(); ++i)
        if (f <= F[i]) return g[i - 1] + (g[i] - g[i - 1]) * (f - F[i - 1]) / (F[i] - F[i - 1]);
    return g.back();
}

// Dot product over eight interleaved partial sums, so that it vectorises without the
// compiler reassociating; the summation order is fixed, whatever the machine.
LYR_TARGET_CLONES double Dot(const double* a, const double* b, std::size_t n) {
    double part[8] = {};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8)
        for (std::size_t u = 0; u < 8; ++u) part[u] += a[j + u] * b[j + u];
    double s = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
    // Takes the elements left over when n is not a multiple of 8; the 1000 anti-alias taps are 125
    // full groups and leave none.
    for (; j < n; ++j) s += a[j] * b[j];
    return s;
}

}  // namespace

const WeightingTable& TableOf(Weighting w) { return kTables[static_cast<int>(w)]; }

std::vector<double> WeightingTaps(Weighting w) {
    const WeightingTable& t = TableOf(w);
    const Kind& kind = KindOf(t);
    const std::size_t L = static_cast<std::size_t>(kind.taps);
    const double decimatedRate = 10.0 * kind.samplesPerBlock;
    const double spacing = decimatedRate / static_cast<double>(L);
    std::vector<double> g(t.gainsDb.size());
    // Conversion comes before interpolation, so DesiredGain draws straight lines between linear
    // gains, not between dB values.
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = std::pow(10.0, t.gainsDb[i] / 20.0);
    std::vector<std::complex<double>> H(L, 0.0);
    for (std::size_t k = 0; k <= L / 2; ++k) {
        const double v = DesiredGain(t, g, static_cast<double>(k) * spacing);
        H[k] = v;
        // Mirroring the real gains about L / 2 makes the spectrum symmetric, so the impulse
        // response is real and even. The modulo sends k = 0 back to bin 0 instead of to H[L], and
        // k = L / 2 maps to itself.
        H[(L - k) % L] = v;
    }
    std::vector<double> h = lyr::dsp::InverseDftReal(H);
    std::vector<double> taps(L);
    // The response is centred on h[0] and wraps round; this moves h[0] to tap L / 2, which is 2560
    // or 4 s into the whole-body filter at 640 Hz. Adding L before subtracting j keeps the
    // unsigned index from wrapping below 0.
    for (std::size_t j = 0; j < L; ++j) taps[j] = h[(L / 2 + L - j) % L];
    return taps;
}

void InterpolateParabolic(std::span<const float> y, int a, std::span<float> out) {
    const int M = static_cast<int>(y.size());
    const float inv = 1.0f / static_cast<float>(a);
    for (int k = 0; k < M; ++k) {
        // With M = 64, k = 62 and k = 63 both use base 61. For k = 63, u runs from 2 towards 3,
        // beyond the last sample, because the next block's first sample is not available yet.
        // Fewer than three samples would make the base negative.
        const int base = std::min(k, M - 3);  // the last parabola covers the final intervals
        const float y0 = y[static_cast<std::size_t>(base)];
        const float d1 = y[static_cast<std::size_t>(base + 1)] - y0;
        const float d2 = y[static_cast<std::size_t>(base + 2)] - 2.0f * y[static_cast<std::size_t>(base + 1)] + y0;
        for (int r = 0; r < a; ++r) {
            // u: position in decimated steps from the parabola's first point.
            const float u = static_cast<float>(k - base) + static_cast<float>(r) * inv;
            // Newton's forward form, which meets the three samples at u = 0, 1 and 2. For y = 0,
            // 1, 4 and a = 2, d1 = 1 and d2 = 2, so u = 0.5 gives 0.5 - 0.25 = 0.25.
            out[static_cast<std::size_t>(k * a + r)] = y0 + u * d1 + 0.5f * u * (u - 1.0f) * d2;
        }
    }
}

COVibrationWeighting::COVibrationWeighting(const NodeContext& ctx, Weighting w) : COperation(ctx), m_kind(w) {
    const WeightingTable& t = TableOf(w);
    const Kind& kind = KindOf(t);
    const std::string rate = std::to_string(10 * ctx.n) + " Hz";
    const std::string name = t.function;
    if (t.handArm) {
        // The range is tested before the multiple, so a low rate gets the message about the
        // minimum. A block of exactly 500 divides evenly but is refused too, so a hand-arm node
        // decimates by at least 2.
        if (ctx.n <= kind.samplesPerBlock)
            throw std::invalid_argument(name + " needs a formula rate above 5000 Hz; this formula runs at " + rate);
        if (ctx.n % kind.samplesPerBlock != 0)
            throw std::invalid_argument(
                name + " needs a formula rate that is a multiple of 5000 Hz; this formula runs at " + rate);
    } else {
        if (ctx.n < kind.samplesPerBlock)
            throw std::invalid_argument(name + " needs a formula rate of at least 640 Hz; this formula runs at " +
                                        rate);
        if (ctx.n % kind.samplesPerBlock != 0)
            throw std::invalid_argument(
                name + " needs a formula rate that is a multiple of 640 Hz; this formula runs at " + rate);
    }
    m_M = kind.samplesPerBlock;
    // The checks above leave no remainder, so m_M * m_a == m_n; Compute relies on this to fill the
    // output exactly. A whole-body block of 64 gives a factor of 1.
    m_a = ctx.n / m_M;
}

void COVibrationWeighting::Restart() {
    // Only the flag changes here; the filters and buffers are rebuilt when the next block is
    // computed.
    m_first = true;
    COperation::Restart();
}

void COVibrationWeighting::Compute(double t, float* out) {
    const std::size_t n = static_cast<std::size_t>(m_n);
    constexpr std::size_t kHistory = kAntiAliasTaps - 1;
    if (m_first) {
        m_first = false;
        const Kind& kind = KindOf(TableOf(m_kind));
        std::vector<double> aa = lyr::dsp::FirLowpass(kind.antiAliasCut / m_n, kAntiAliasTaps);
        // m_input runs from oldest to newest, so reversed taps turn the convolution into a plain
        // dot product in which tap 0 meets the newest sample.
        m_antiAlias.assign(aa.rbegin(), aa.rend());
        m_input.assign(kHistory + n, 0.0);
        m_decimated.assign(static_cast<std::size_t>(m_M), 0.0f);
        std::vector<double> w = WeightingTaps(m_kind);
        std::vector<float> wf(w.begin(), w.end());
        lyr::dsp::FirOptions o;
        // Each Process call below receives exactly m_M samples.
        o.blockHint = static_cast<std::size_t>(m_M);
        m_weighting = lyr::dsp::FirStateF(wf, o);
    }
    if (COperation* x = Operand(0)) {
        const float* in = x->Calculate(t);
        for (std::size_t i = 0; i < n; ++i) m_input[kHistory + i] = in[i];
    } else {
        // Without an operand the input is silence, but the filters still run, so earlier history
        // decays through them normally.
        std::fill(m_input.begin() + kHistory, m_input.end(), 0.0);
    }
    // Decimated sample k is the anti-alias output at block sample k a.
    for (int k = 0; k < m_M; ++k) {
        // The window covers 1000 samples and ends at index 999 + k a, which is block sample k a.
        // The last window ends at n - a within the block, so no future input is needed.
        const double* w = m_input.data() + static_cast<std::size_t>(k * m_a);
        m_decimated[static_cast<std::size_t>(k)] = static_cast<float>(Dot(m_antiAlias.data(), w, m_antiAlias.size()));
    }
    // Keeps the newest 999 samples for the next block, and must follow the dot products, which
    // still need the old history. For n < 999 the ranges overlap, which std::copy permits because
    // the destination starts before the source.
    std::copy(m_input.end() - kHistory, m_input.end(), m_input.begin());
    m_weighting.Process(m_decimated, m_decimated);
    InterpolateParabolic(m_decimated, m_a, std::span<float>(out, n));
}

void RegisterVibrationNodes(NodeRegistry& registry) {
    // Each name equals the function text in its row of kTables, so the constructor's error
    // messages name the function as the formula wrote it.
    registry.Add(u"firwb", &MakeNode<COFirwb>);
    registry.Add(u"firwc", &MakeNode<COFirwc>);
    registry.Add(u"firwd", &MakeNode<COFirwd>);
    registry.Add(u"firwe", &MakeNode<COFirwe>);
    registry.Add(u"firwj", &MakeNode<COFirwj>);
    registry.Add(u"firwk", &MakeNode<COFirwk>);
    registry.Add(u"firwm", &MakeNode<COFirwm>);
    registry.Add(u"firfk", &MakeNode<COFirfk>);
    registry.Add(u"firfm", &MakeNode<COFirfm>);
    registry.Add(u"firwh", &MakeNode<COFirwh>);
    registry.Add(u"firfh", &MakeNode<COFirfh>);
}

}  // namespace lyr::formula
