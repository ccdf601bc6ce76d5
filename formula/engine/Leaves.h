#pragma once
// Leaf nodes without operands: the empty formula, numbers, server time and the named
// constants. Their blocks depend on nothing but t, so numbers and constants fill their
// buffer once when built; nothing else ever writes it.

#include <string_view>

#include "formula/engine/Operation.h"

namespace lyr::formula {

// The root of a formula that yields nothing: a block of zeros.
class COVoid : public COperation {
public:
    explicit COVoid(const NodeContext& ctx);

protected:
    void Compute(double, float*) override {}
};

// A number of the formula text.
class CODig : public COperation {
public:
    CODig(const NodeContext& ctx, float value);
    float Value() const { return m_value; }

    // The number token's value: the integer digits up to "." (or ","), then each following
    // digit times 0.1, 0.01, ...; weight and sum kept in single precision. Other characters
    // are ignored; the tree builder checks the token beforehand.
    static float ParseDecimal(std::u16string_view token);

protected:
    void Compute(double, float*) override {}

private:
    float m_value;
};

// Server time of every sample: sample k of the block at t is t + k * (0.1 / n).
class COTime : public COperation {
public:
    using COperation::COperation;

protected:
    void Compute(double t, float* out) override;
};

// A named constant that fills its block with a fixed value.
class COConstant : public COperation {
public:
    COConstant(const NodeContext& ctx, float value);
    float Value() const { return m_value; }

protected:
    void Compute(double, float*) override {}

private:
    float m_value;
};

// The physical constants are given without their power of ten.
#define LYR_CONSTANT_NODE(Name, value)                                     \
    class Name final : public COConstant {                                 \
    public:                                                                \
        static constexpr float kValue = value;                             \
        explicit Name(const NodeContext& ctx) : COConstant(ctx, kValue) {} \
    };
LYR_CONSTANT_NODE(COG, 6.6725984f)
LYR_CONSTANT_NODE(COE, 1.6021774f)
LYR_CONSTANT_NODE(COK, 1.380625f)
LYR_CONSTANT_NODE(COPi, 3.1415927f)
LYR_CONSTANT_NODE(COCExp, 2.7182817f)
LYR_CONSTANT_NODE(COMe, 9.109389f)
LYR_CONSTANT_NODE(COMp, 1.672623f)
LYR_CONSTANT_NODE(COC, 2.9979246f)
LYR_CONSTANT_NODE(COR, 8.31451f)
#undef LYR_CONSTANT_NODE

}  // namespace lyr::formula
