#pragma once
// Radio-pulse generators: periodic bursts of a carrier, silent between bursts. Arguments are
// read once, at the first block's time; the burst train is locked to server time, so sample
// k of the period always falls at the same server time, whenever the formula starts.
//
// Threads: like every node, built, evaluated and destroyed on its formula's own thread.

#include <array>
#include <cstdint>

#include "formula/engine/Operation.h"

namespace lyr::formula {

class CORadioPulse : public COperation {
public:
    enum class Shape { kToneR, kToneG, kLFM, kLogFm, kPhM };

    // Chip signs of the Barker codes (1 marks an inverted chip), by length 2, 3, 4, 5, 7, 11, 13.
    // Any other chip count becomes 4.
    static int ChipCount(float requested);
    static const std::uint8_t* BarkerCode(int chips);

protected:
    CORadioPulse(const NodeContext& ctx, Shape shape) : COperation(ctx), m_shape(shape) {}
    void Compute(double t, float* out) override;

private:
    void SetUp(double t);

    Shape m_shape;
    bool m_first = true;
    // Burst length in samples. Whole for the tone and sweep shapes; for the phase-coded burst
    // (periods per chip x chips) / fn, not necessarily whole. 0 when the arguments give no
    // finite burst: the output is then 0.
    double m_burst = 0.0;
    std::int64_t m_period = 0;     // samples, >= the burst; 0 means no train (output 0)
    std::int64_t m_position = 0;   // invariant: 0 <= m_position < m_period when m_period > 0
    float m_fn = 0.0f;             // carrier / fs
    float m_fd = 0.0f;             // sweep width / fs
    float m_phase = 0.0f;          // carrier phase, radians
    double m_envelopeScale = 1.0;  // burst^1.75 of the Gaussian envelope
    int m_chips = 4;
    const std::uint8_t* m_code = nullptr;
};

// radiotoner(burst, period, carrier): the carrier's sine during each burst.
class CORadioToneR : public CORadioPulse {
public:
    explicit CORadioToneR(const NodeContext& ctx) : CORadioPulse(ctx, Shape::kToneR) {}
};
// radiotoneg(burst, period, carrier): the sine times exp(-((c - D/2)^2 / D^1.75)).
class CORadioToneG : public CORadioPulse {
public:
    explicit CORadioToneG(const NodeContext& ctx) : CORadioPulse(ctx, Shape::kToneG) {}
};
// radiolfm(burst, period, carrier, sweep): linear sweep from the carrier to carrier + sweep.
class CORadioLFM : public CORadioPulse {
public:
    explicit CORadioLFM(const NodeContext& ctx) : CORadioPulse(ctx, Shape::kLFM) {}
};
// radiologfm(burst, period, carrier, sweep): logarithmic sweep.
class CORadioLogFm : public CORadioPulse {
public:
    explicit CORadioLogFm(const NodeContext& ctx) : CORadioPulse(ctx, Shape::kLogFm) {}
};
// radiophm(carrier, period, periods per chip, chips): Barker-coded phase inversion.
class CORadioPhM : public CORadioPulse {
public:
    explicit CORadioPhM(const NodeContext& ctx) : CORadioPulse(ctx, Shape::kPhM) {}
};

}  // namespace lyr::formula
