/*
 * Nodes that take no operands. The empty formula, numbers and named constants fill their buffer in
 * the constructor and have an empty Compute, while COTime writes its block anew for each t.
 */
#include "formula/engine/Leaves.h"

#include "platform/dsp/Vector.h"

namespace lyr::formula {

COVoid::COVoid(const NodeContext& ctx) : COperation(ctx) {}  // the base zeroes the buffer

CODig::CODig(const NodeContext& ctx, float value) : COperation(ctx), m_value(value) {
    lyr::dsp::Set({Out(), static_cast<std::size_t>(m_n)}, m_value);
}

float CODig::ParseDecimal(std::u16string_view token) {
    float value = 0.0f;
    std::size_t i = 0;
    for (; i < token.size() && token[i] != u'.' && token[i] != u','; ++i)
        if (token[i] >= u'0' && token[i] <= u'9') value = value * 10.0f + static_cast<float>(token[i] - u'0');
    float weight = 1.0f;
    // The first increment steps over the separator; without one, i is already past the end and the
    // loop does not run. For "12.5", value is 12, weight becomes 0.1 and the result is 12.5.
    for (++i; i < token.size(); ++i) {
        if (token[i] < u'0' || token[i] > u'9') continue;
        weight *= 0.1f;
        value += static_cast<float>(token[i] - u'0') * weight;
    }
    return value;
}

void COTime::Compute(double t, float* out) {
    const double step = 0.1 / m_n;
    for (int k = 0; k < m_n; ++k) out[k] = static_cast<float>(t + k * step);
}

COConstant::COConstant(const NodeContext& ctx, float value) : COperation(ctx), m_value(value) {
    lyr::dsp::Set({Out(), static_cast<std::size_t>(m_n)}, m_value);
}

}  // namespace lyr::formula
