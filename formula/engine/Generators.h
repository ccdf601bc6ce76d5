#pragma once
// Signal generators: tones, noise, pulse trains, staircases, piecewise-linear waves and
// modulated tones. Their operands are parameters: only the first sample of each is used.
// fs = 10 n is the formula's sampling rate; a normalised frequency is a frequency over fs.
//
// Threads: like every node, built, evaluated and destroyed on its formula's own thread.

#include <cstdint>
#include <vector>

#include "formula/engine/Operation.h"

namespace lyr::formula {

// singen(F): sine of F Hz, amplitude 1. F is read every block at the block time; the phase
// of the first block is 2 pi F t, so a tone started later stays in step with server time.
// A change of F later on changes the step only; the phase runs on without a jump.
class COSinGen : public COperation {
public:
    explicit COSinGen(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double t, float* out) override;

private:
    bool m_first = true;
    float m_F = 0.0f;      // last frequency argument, Hz
    float m_f = 0.0f;      // m_F / fs
    float m_phase = 0.0f;  // radians, kept in [0, 2 pi] between blocks
};

}  // namespace lyr::formula
