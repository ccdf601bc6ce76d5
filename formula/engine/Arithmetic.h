#pragma once
// Operators and element-wise functions: output sample i depends only on the samples with
// index i of the operands' blocks (every operand used sample by sample). No state between
// blocks; Restart only forwards. All arithmetic is single precision.

#include <vector>

#include "formula/engine/Operation.h"

namespace lyr::formula {

// Base of the element-wise nodes: checks the operand count when the operands are set.
class COElementwise : public COperation {
protected:
    COElementwise(const NodeContext& ctx, std::size_t arity) : COperation(ctx), m_arity(arity) {}
    void OnOperandsSet() override;
    std::size_t Size() const { return static_cast<std::size_t>(m_n); }

private:
    std::size_t m_arity;
};

#define LYR_ELEMENTWISE_NODE(Name, arity)                                    \
    class Name final : public COElementwise {                                \
    public:                                                                  \
        explicit Name(const NodeContext& ctx) : COElementwise(ctx, arity) {} \
                                                                             \
    protected:                                                               \
        void Compute(double t, float* out) override;                         \
    };

LYR_ELEMENTWISE_NODE(COSub, 2)     // a - b
LYR_ELEMENTWISE_NODE(COMpy, 2)     // a * b
LYR_ELEMENTWISE_NODE(CODiv, 2)     // a * (1 / b'), |b'| raised to at least kDivisorLimit
LYR_ELEMENTWISE_NODE(COMod, 2)     // fmod(a, b)
LYR_ELEMENTWISE_NODE(COPow, 2)     // pow(a', b), negative a taken as 0
LYR_ELEMENTWISE_NODE(COInv, 1)     // -x
LYR_ELEMENTWISE_NODE(COModule, 1)  // |x|
LYR_ELEMENTWISE_NODE(COLn, 1)
LYR_ELEMENTWISE_NODE(COLg, 1)
LYR_ELEMENTWISE_NODE(COExp, 1)
LYR_ELEMENTWISE_NODE(COSqr, 1)
LYR_ELEMENTWISE_NODE(COSqrt, 1)
LYR_ELEMENTWISE_NODE(COAtan, 1)
LYR_ELEMENTWISE_NODE(COGreater, 2)  // 1 if a > b, else 0 (NaN included)
LYR_ELEMENTWISE_NODE(COEqual, 3)    // 1 if |a - b| < level, else 0
LYR_ELEMENTWISE_NODE(COEqual3, 3)   // 1 if a - b > level, -1 if a - b < -level, else 0
#undef LYR_ELEMENTWISE_NODE

// a + b. When one operand is a product, the sum takes the product's operands and computes
// x * y + c in one pass (the product rounded first, as two passes would): the result is the
// same and the block is read once. The product node's own buffer is then not filled; no one
// else reads it, since trees share no nodes.
class COAdd final : public COElementwise {
public:
    explicit COAdd(const NodeContext& ctx) : COElementwise(ctx, 2) {}

protected:
    void Compute(double t, float* out) override;
    void OnOperandsSet() override;

private:
    COperation* m_product = nullptr;  // COMpy operand that is computed here, or null
    COperation* m_addend = nullptr;   // the other operand when m_product is set
};

// Smallest divisor magnitude of "/".
inline constexpr float kDivisorLimit = 0.11627197265625f;
// 2 pi as the sine's block reduction steps by it.
inline constexpr float kTwoPi = 6.283185306f;

// Sine with block reduction: the block is shifted by whole periods so that its mean lies
// within one period of 0, then the sine is taken sample by sample.
class COSin final : public COElementwise {
public:
    explicit COSin(const NodeContext& ctx) : COElementwise(ctx, 1) {}

    // Number of whole periods k that the reduction subtracts for a block of mean m: the k of
    // "while m > 2 pi: m -= 2 pi, k++; then while m < -2 pi: m += 2 pi, k--" in single
    // precision wherever that loop ends, found without stepping through it. Where the loop
    // would never end (|m| so large that subtracting 2 pi no longer changes it) the count
    // of whole periods in m, in double precision. Non-finite m gives 0.
    static double ReductionPeriods(float mean);

protected:
    void Compute(double t, float* out) override;
};

// Cosine with sample reduction: samples above 2 pi are reduced by whole periods.
class COCos final : public COElementwise {
public:
    explicit COCos(const NodeContext& ctx);

protected:
    void Compute(double t, float* out) override;

private:
    std::vector<float> m_work;
};

}  // namespace lyr::formula
