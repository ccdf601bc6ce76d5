/*
 * Computes the operators and functions of a formula tree block by block, and registers factories
 * for them and for the constant leaves under the tokens that name them. A node's Compute first has
 * its operands' blocks calculated for time t, so evaluation runs depth first, and then writes
 * Size() samples to out. Operands must be set before the first Compute: that step refuses a wrong
 * count, and COAdd uses it to look for a product to fuse with.
 */
#include "formula/engine/Arithmetic.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "formula/engine/Leaves.h"
#include "formula/engine/NodeRegistry.h"
#include "platform/dsp/Vector.h"

namespace lyr::formula {

namespace dsp = lyr::dsp;

void COElementwise::OnOperandsSet() {
    if (OperandCount() != m_arity)
        throw std::invalid_argument("node takes " + std::to_string(m_arity) + " operands, got " +
                                    std::to_string(OperandCount()));
}

namespace {
std::span<const float> In(COperation* op, double t, std::size_t n) { return {op->Calculate(t), n}; }
}  // namespace

#define LYR_OPERANDS_1                        \
    const auto x = In(Operand(0), t, Size()); \
    const std::span<float> o(out, Size());
#define LYR_OPERANDS_2                        \
    const auto a = In(Operand(0), t, Size()); \
    const auto b = In(Operand(1), t, Size()); \
    const std::span<float> o(out, Size());

// The base check runs first, so both operands exist when the loop reads them. The loop stops at
// the first product: in a * b + c * d the left one is fused and c * d stays an ordinary addend.
void COAdd::OnOperandsSet() {
    COElementwise::OnOperandsSet();
    for (std::size_t i = 0; i < 2 && !m_product; ++i)
        if (auto* product = dynamic_cast<COMpy*>(Operand(i)); product && product->OperandCount() == 2) {
            m_product = product;
            m_addend = Operand(1 - i);
        }
}

void COAdd::Compute(double t, float* out) {
    if (!m_product) {
        LYR_OPERANDS_2 dsp::Add(a, b, o);
        return;
    }
    // Operands in the order the plain evaluation would ask them.
    const std::span<float> o(out, Size());
    // For c + x * y the order is c, x, y; for x * y + c it is x, y, c. The product's own Calculate
    // is skipped in both cases.
    const bool productFirst = m_product == Operand(0);
    std::span<const float> c;
    if (!productFirst) c = In(m_addend, t, Size());
    const auto x = In(m_product->Operand(0), t, Size());
    const auto y = In(m_product->Operand(1), t, Size());
    if (productFirst) c = In(m_addend, t, Size());
    dsp::MulAdd(x, y, c, o);
}
void COSub::Compute(double t, float* out) { LYR_OPERANDS_2 dsp::Sub(a, b, o); }
void COMpy::Compute(double t, float* out) { LYR_OPERANDS_2 dsp::Mul(a, b, o); }
// A small divisor is held at the limit, so 1 / 0.05 gives about 8.6 instead of 20.
void CODiv::Compute(double t, float* out) { LYR_OPERANDS_2 dsp::MulReciprocalLimited(a, b, kDivisorLimit, o); }

void COMod::Compute(double t, float* out) {
    LYR_OPERANDS_2
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = std::fmod(a[i], b[i]);
}

// Taking a negative base as 0 avoids the NaN that pow returns for it with a fractional exponent;
// in exchange (-2) ^ 2 is 0, not 4.
void COPow::Compute(double t, float* out) {
    LYR_OPERANDS_2
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = std::pow(a[i] < 0.0f ? 0.0f : a[i], b[i]);
}

void COInv::Compute(double t, float* out) { LYR_OPERANDS_1 dsp::Negate(x, o); }
void COModule::Compute(double t, float* out) { LYR_OPERANDS_1 dsp::Abs(x, o); }
void COLn::Compute(double t, float* out) { LYR_OPERANDS_1 dsp::Ln(x, o); }
void COLg::Compute(double t, float* out) { LYR_OPERANDS_1 dsp::Lg(x, o); }
void COExp::Compute(double t, float* out) { LYR_OPERANDS_1 dsp::Exp(x, o); }
void COSqr::Compute(double t, float* out) { LYR_OPERANDS_1 dsp::Sqr(x, o); }
void COSqrt::Compute(double t, float* out) { LYR_OPERANDS_1 dsp::Sqrt(x, o); }
void COAtan::Compute(double t, float* out) { LYR_OPERANDS_1 dsp::Atan(x, o); }

void COGreater::Compute(double t, float* out) {
    LYR_OPERANDS_2
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = a[i] > b[i] ? 1.0f : 0.0f;
}

void COEqual::Compute(double t, float* out) {
    LYR_OPERANDS_2
    const auto level = In(Operand(2), t, Size());
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = std::fabs(a[i] - b[i]) < level[i] ? 1.0f : 0.0f;
}

void COEqual3::Compute(double t, float* out) {
    LYR_OPERANDS_2
    const auto level = In(Operand(2), t, Size());
    for (std::size_t i = 0; i < o.size(); ++i) {
        const float d = a[i] - b[i];
        // A difference of exactly level or -level counts as equal: with level 1, d = 2 gives 1 and
        // d = -1 gives 0.
        o[i] = d > level[i] ? 1.0f : (d < -level[i] ? -1.0f : 0.0f);
    }
}

namespace {
// Periods that "while (m > 2 pi) { m -= 2 pi; ++k; }" subtracts from a positive m, each
// subtraction rounded to single precision. Within one binade [low, 2 low) of m every such
// subtraction removes the same amount d (2 pi rounded to the binade's spacing; from 16 up
// there are no ties), so whole runs of steps are taken at once and only the steps next to
// a binade boundary are done one by one.
double PositivePeriods(float m) {
    constexpr float c = kTwoPi;
    double k = 0.0;
    while (m > c) {
        int e = 0;
        std::frexp(m, &e);
        const float low = std::ldexp(1.0f, e - 1);
        const float m1 = m - c;
        // This can only happen on the first pass, since the spacing shrinks as m falls, so k is
        // still 0 and no counted steps are lost.
        if (m1 == m) return std::floor(static_cast<double>(m) / 6.283185306);  // the loop never ends
        k += 1.0;
        if (low < 16.0f || m1 < low) {
            m = m1;
            continue;
        }
        // For m = 100, low is 64, m1 about 93.717 and d about 6.2832: (93.717 - 64) / d floors to
        // 4, less one makes s = 3, and m drops to about 74.867 with k = 4.
        const double d = static_cast<double>(m) - static_cast<double>(m1);
        // Stop one step short of the boundary: there the rounding grid changes.
        const double s = std::floor((static_cast<double>(m1) - low) / d) - 1.0;
        if (s > 0.0) {
            m = static_cast<float>(static_cast<double>(m1) - s * d);  // exact: on the binade's grid
            k += s;
        } else {
            m = m1;
        }
    }
    return k;
}
}  // namespace

// Both comparisons are strict, so a mean of exactly kTwoPi is left alone, while -13 gives -2.
// Without the finite check an infinite mean would yield an infinite count.
double COSin::ReductionPeriods(float mean) {
    if (!std::isfinite(mean)) return 0.0;
    if (mean > kTwoPi) return PositivePeriods(mean);
    if (mean < -kTwoPi) return -PositivePeriods(-mean);  // rounding is symmetric in sign
    return 0.0;
}

void COSin::Compute(double t, float* out) {
    LYR_OPERANDS_1
    const float mean = static_cast<float>(dsp::Mean(x));
    // One offset serves the whole block, which keeps the differences between its samples; single
    // samples may still lie outside one period. A mean of 13 gives k = 2 and an offset near
    // 12.566.
    const double k = ReductionPeriods(mean);
    const float offset = k == 0.0 ? 0.0f : static_cast<float>(2.0 * k) * 3.141592653f;
    dsp::SinShifted(x, offset, o);
}

COCos::COCos(const NodeContext& ctx) : COElementwise(ctx, 1), m_work(static_cast<std::size_t>(m_n)) {}

void COCos::Compute(double t, float* out) {
    LYR_OPERANDS_1
    float* w = m_work.data();
    for (std::size_t i = 0; i < o.size(); ++i) {
        const float v = x[i];
        // Truncation leaves less than one period: 7 becomes about 0.717. Negative samples go
        // through unchanged.
        w[i] = v > kTwoPi ? v - kTwoPi * std::trunc(v / kTwoPi) : v;
    }
    dsp::Cos(m_work, o);
}

#undef LYR_OPERANDS_1
#undef LYR_OPERANDS_2

namespace {
template <class Node>
std::unique_ptr<COperation> MakeLeaf(const NodeContext& ctx, std::vector<std::unique_ptr<COperation>> operands) {
    if (!operands.empty()) throw std::invalid_argument("a constant takes no operands");
    return std::make_unique<Node>(ctx);
}
}  // namespace

// The keys are what Builder looks up. A one-character operator must also be listed in
// OperatorArity, with the arity its class expects, or formulas using it are refused.
void RegisterArithmeticNodes(NodeRegistry& r) {
    r.Add(u"+", &MakeNode<COAdd>);
    r.Add(u"*", &MakeNode<COMpy>);
    r.Add(u"-", &MakeNode<COSub>);
    r.Add(u"/", &MakeNode<CODiv>);
    r.Add(u"%", &MakeNode<COMod>);
    r.Add(u"^", &MakeNode<COPow>);
    r.Add(u"!", &MakeNode<COInv>);
    r.Add(u"|", &MakeNode<COModule>);

    r.Add(u"ln", &MakeNode<COLn>);
    r.Add(u"lg", &MakeNode<COLg>);
    r.Add(u"exp", &MakeNode<COExp>);
    r.Add(u"sqr", &MakeNode<COSqr>);
    r.Add(u"sqrt", &MakeNode<COSqrt>);
    r.Add(u"sin", &MakeNode<COSin>);
    r.Add(u"cos", &MakeNode<COCos>);
    r.Add(u"atan", &MakeNode<COAtan>);
    r.Add(u"greater", &MakeNode<COGreater>);
    r.Add(u"equal", &MakeNode<COEqual>);
    r.Add(u"equal3", &MakeNode<COEqual3>);

    // The brackets are part of the key, which keeps the constant <exp> apart from the function
    // exp.
    r.Add(u"<time>", &MakeLeaf<COTime>);
    r.Add(u"<g>", &MakeLeaf<COG>);
    r.Add(u"<e>", &MakeLeaf<COE>);
    r.Add(u"<k>", &MakeLeaf<COK>);
    r.Add(u"<pi>", &MakeLeaf<COPi>);
    r.Add(u"<exp>", &MakeLeaf<COCExp>);
    r.Add(u"<me>", &MakeLeaf<COMe>);
    r.Add(u"<mp>", &MakeLeaf<COMp>);
    r.Add(u"<c>", &MakeLeaf<COC>);
    r.Add(u"<r>", &MakeLeaf<COR>);
}

}  // namespace lyr::formula
