/*
 * Produces repeating bursts of a sine carrier, block by block. The first Compute calls SetUp,
 * which turns the arguments into sample counts and cycles per sample and finds the starting place
 * in the burst train from the server time. Later blocks ignore t and continue from m_position and
 * m_phase, so blocks must be evaluated in order, each once. The chip tables serve the phase-coded
 * shape alone, and RegisterRadioNodes binds the formula names to the node types.
 */
#include "formula/engine/Radio.h"

#include <algorithm>
#include <cmath>

#include "formula/engine/Generators.h"
#include "formula/engine/NodeRegistry.h"

namespace lyr::formula {
namespace {

constexpr float kTwoPi = 6.283185306f;
constexpr float kPiStep = 2.0f * 3.141592653f;
constexpr double kTwoPiD = 6.283185306;
// 2^50 lies below 2^53, so sample counts up to this limit convert to double exactly.
constexpr std::int64_t kMaxSamples = std::int64_t{1} << 50;

struct Barker {
    int length;
    std::uint8_t code[13];
};
constexpr Barker kBarker[] = {
    {2, {1, 0}},
    {3, {1, 1, 0}},
    {4, {1, 1, 0, 1}},
    {5, {1, 1, 1, 0, 1}},
    {7, {1, 1, 1, 0, 0, 1, 0}},
    {11, {1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0}},
    {13, {1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1}},
};

}  // namespace

int CORadioPulse::ChipCount(float requested) {
    for (const Barker& b : kBarker)
        if (requested == static_cast<float>(b.length)) return b.length;
    // The match is exact: 5 gives 5, but 5.5 gives 4. BarkerCode's fallback row must stay the one
    // of length 4 to agree with this.
    return 4;
}

const std::uint8_t* CORadioPulse::BarkerCode(int chips) {
    for (const Barker& b : kBarker)
        if (b.length == chips) return b.code;
    return kBarker[2].code;
}

void CORadioPulse::SetUp(double t) {
    float a[4];
    for (int k = 0; k < 4; ++k) a[k] = FirstSample(Operand(static_cast<std::size_t>(k)), t);
    const double n = m_n;
    if (m_shape == Shape::kPhM) {
        // A block of m_n samples lasts 0.1 s, so Hz * 0.1 / m_n is cycles per sample: 100 Hz at
        // m_n = 100 gives 0.1. With 2 periods per chip and 13 chips the burst is then 26 / 0.1 =
        // 260 samples.
        m_fn = a[0] * 0.1f / static_cast<float>(m_n);
        m_chips = ChipCount(a[3]);
        m_code = BarkerCode(m_chips);
        // A carrier of 0 (or a non-finite argument) gives no finite burst: refused, output 0.
        const float d = a[2] * static_cast<float>(m_chips) / m_fn;
        m_burst = std::isfinite(d) && d > 0.0f && d < static_cast<float>(kMaxSamples) ? d : 0.0;
        m_period = WholeSamples(a[1] / 0.1 * n, kMaxSamples);
        if (static_cast<double>(m_period) < m_burst) m_period = WholeSamples(m_burst, kMaxSamples);
        if (m_burst == 0.0) m_period = 0;
    } else {
        m_burst = static_cast<double>(WholeSamples(a[0] / 0.1 * n, kMaxSamples));
        m_period = std::max(WholeSamples(a[1] / 0.1 * n, kMaxSamples), static_cast<std::int64_t>(m_burst));
        m_fn = a[2] * 0.1f / static_cast<float>(m_n);
        m_fd = a[3] * 0.1f / static_cast<float>(m_n);
        m_envelopeScale = std::pow(m_burst, 1.75);
    }
    // Reduced by a 64-bit modulo into [0, P): a start on a period boundary is position 0.
    m_position = 0;
    if (m_period > 0) {
        m_position = SamplesSinceZero(t, m_n) % m_period;
        // The remainder keeps the dividend's sign: -3 with a period of 10 gives -3, which becomes
        // position 7.
        if (m_position < 0) m_position += m_period;
    }
    // A start inside a burst takes up the carrier where it would have been; between bursts the
    // phase waits at 0 for the next one.
    m_phase = static_cast<double>(m_position) < m_burst
                  ? PhaseOfCycles(static_cast<double>(m_fn) * static_cast<double>(m_position))
                  : 0.0f;
}

void CORadioPulse::Compute(double t, float* out) {
    if (m_first) {
        m_first = false;
        SetUp(t);
    }
    if (m_period == 0) {
        for (int i = 0; i < m_n; ++i) out[i] = 0.0f;
        return;
    }
    const float step = kPiStep * m_fn;
    const double burst = m_burst;
    const std::int64_t half = static_cast<std::int64_t>(burst) / 2;  // integer division of D
    std::int64_t c = m_position;
    float phase = m_phase;
    for (int i = 0; i < m_n; ++i) {
        float y = 0.0f;
        const double cd = static_cast<double>(c);
        if (cd < burst) {
            switch (m_shape) {
                case Shape::kToneR: y = std::sin(phase); break;
                case Shape::kToneG: {
                    const double off = static_cast<double>(c - half);
                    // For D = 100 the envelope is 1 at c = 50 and exp(-2500 / 3162), about 0.45,
                    // at c = 0.
                    y = static_cast<float>(std::sin(phase) * std::exp(-(off * off) / m_envelopeScale));
                    break;
                }
                case Shape::kLFM:
                    // The 0.5 comes from integrating a linear sweep. With m_fn = 0.1, m_fd = 0.2
                    // and D = 100, sample 50 has phase 50 * 0.15 = 7.5 cycles, while the momentary
                    // frequency is 0.2.
                    y = static_cast<float>(std::sin(kTwoPiD * cd * (m_fn + m_fd * 0.5 * cd / burst)));
                    break;
                case Shape::kLogFm:
                    y = static_cast<float>(
                        std::sin(kTwoPiD * cd * (m_fn + m_fd * std::log(1.0 + 9.0 * 0.5 * cd / burst))));
                    break;
                case Shape::kPhM: {
                    // With 13 chips in 260 samples, c = 30 gives 1.5, hence chip 1. The clamp
                    // keeps the index inside the code if rounding reaches m_chips.
                    const int chip = std::clamp(static_cast<int>(cd / burst * m_chips), 0, m_chips - 1);
                    y = m_code[chip] ? -std::sin(phase) : std::sin(phase);  // sin(phase + pi)
                    break;
                }
            }
            phase += step;
            if (phase > kTwoPi) phase = ReducePhase(phase);
        }
        out[i] = y;
        // Restarting the phase with the period makes every burst begin at the same carrier phase.
        if (++c >= m_period) {
            c = 0;
            phase = 0.0f;
        }
    }
    m_position = c;
    m_phase = phase;
}

void RegisterRadioNodes(NodeRegistry& registry) {
    registry.Add(u"radiotoner", &MakeNode<CORadioToneR>);
    registry.Add(u"radiotoneg", &MakeNode<CORadioToneG>);
    registry.Add(u"radiolfm", &MakeNode<CORadioLFM>);
    registry.Add(u"radiologfm", &MakeNode<CORadioLogFm>);
    registry.Add(u"radiophm", &MakeNode<CORadioPhM>);
}

}  // namespace lyr::formula
