#include "formula/engine/Generators.h"

#include <cmath>

#include "formula/engine/NodeRegistry.h"

namespace lyr::formula {
namespace {

constexpr float kTwoPi = 6.283185306f;
constexpr float kPiStep = 2.0f * 3.141592653f;  // the per-sample phase step factor

float FirstSample(COperation* op, double t) { return op ? op->Calculate(t)[0] : 0.0f; }

// 2 pi times the fractional part of cycles, computed in double so that a start phase built
// from a large server time keeps its exact place within the period before it becomes float.
float PhaseOfCycles(double cycles) {
    if (!std::isfinite(cycles)) return 0.0f;
    double frac = cycles - std::floor(cycles);
    return static_cast<float>(2.0 * 3.141592653589793 * frac);
}

// Brings a running phase back into [0, 2 pi]. fmod rather than repeated subtraction: a huge
// phase (a frequency far above fs) would never shrink by subtracting 2 pi in float.
float ReducePhase(float phase) {
    if (!std::isfinite(phase)) return 0.0f;
    if (phase > kTwoPi || phase < 0.0f) {
        phase = std::fmod(phase, kTwoPi);
        if (phase < 0.0f) phase += kTwoPi;
    }
    return phase;
}

}  // namespace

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

void RegisterGeneratorNodes(NodeRegistry& registry) {
    registry.Add(u"singen", &MakeNode<COSinGen>);
}

}  // namespace lyr::formula
