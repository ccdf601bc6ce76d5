/*
 * Implements the filter functions of the formula language as tree nodes that turn one block of
 * their signal operand into one block of output. Nodes with frequency parameters read them at
 * every block but design new taps only when a value has changed; firafch designs from its response
 * operand on the first block, and firinteg keeps a running sum. In the nodes that have taps,
 * Restart marks the design as stale, and the next Compute builds the taps and a fresh filter
 * state. That state carries the past samples from block to block, so blocks must be computed in
 * sequence.
 */
#include "formula/engine/FirFilters.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <stdexcept>

#include "formula/engine/DtnFile.h"
#include "formula/engine/Generators.h"
#include "formula/engine/Leaves.h"
#include "formula/engine/NodeRegistry.h"
#include "platform/dsp/Dft.h"
#include "platform/dsp/FirDesign.h"
#include "platform/dsp/MathError.h"
#include "platform/dsp/Window.h"

namespace lyr::formula {
namespace {

// The clamping the band filters share: at or above half the rate becomes 0.4999, exactly 0
// becomes 0.00001.
float ClampEdge(float f) {
    if (f >= 0.5f) return 0.4999f;
    if (f == 0.0f) return 0.00001f;
    return f;
}

std::vector<float> ToFloat(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

lyr::dsp::FirOptions Options(int n) {
    lyr::dsp::FirOptions o;
    o.blockHint = static_cast<std::size_t>(n);
    return o;
}

// The signal operand's block, or zeros when it is missing.
void Signal(COperation* op, double t, int n, float* out) {
    // The block is copied because the nodes go on to work in place on out, and the operand's own
    // buffer must stay as it is.
    if (op)
        std::copy_n(op->Calculate(t), n, out);
    else
        std::fill_n(out, n, 0.0f);
}

}  // namespace

// With n = 5000 and a tick rate of 3e9, base is 100000, so the rule gives 900 taps and the bound
// is 9000. A lowest frequency of 1/512 of the sampling rate asks for 1024 taps, which is more and
// is taken, subject to kMaxDesignedTaps. The final minimum of 20 wins even over a smaller bound,
// as with a tick rate of 0.
int FirTapCount(int n, double tickRate, double lowestFrequency) {
    const double base = static_cast<double>(n) * 2.0 / 0.1;
    double L = std::floor(tickRate * 0.03 / base);
    if (!(L <= 2000.0)) L = 2000.0;  // also NaN
    if (L < 20.0) L = 20.0;
    if (lowestFrequency > 0.0 && L < 2.0 / lowestFrequency) L = std::floor(2.0 / lowestFrequency);
    const double bound = tickRate * 0.3 / base;
    if (L > bound) L = std::floor(bound);
    L = std::min(L, static_cast<double>(kMaxDesignedTaps));
    if (!(L >= 20.0)) L = 20.0;
    return static_cast<int>(L);
}

// Tokens are compared whole, so firbsin is not taken for firbs; its length comes from
// BsinTapCount, which does not use the tick rate. The listed names are those of the nodes that
// size their filter with FirTapCount, and a new node that does so must be added.
bool UsesTickRate(std::u16string_view postfix) {
    static constexpr std::u16string_view kNames[] = {u"firl", u"firh", u"firbp", u"firbs", u"geterodin"};
    std::size_t i = 0;
    while (i < postfix.size()) {
        std::size_t end = postfix.find(u' ', i);
        if (end == std::u16string_view::npos) end = postfix.size();
        const std::u16string_view token = postfix.substr(i, end - i);
        for (std::u16string_view name : kNames)
            if (token == name) return true;
        i = end + 1;
    }
    return false;
}

// At fs = 50000 the minimum length is 2000. For b = 1/1024 the first length is 1024, but 1e8 /
// 1024 = 97656 exceeds fs, so 2000 is used; for b = 1/4096 the quotient is 24414 and 4096 stays,
// up to kMaxBsinTaps. The lower limit of 2 keeps L - 1, a divisor in the window of COFirbTrig,
// above 0.
int BsinTapCount(double b, double fs) {
    const double floorLength = std::floor(1e8 / fs);  // the rule's own minimum, 10^8 / fs
    double L = b > 0.0 ? std::floor(1.0 / b) : floorLength;
    // 1 / b is 0 for a bandwidth above the sampling rate; the next step would divide by it.
    if (!(L >= 1.0) || std::floor(1e8 / L) > fs) L = floorLength;
    if (!(L <= kMaxBsinTaps)) L = kMaxBsinTaps;
    if (!(L >= 2.0)) L = 2.0;
    return static_cast<int>(L);
}

// ---- designed filters ----

CODesignedFir::CODesignedFir(const NodeContext& ctx) : COperation(ctx) {}

void CODesignedFir::Restart() {
    m_first = true;
    COperation::Restart();
}

float CODesignedFir::Parameter(std::size_t operand) { return FirstSample(Operand(operand), 0.0); }

void CODesignedFir::Compute(double t, float* out) {
    float f1 = 0, f2 = 0;
    ReadFrequencies(f1, f2);
    if (m_first || f1 != m_f1 || f2 != m_f2) {
        const int L = FirTapCount(m_n, m_ctx.tickRate, f1);
        std::vector<double> taps = Design(f1, f2, L);
        // A rejected design (reported through the math error hook) keeps the previous taps;
        // the frequencies count as designed so the report is not repeated every block.
        if (!taps.empty()) {
            m_tapsD = std::move(taps);
            m_tapsF = ToFloat(m_tapsD);
        }
        CheckResolution(f1, f2, L);
        // A new state object starts without past samples. When a parameter changes while the
        // formula runs, the existing object is kept and only receives the new taps.
        if (m_first)
            m_state = lyr::dsp::FirStateF(m_tapsF, Options(m_n));
        else
            m_state.SetTaps(m_tapsF);
        m_first = false;
        m_f1 = f1;
        m_f2 = f2;
    }
    Signal(Operand(0), t, m_n, out);
    m_state.Process(std::span<const float>(out, static_cast<std::size_t>(m_n)),
                    std::span<float>(out, static_cast<std::size_t>(m_n)));
}

// The width is a fraction of the sampling rate and becomes Hz only in the message. Restart leaves
// m_warned set, so a node reports this once and not after each redesign.
void CODesignedFir::CheckResolution(float f1, float f2, int taps) {
    const double width = kHannTransition / taps;
    const double resolved = Resolved(f1, f2);
    if (m_warned || !(width > resolved)) return;
    m_warned = true;
    const double fs = 10.0 * m_n;
    char text[320];
    std::snprintf(text, sizeof text,
                  "  %s: %d taps give a transition width of about %.4g Hz (%.1f fs / L), more than the %s of "
                  "%.4g Hz asked for; the tap count follows the processor tick rate ",
                  Name(), taps, width * fs, kHannTransition, f2 > 0.0f ? "band" : "cut-off", resolved * fs);
    ReportError(lyr::dsp::kStsBadArg, Name(), text);
}

void COFirl::ReadFrequencies(float& f1, float& f2) {
    float fc = Parameter(1) / static_cast<float>(10 * m_n);
    if (fc >= 0.5f) fc = 0.4999f;
    // The negated test sends zero, negative values and NaN alike to 0.00001, so the low-pass
    // design always gets a cut-off above 0 and below 0.5.
    if (!(fc > 0.0f)) fc = 0.00001f;
    f1 = fc;
    f2 = 0;
}

std::vector<double> COFirl::Design(float f1, float, int taps) { return lyr::dsp::FirLowpass(f1, taps); }

void COFirh::ReadFrequencies(float& f1, float& f2) {
    float fc = Parameter(1) / static_cast<float>(10 * m_n);
    if (fc >= 0.5f) fc = 0.4999f;
    if (fc == 0.0f) fc = 0.00001f;  // a negative cut-off goes to the design, which reports it
    f1 = fc;
    f2 = 0;
}

std::vector<double> COFirh::Design(float f1, float, int taps) { return lyr::dsp::FirHighpass(f1, taps); }

namespace {
// Returns the edges as fractions of the sampling rate, the lower one first, whatever the order of
// the arguments. At n = 1000, 12000 and 3000 Hz become 1.2 and 0.3, the first is clamped to
// 0.4999, and the swap gives 0.3 and 0.4999. Equal arguments are first moved apart by 0.0001,
// which is 1 Hz at this rate.
void BandEdges(float F1, float F2, int n, float& f1, float& f2) {
    const float fs = static_cast<float>(10 * n);
    f1 = F1 / fs;
    f2 = F2 / fs;
    if (f1 == f2) f2 = f2 + 0.0001f;
    f1 = ClampEdge(f1);
    f2 = ClampEdge(f2);
    if (f1 > f2) std::swap(f1, f2);
}
}  // namespace

void COFirbp::ReadFrequencies(float& f1, float& f2) { BandEdges(Parameter(1), Parameter(2), m_n, f1, f2); }
std::vector<double> COFirbp::Design(float f1, float f2, int taps) { return lyr::dsp::FirBandpass(f1, f2, taps); }
void COFirbs::ReadFrequencies(float& f1, float& f2) { BandEdges(Parameter(1), Parameter(2), m_n, f1, f2); }
std::vector<double> COFirbs::Design(float f1, float f2, int taps) { return lyr::dsp::FirBandstop(f1, f2, taps); }

// ---- firbsin, firbcos ----

COFirbTrig::COFirbTrig(const NodeContext& ctx, bool cosine)
    : COperation(ctx),
      m_cosine(cosine),
      m_in(static_cast<std::size_t>(ctx.n)),
      m_out(static_cast<std::size_t>(ctx.n)) {}

void COFirbTrig::Restart() {
    m_first = true;
    COperation::Restart();
}

// The taps are a sine or cosine of frequency f under a window, divided by the window's sum S so
// that their scale does not grow with L. The bandwidth b acts only through the length. The filter
// state works in double, hence the copies through m_in and m_out.
void COFirbTrig::Compute(double t, float* out) {
    const double fs = 10.0 * m_n;
    const double f = FirstSample(Operand(1), 0.0) / fs;
    const double b = FirstSample(Operand(2), 0.0) / fs;
    if (m_first || f != m_f || b != m_b) {
        m_f = f;
        m_b = b;
        const int L = BsinTapCount(b, fs);
        auto window = [L](int j) { return 0.54 - 0.46 * std::cos(6.283185306 * (j - 1) / (L - 1)); };
        double S = 0;
        for (int i = 0; i < L; ++i) S += window(i);
        m_taps.resize(static_cast<std::size_t>(L));
        for (int j = 0; j < L; ++j) {
            const double arg = 2.0 * 3.141592653 * f * j;
            m_taps[static_cast<std::size_t>(j)] =
                (m_cosine ? std::cos(arg) : std::sin(arg)) * window(j) / S * std::sqrt(2.0);
        }
        if (m_first)
            m_state = lyr::dsp::FirStateD(m_taps, Options(m_n));
        else
            m_state.SetTaps(m_taps);
        m_first = false;
    }
    Signal(Operand(0), t, m_n, out);
    std::copy_n(out, m_n, m_in.begin());
    m_state.Process(m_in, m_out);
    std::copy_n(m_out.begin(), m_n, out);
}

// ---- geterodin ----

COGeterodin::COGeterodin(const NodeContext& ctx) : COperation(ctx) {}

void COGeterodin::Restart() {
    m_first = true;
    COperation::Restart();
}

// Multiplies the signal by an oscillator at the difference of the two frequencies and low-passes
// the product. At n = 1000 the arguments 1500 and 1000 give an oscillator of 500 Hz and a cut-off
// of 2000 Hz. Mixing creates both sum and difference frequencies, so the filter has to come after
// it.
void COGeterodin::Compute(double t, float* out) {
    const float fs = static_cast<float>(10 * m_n);
    float fa = ClampEdge(FirstSample(Operand(1), 0.0) / fs);
    float fb = ClampEdge(FirstSample(Operand(2), 0.0) / fs);
    if (fa > fb) std::swap(fa, fb);
    if (m_first || fa != m_fa || fb != m_fb) {
        const int L = FirTapCount(m_n, m_ctx.tickRate, fa);
        // Twice the lower frequency reaches half the rate once fa passes 0.25; the low-pass
        // is then kept just below it, as firl keeps its own cut-off.
        const float cut = std::min(2.0f * fa, 0.4999f);
        std::vector<double> taps = lyr::dsp::FirLowpass(cut, L);
        if (!taps.empty()) {
            m_tapsD = std::move(taps);
            m_tapsF = ToFloat(m_tapsD);
        }
        if (m_first)
            m_state = lyr::dsp::FirStateF(m_tapsF, Options(m_n));
        else
            m_state.SetTaps(m_tapsF);
        // The oscillator is a private subtree owned by this node, with the frequency supplied by a
        // CODig operand. It is rebuilt with every redesign because that operand is created for one
        // frequency.
        std::vector<std::unique_ptr<COperation>> freq;
        freq.push_back(std::make_unique<CODig>(m_ctx, (fb - fa) * fs));
        auto osc = std::make_unique<COSinGen>(m_ctx);
        osc->SetOperands(std::move(freq));
        m_oscillator = std::move(osc);
        m_first = false;
        m_fa = fa;
        m_fb = fb;
    }
    Signal(Operand(0), t, m_n, out);
    const float* mix = m_oscillator->Calculate(t);
    for (int i = 0; i < m_n; ++i) out[i] *= mix[i];
    m_state.Process(std::span<const float>(out, static_cast<std::size_t>(m_n)),
                    std::span<float>(out, static_cast<std::size_t>(m_n)));
}

// ---- firinteg ----

void COFirInteg::Restart() {
    m_sum = 0.0;
    COperation::Restart();
}

// The sum is kept in double so that small samples still count against a large total. Samples 1, 2,
// 3 give 1, 3, 6, and the next block goes on from 6; the result is not scaled by the sample
// interval.
void COFirInteg::Compute(double t, float* out) {
    Signal(Operand(0), t, m_n, out);
    double sum = m_sum;
    for (int i = 0; i < m_n; ++i) {
        sum += out[i];
        out[i] = static_cast<float>(sum);
    }
    m_sum = sum;
}

// ---- firafch ----

COFirafch::COFirafch(const NodeContext& ctx) : COperation(ctx) {
    if (ctx.n > kMaxBlockSize)
        throw std::invalid_argument(
            "firafch needs 2 n taps and runs at formula rates up to 50000 Hz; this formula runs at " +
            std::to_string(10 * ctx.n) + " Hz");
}

void COFirafch::Restart() {
    m_first = true;
    COperation::Restart();
}

void COFirafch::Compute(double t, float* out) {
    if (m_first) {
        m_first = false;
        const std::size_t n = static_cast<std::size_t>(m_n);
        std::vector<double> R(n, 0.0);
        if (COperation* file = Operand(1)) {
            const float* r = file->Calculate(0.0);
            for (std::size_t k = 0; k < n; ++k) R[k] = r[k];
        }
        // The response values act as powers of ten relative to their maximum, so the strongest
        // point gets gain 1: values 2 and 1 become gains 1 and 0.1.
        const double top = *std::max_element(R.begin(), R.end());
        std::vector<std::complex<double>> H(2 * n, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            const double g = std::pow(10.0, R[k] - top);
            H[k] = g;
            // Mirroring the gains into the upper half makes the spectrum symmetric, which a real
            // impulse response requires.
            if (k > 0) H[2 * n - k] = g;
        }
        H[n] = 0.0;
        std::vector<double> h = lyr::dsp::InverseDftReal(H);
        std::vector<double> w(2 * n);
        lyr::dsp::HammingWindow(w);
        m_taps.resize(2 * n);
        // The inverse transform is centred on index 0, with its other half wrapped to the end. The
        // shifted index makes j = n read h[0] and j = 0 read h[n], which puts the centre in the
        // middle of the taps and under the top of the window. The filter therefore delays the
        // signal by n samples, one block.
        for (std::size_t j = 0; j < 2 * n; ++j) m_taps[j] = static_cast<float>(h[(n + 2 * n - j) % (2 * n)] * w[j]);
        m_state = lyr::dsp::FirStateF(m_taps, Options(m_n));
    }
    Signal(Operand(0), t, m_n, out);
    m_state.Process(std::span<const float>(out, static_cast<std::size_t>(m_n)),
                    std::span<float>(out, static_cast<std::size_t>(m_n)));
}

// ---- the file leaf ----

COFile::COFile(const NodeContext& ctx, std::string path, int) : COperation(ctx), m_path(std::move(path)) {
    // An unusable file keeps the flat response (the zeroed buffer) and is reported once, here.
    auto r = ReadDtnResponse(m_path, m_n);
    if (r)
        std::copy(r->begin(), r->end(), Out());
    else
        ReportError(lyr::dsp::kStsBadArg, "firafch", "  " + r.error().reason + ", flat response used ");
}

namespace {
std::unique_ptr<COperation> MakeFile(const NodeContext& ctx, const std::string& path, int digit) {
    return std::make_unique<COFile>(ctx, path, digit);
}
}  // namespace

// These names must equal those in the dictionary's function table. The file operand of firafch has
// no function name, so it is created through a separate factory that takes a path.
void RegisterFirNodes(NodeRegistry& registry) {
    registry.Add(u"firl", &MakeNode<COFirl>);
    registry.Add(u"firh", &MakeNode<COFirh>);
    registry.Add(u"firbp", &MakeNode<COFirbp>);
    registry.Add(u"firbs", &MakeNode<COFirbs>);
    registry.Add(u"firbsin", &MakeNode<COFirbsin>);
    registry.Add(u"firbcos", &MakeNode<COFirbcos>);
    registry.Add(u"geterodin", &MakeNode<COGeterodin>);
    registry.Add(u"firinteg", &MakeNode<COFirInteg>);
    registry.Add(u"firafch", &MakeNode<COFirafch>);
    registry.SetFileFactory(&MakeFile);
}

}  // namespace lyr::formula
