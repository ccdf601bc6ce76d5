#include "formula/engine/Generators.h"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

#include "formula/engine/NodeRegistry.h"
#include "platform/dsp/Fft.h"
#include "platform/dsp/FirDesign.h"
#include "platform/dsp/FirFilter.h"
#include "platform/dsp/Random.h"

namespace lyr::formula {
namespace {

constexpr float kTwoPi = 6.283185306f;
constexpr float kPiStep = 2.0f * 3.141592653f;  // the per-sample phase step factor
// Longest period or delay in samples: about 35 years at 1 MHz, far beyond any real use,
// and small enough that sums of 20 of them stay exact in 64 bits.
constexpr std::int64_t kMaxSamples = std::int64_t{1} << 50;

// The sum of 12 draws times 2^-15, minus 6: mean 0, variance 1.
inline double GaussLike() {
    int sum = 0;
    for (int k = 0; k < 12; ++k) sum += lyr::dsp::Rand();
    return sum * (1.0 / 32768.0) - 6.0;
}

// Sample standard deviation (divisor count - 1); 0 for fewer than two samples.
double StdDev(const float* x, int count) {
    if (count < 2) return 0.0;
    double mean = 0.0;
    for (int i = 0; i < count; ++i) mean += x[i];
    mean /= count;
    double sq = 0.0;
    for (int i = 0; i < count; ++i) sq += (x[i] - mean) * (x[i] - mean);
    return std::sqrt(sq / (count - 1));
}

}  // namespace

std::int64_t SamplesSinceZero(double t, int n) {
    const double x = 10.0 * n * t;
    if (!std::isfinite(x)) return 0;
    const double r = std::nearbyint(x);
    const double whole = std::fabs(x - r) < 1e-3 ? r : std::floor(x);
    const double limit = 4.0e18;
    return static_cast<std::int64_t>(whole > limit ? limit : whole < -limit ? -limit : whole);
}

std::int64_t WholeSamples(double x, std::int64_t limit) {
    if (!(x > 0.0)) return 0;  // also NaN
    if (x >= static_cast<double>(limit)) return limit;
    const double r = std::nearbyint(x);
    return static_cast<std::int64_t>(std::fabs(x - r) < 1e-3 ? r : std::floor(x));
}

float PhaseOfCycles(double cycles) {
    if (!std::isfinite(cycles)) return 0.0f;
    const double frac = cycles - std::floor(cycles);
    return static_cast<float>(2.0 * 3.141592653589793 * frac);
}

// fmod rather than repeated subtraction: a huge phase (a frequency far above fs) would never
// shrink by subtracting 2 pi in float, and a negative one (negative frequency) would grow.
float ReducePhase(float phase) {
    if (!std::isfinite(phase)) return 0.0f;
    if (phase > kTwoPi || phase < 0.0f) {
        phase = std::fmod(phase, kTwoPi);
        if (phase < 0.0f) phase += kTwoPi;
    }
    return phase;
}

void COSinGen::Compute(double t, float* out) {
    const float F = FirstSample(Operand(0), t);
    if (m_first) {
        m_first = false;
        m_F = F;
        m_f = F * 0.1f / static_cast<float>(m_n);
        m_phase = PhaseOfCycles(static_cast<double>(F) * t);
    } else if (F != m_F) {
        m_F = F;
        m_f = F / static_cast<float>(m_n) / 10.0f;
    }
    const float step = kPiStep * m_f;
    float phase = m_phase;
    for (int i = 0; i < m_n; ++i) {
        out[i] = std::sin(phase);
        phase += step;
    }
    m_phase = ReducePhase(phase);
}

void COTriGen::Compute(double t, float* out) {
    const float F = FirstSample(Operand(0), t);
    if (m_first) {
        m_first = false;
        m_F = F;
        m_f = F * 0.1f / static_cast<float>(m_n);
        m_phase = PhaseOfCycles(static_cast<double>(F));
    } else if (F != m_F) {
        m_F = F;
        m_f = F / static_cast<float>(m_n) / 10.0f;
    }
    constexpr float kPi = 3.141592653f;
    const float step = kPiStep * m_f;
    float phase = m_phase;
    for (int i = 0; i < m_n; ++i) {
        // p in (0, 2 pi], reduced by whole periods whatever its sign (a negative frequency
        // runs the phase down): rising over the first half period, falling over the second.
        float p = phase;
        if (p > kTwoPi || p <= 0.0f) {
            p = std::fmod(p, kTwoPi);
            if (p <= 0.0f) p += kTwoPi;
        }
        if (!(p > 0.0f && p <= kTwoPi)) p = kTwoPi;  // fmod of a non-finite phase
        out[i] = p < kPi ? p / kPi : 2.0f - p / kPi;
        phase += step;
    }
    m_phase = ReducePhase(phase);
}

void COWhiteNoise::Compute(double, float* out) {
    for (int i = 0; i < m_n; ++i) out[i] = static_cast<float>(GaussLike());
}

namespace {
// Both frequencies over fs, clamped by `edge`, the lower one first.
template <class Edge>
NormalisedBand Band(float F1, float F2, int n, Edge edge) {
    const float fs = 10.0f * static_cast<float>(n);
    float lo = edge(F1 / fs), hi = edge(F2 / fs);
    if (lo > hi) std::swap(lo, hi);
    return {lo, hi};
}
}  // namespace

NormalisedBand NormaliseBand(float F1, float F2, int n) {
    return Band(F1, F2, n, [](float f) {
        if (f >= 0.5f) return 0.4999f;
        if (!(f > 0.0f)) return 0.00001f;
        return f;
    });
}

NormalisedBand NormaliseModulation(float F1, float F2, int n) {
    return Band(F1, F2, n, [](float f) {
        if (f >= 0.5f) return 0.4999f;
        if (f == 0.0f || std::isnan(f)) return 0.00001f;  // a frequency that is not a number: as 0
        return f;
    });
}

CONoiseB::CONoiseB(const NodeContext& ctx)
    : COperation(ctx), m_noise(static_cast<std::size_t>(m_n)), m_filtered(static_cast<std::size_t>(m_n)) {}

CONoiseB::~CONoiseB() = default;

void CONoiseB::Compute(double, float* out) {
    const NormalisedBand band = NormaliseBand(FirstSample(Operand(0), 0.0), FirstSample(Operand(1), 0.0), m_n);
    if (m_first || band.lo != m_designed.lo || band.hi != m_designed.hi) {
        // A band the design refuses (equal edges) is reported through the math error hook and
        // leaves the taps as they were: none on the first block, so the output is 0.
        std::vector<double> taps = lyr::dsp::FirBandpass(band.lo, band.hi, kTaps, lyr::dsp::FirWindow::kHann);
        if (m_first) {
            lyr::dsp::FirOptions options;
            options.blockHint = static_cast<std::size_t>(m_n);
            m_fir = std::make_unique<lyr::dsp::FirStateD>(std::span<const double>(taps), options);
        } else if (!taps.empty()) {
            m_fir->SetTaps(taps);
        }
        m_first = false;
        m_designed = band;
    }
    for (double& v : m_noise) v = GaussLike();
    m_fir->Process(m_noise, m_filtered);
    for (int i = 0; i < m_n; ++i) out[i] = static_cast<float>(m_filtered[static_cast<std::size_t>(i)]);
}

CONoiseSpectral::CONoiseSpectral(const NodeContext& ctx, bool pink)
    : COperation(ctx), m_pink(pink), m_spectrum(kBins / 2 + 1), m_signal(kBins) {}

void CONoiseSpectral::Compute(double, float* out) {
    const NormalisedBand band = NormaliseBand(FirstSample(Operand(0), 0.0), FirstSample(Operand(1), 0.0), m_n);
    const float fs = 10.0f * static_cast<float>(m_n);
    constexpr float kAmplitude = 0.00457763671875f;
    std::fill(m_spectrum.begin(), m_spectrum.end(), std::complex<float>{});
    // Bins 1 .. kBins/2 - 1 only: DC and the Nyquist bin stay 0. The inverse transform below
    // supplies bin kBins - i as the conjugate of bin i, so the signal is real.
    for (int i = 1; i < kBins / 2; ++i) {
        const float d = static_cast<float>(i) / kBins;
        if (d < band.lo || d > band.hi) continue;
        const float phi = static_cast<float>(lyr::dsp::Rand()) * kTwoPi / 32767.0f;
        const float a = m_pink ? kAmplitude / std::sqrt(d * fs) : kAmplitude;
        m_spectrum[i] = {a * std::cos(phi), a * std::sin(phi)};
    }
    static const lyr::dsp::RealFft<float> fft(kBins);
    fft.InverseToReal(m_spectrum, m_signal);

    const std::uint64_t start = StartPosition();
    for (int j = 0; j < m_n; ++j) out[j] = m_signal[(start + static_cast<std::uint64_t>(j)) % kBins];
    const double s = StdDev(out, m_n);
    if (s > 0.0) {
        const float g = static_cast<float>(1.0 / (0.2 * s + 0.8));
        for (int j = 0; j < m_n; ++j) out[j] *= g;
    }
}

std::uint64_t CONoiseD::StartPosition() {
    // kBins divides 2^64, so the wrap of the counter keeps the position continuous.
    static std::atomic<std::uint64_t> shared{0};
    return shared.fetch_add(static_cast<std::uint64_t>(m_n), std::memory_order_relaxed);
}

void PeriodicWave::Clear() {
    m_segments.clear();
    m_length = 0;
    m_segment = 0;
    m_offset = 0;
}

void PeriodicWave::Add(std::int64_t count, float from, float to) {
    if (count <= 0) return;
    m_segments.push_back({count, from, to});
    m_length += count;
}

void PeriodicWave::Seek(std::int64_t position) {
    m_segment = 0;
    m_offset = 0;
    if (m_length == 0) return;
    std::int64_t p = position % m_length;
    if (p < 0) p += m_length;
    while (p >= m_segments[m_segment].count) {
        p -= m_segments[m_segment].count;
        ++m_segment;
    }
    m_offset = p;
}

void PeriodicWave::Read(float* out, int n) {
    if (m_length == 0) {
        for (int i = 0; i < n; ++i) out[i] = 0.0f;
        return;
    }
    for (int i = 0; i < n; ++i) {
        const Segment& s = m_segments[m_segment];
        out[i] = s.from == s.to ? s.from
                                : s.from + (s.to - s.from) * static_cast<float>(static_cast<double>(m_offset) /
                                                                                static_cast<double>(s.count));
        if (++m_offset >= s.count) {
            m_offset = 0;
            if (++m_segment == m_segments.size()) m_segment = 0;
        }
    }
}

void COPulseGen::Compute(double t, float* out) {
    if (m_first) {
        m_first = false;
        float p[7];
        for (int k = 0; k < 7; ++k) p[k] = FirstSample(Operand(static_cast<std::size_t>(k)), t);
        const float v1 = p[0], v2 = p[1];
        const double n = m_n;
        // Times in tenths of a second, n samples each.
        const std::int64_t rise = WholeSamples(n * 10.0 * p[3], kMaxSamples);
        const std::int64_t fall = WholeSamples(n * 10.0 * p[4], kMaxSamples);
        const std::int64_t width = WholeSamples(n * 10.0 * p[5], kMaxSamples);
        const std::int64_t period = std::max(WholeSamples(n * 10.0 * p[6], kMaxSamples), rise + width + fall);
        m_wave.Clear();
        m_wave.Add(rise, v1, v2);
        m_wave.Add(width, v2, v2);
        m_wave.Add(fall, v2, v1);
        m_wave.Add(period - rise - width - fall, v1, v1);
        m_wave.Seek(SamplesSinceZero(t, m_n));
        m_v1 = v1;
        // Whole blocks of delay: TD = 0.1 is one block although 10 * 0.1f is a hair above 1.
        const double tenths = 10.0 * p[2];
        // The bound is applied in double precision: a huge or infinite TD must not reach the cast.
        m_delayBlocks =
            tenths > 1e-4
                ? static_cast<std::int64_t>(std::min(std::ceil(tenths - 1e-4), static_cast<double>(kMaxSamples)))
                : 0;
        m_delayDone = 0;
    }
    if (m_delayDone < m_delayBlocks) {
        ++m_delayDone;
        for (int i = 0; i < m_n; ++i) out[i] = m_v1;
        return;
    }
    m_wave.Read(out, m_n);
}

void COStepGen::OnOperandsSet() {
    const std::size_t count = OperandCount();
    if (count < 2 || count % 2 != 0 || count > kMaxOperands)
        throw std::invalid_argument((m_ramps ? std::string("pwlgen") : std::string("stepgen")) + " takes 2 to " +
                                    std::to_string(kMaxOperands) + " arguments in pairs, not " + std::to_string(count));
}

void COStepGen::Compute(double t, float* out) {
    if (m_first) {
        m_first = false;
        m_wave.Clear();
        float previous = 0.0f;
        for (std::size_t k = 0; k + 1 < OperandCount(); k += 2) {
            const float T = FirstSample(Operand(k), 0.0);
            const float V = FirstSample(Operand(k + 1), 0.0);
            const std::int64_t e = WholeSamples(static_cast<double>(m_n) * T * 10.0, kMaxSamples);
            m_wave.Add(e, m_ramps ? previous : V, V);
            previous = V;
        }
        m_wave.Seek(SamplesSinceZero(t, m_n));
    }
    m_wave.Read(out, m_n);
}

void COAmpMod::Compute(double, float* out) {
    const NormalisedBand band = NormaliseModulation(FirstSample(Operand(0), 0.0), FirstSample(Operand(1), 0.0), m_n);
    const float level = FirstSample(Operand(2), 0.0);
    const float depth = FirstSample(Operand(3), 0.0);
    const float a = level, m = depth * level;
    const float fc = band.hi, fm = band.lo;
    float pc = m_carrierPhase, pm = m_modPhase;
    for (int i = 0; i < m_n; ++i) {
        out[i] = std::sin(pc) * (std::sin(pm) * m + a);
        pc += kPiStep * fc;
        pm += kPiStep * fm;
    }
    m_carrierPhase = ReducePhase(pc);
    m_modPhase = ReducePhase(pm);
}

void COFreqMod::Compute(double, float* out) {
    const NormalisedBand band = NormaliseModulation(FirstSample(Operand(0), 0.0), FirstSample(Operand(1), 0.0), m_n);
    const float depth = FirstSample(Operand(2), 0.0);
    const float fc = band.hi, fm = band.lo;
    if (m_first)
        m_first = false;
    else if (fc * depth != m_deviation)
        m_deviation = fc * depth;
    float pc = m_carrierPhase, pm = m_modPhase;
    for (int i = 0; i < m_n; ++i) {
        out[i] = std::sin(pc);
        pc += std::sin(pm) * kPiStep * m_deviation + kPiStep * fc;
        pm += kPiStep * fm;
    }
    m_carrierPhase = ReducePhase(pc);
    m_modPhase = ReducePhase(pm);
}

void RegisterGeneratorNodes(NodeRegistry& registry) {
    registry.Add(u"singen", &MakeNode<COSinGen>);
    registry.Add(u"trigen", &MakeNode<COTriGen>);
    registry.Add(u"<whitenoise>", &MakeNode<COWhiteNoise>);
    registry.Add(u"noiseb", &MakeNode<CONoiseB>);
    registry.Add(u"noised", &MakeNode<CONoiseD>);
    registry.Add(u"noisep", &MakeNode<CONoiseP>);
    registry.Add(u"pulsegen", &MakeNode<COPulseGen>);
    registry.Add(u"stepgen", &MakeNode<COStepGen>);
    registry.Add(u"pwlgen", &MakeNode<COPWL>);
    registry.Add(u"amgen", &MakeNode<COAmpMod>);
    registry.Add(u"fmgen", &MakeNode<COFreqMod>);
}

}  // namespace lyr::formula
