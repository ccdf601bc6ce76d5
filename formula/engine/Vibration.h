#pragma once
// Human-vibration weighting nodes: whole-body weightings Wb, Wc, Wd, We, Wj, Wk, Wm and band
// limitations Fk, Fm at a decimated rate of 640 Hz, hand-arm weighting Wh and band limitation
// Fh at 5000 Hz. Each block is decimated by a 1000-tap anti-alias low-pass (history carried
// across blocks), filtered by a long weighting FIR designed from the table by frequency
// sampling, and interpolated back to the formula rate by parabolas through three decimated
// samples.
//
// Rates: whole-body needs a block size that is a multiple of 64 (formula rate a multiple of
// 640 Hz), hand-arm a multiple of 500 above 500 (a multiple of 5000 Hz above 5000 Hz); only
// there does the decimation land exactly on the design rate. Other rates are refused when
// the node is built (std::invalid_argument naming the function and the rate).

#include <span>
#include <string>
#include <vector>

#include "formula/engine/Operation.h"
#include "platform/dsp/FirFilter.h"

namespace lyr::formula {

enum class Weighting { kWb, kWc, kWd, kWe, kWj, kWk, kWm, kFk, kFm, kWh, kFh };

struct WeightingTable {
    const char* function;  // the formula function, for messages
    bool handArm;
    std::span<const double> frequencies;  // Hz
    std::span<const double> gainsDb;      // one per frequency
};

[[nodiscard]] const WeightingTable& TableOf(Weighting w);

// The weighting FIR taps (5120 whole-body, 5000 hand-arm), centred, unwindowed.
[[nodiscard]] std::vector<double> WeightingTaps(Weighting w);

// Interpolates M filtered decimated samples y back to M a output samples: the parabola
// through y_k, y_k+1, y_k+2 over [k a, (k + 1) a), the last one continued over the final two
// intervals. Evaluated in coordinates local to each parabola, so that the precision does not
// depend on the position within the block. M >= 3, out.size() == M a.
void InterpolateParabolic(std::span<const float> y, int a, std::span<float> out);

class COVibrationWeighting : public COperation {
public:
    int DecimationFactor() const { return m_a; }
    const std::vector<double>& AntiAliasTaps() const { return m_antiAlias; }
    // The next block designs anew with zero history and delay line.
    void Restart() override;

protected:
    COVibrationWeighting(const NodeContext& ctx, Weighting w);  // throws std::invalid_argument
    void Compute(double t, float* out) override;

private:
    Weighting m_kind;
    bool m_first = true;
    int m_a = 1;                      // decimation factor
    int m_M = 0;                      // decimated samples per block
    std::vector<double> m_antiAlias;  // 1000 taps, reversed for the dot products
    std::vector<double> m_input;      // 999 samples of history followed by the current block
    std::vector<float> m_decimated;
    lyr::dsp::FirStateF m_weighting;
};

#define LYR_WEIGHTING_NODE(Class, Kind)                                                        \
    class Class final : public COVibrationWeighting {                                          \
    public:                                                                                    \
        explicit Class(const NodeContext& ctx) : COVibrationWeighting(ctx, Weighting::Kind) {} \
    };
LYR_WEIGHTING_NODE(COFirwb, kWb)
LYR_WEIGHTING_NODE(COFirwc, kWc)
LYR_WEIGHTING_NODE(COFirwd, kWd)
LYR_WEIGHTING_NODE(COFirwe, kWe)
LYR_WEIGHTING_NODE(COFirwj, kWj)
LYR_WEIGHTING_NODE(COFirwk, kWk)
LYR_WEIGHTING_NODE(COFirwm, kWm)
LYR_WEIGHTING_NODE(COFirfk, kFk)
LYR_WEIGHTING_NODE(COFirfm, kFm)
LYR_WEIGHTING_NODE(COFirwh, kWh)
LYR_WEIGHTING_NODE(COFirfh, kFh)
#undef LYR_WEIGHTING_NODE

}  // namespace lyr::formula
