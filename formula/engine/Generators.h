#pragma once
// Signal generators: tones, noise, pulse trains, staircases, piecewise-linear waves and
// modulated tones. Their operands are parameters: only the first sample of each is used.
// fs = 10 n is the formula's sampling rate; a normalised frequency is a frequency over fs.
//
// Threads: like every node, built, evaluated and destroyed on its formula's own thread.

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "formula/engine/Operation.h"

namespace lyr::dsp {
template <class T>
class FirState;
using FirStateD = FirState<double>;
}  // namespace lyr::dsp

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

// trigen(F): triangle between 0 and 1 of F Hz; F read every block at the block time. The start
// phase is 2 pi F with F taken as radians (no server time), reduced into one period.
class COTriGen : public COperation {
public:
    explicit COTriGen(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double t, float* out) override;

private:
    bool m_first = true;
    float m_F = 0.0f;
    float m_f = 0.0f;
    float m_phase = 0.0f;
};

// <whitenoise>: sum of 12 uniform draws in [0, 1) minus 6: mean 0, variance 1, within +-6.
class COWhiteNoise : public COperation {
public:
    explicit COWhiteNoise(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double t, float* out) override;
};

// Normalised band edges of the noise generators: F / fs with every edge at or above 0.5 moved
// to 0.4999, every edge not above 0 (or not a number) to 0.00001, ordered so lo <= hi.
struct NormalisedBand {
    float lo = 0.0f;
    float hi = 0.0f;
};
NormalisedBand NormaliseBand(float F1, float F2, int n);
// The frequencies of amgen and fmgen: as NormaliseBand, except that only a frequency equal to
// 0 (or not a number) becomes 0.00001; a negative one keeps its value (the sine then runs
// backwards).
NormalisedBand NormaliseModulation(float F1, float F2, int n);

// noiseb(F1, F2): white noise as <whitenoise> makes it, in double precision, through a
// 2000-tap windowed-sinc band-pass (Hann window, gain not normalised) whose delay line runs
// on across blocks; the taps are designed again when the band edges change.
class CONoiseB : public COperation {
public:
    static constexpr int kTaps = 2000;
    explicit CONoiseB(const NodeContext& ctx);
    ~CONoiseB() override;

protected:
    void Compute(double t, float* out) override;

private:
    bool m_first = true;
    NormalisedBand m_designed;  // the band the taps were made for
    std::unique_ptr<lyr::dsp::FirStateD> m_fir;
    std::vector<double> m_noise;
    std::vector<double> m_filtered;
};

// noised(F1, F2) and noisep(F1, F2): noise built in the frequency domain over 32768 bins.
// Each bin inside the band gets a random phase and bin 32768 - i its conjugate, so the inverse
// transform is a real signal whose power lies between the band edges: flat for noised,
// falling as 1/f for noisep (amplitude 1/sqrt(f)). The block is then scaled by
// 1 / (0.2 s + 0.8), s being its standard deviation.
class CONoiseSpectral : public COperation {
public:
    static constexpr int kBins = 32768;

protected:
    CONoiseSpectral(const NodeContext& ctx, bool pink);
    void Compute(double t, float* out) override;
    // Position in the transformed period where the block starts; advances by n where shared.
    virtual std::uint64_t StartPosition() = 0;

private:
    bool m_pink;
    std::vector<std::complex<float>> m_spectrum;  // kBins / 2 + 1 bins
    std::vector<float> m_signal;                  // kBins samples of one transformed period
};

class CONoiseD : public CONoiseSpectral {
public:
    explicit CONoiseD(const NodeContext& ctx) : CONoiseSpectral(ctx, false) {}

protected:
    // Shared by every noised node of the process; each block takes its n positions with one
    // atomic step, so concurrent formulas never read the same start.
    std::uint64_t StartPosition() override;
};

class CONoiseP : public CONoiseSpectral {
public:
    explicit CONoiseP(const NodeContext& ctx) : CONoiseSpectral(ctx, true) {}

protected:
    std::uint64_t StartPosition() override { return 0; }
};

// One period of a periodic waveform as a list of segments, read sample by sample from a
// position in [0, Length()). Each segment is `count` samples of from + (to - from) j / count
// (constant when from == to). Kept as segments rather than samples, so a long period costs no
// memory; a period of 0 samples yields 0.
class PeriodicWave {
public:
    struct Segment {
        std::int64_t count;
        float from;
        float to;
    };
    void Clear();
    void Add(std::int64_t count, float from, float to);  // count <= 0 adds nothing
    std::int64_t Length() const { return m_length; }
    void Seek(std::int64_t position);  // position reduced into [0, Length())
    void Read(float* out, int n);      // next n samples, wrapping at the end

private:
    std::vector<Segment> m_segments;
    std::int64_t m_length = 0;
    std::size_t m_segment = 0;  // invariant: m_segment < size and m_offset < its count, or no segments
    std::int64_t m_offset = 0;
};

// pulsegen(V1, V2, TD, TR, TF, TW, PER), parameters read at the first block's time: V1 for the
// delay TD, then periods of a rise TR to V2, TW at V2, a fall TF to V1 and the rest of PER at
// V1. The period's read position follows the server time of the first block.
class COPulseGen : public COperation {
public:
    explicit COPulseGen(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double t, float* out) override;

private:
    bool m_first = true;
    float m_v1 = 0.0f;
    std::int64_t m_delayBlocks = 0;  // blocks of V1 before the first period: TD in tenths, rounded up
    std::int64_t m_delayDone = 0;
    PeriodicWave m_wave;
};

// stepgen(T1, V1, T2, V2, ...) and pwlgen(T1, V1, ...): a periodic staircase or piecewise-linear
// wave over up to 20 pairs, read from the number of samples since server time 0. The pairs are
// read at time 0 on the first block.
class COStepGen : public COperation {
public:
    static constexpr int kMaxOperands = 40;
    explicit COStepGen(const NodeContext& ctx, bool ramps = false) : COperation(ctx), m_ramps(ramps) {}

protected:
    void Compute(double t, float* out) override;
    void OnOperandsSet() override;  // refuses an odd count, none, or more than kMaxOperands

private:
    bool m_ramps;
    bool m_first = true;
    PeriodicWave m_wave;
};

class COPWL : public COStepGen {
public:
    explicit COPWL(const NodeContext& ctx) : COStepGen(ctx, true) {}
};

// amgen(F1, F2, level, depth): sin(carrier) * (sin(modulation) * depth * level + level); the
// higher of F1 and F2 is the carrier. Parameters read at time 0 every block.
class COAmpMod : public COperation {
public:
    explicit COAmpMod(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double t, float* out) override;

private:
    float m_carrierPhase = 0.0f;
    float m_modPhase = 0.0f;
};

// fmgen(F1, F2, depth): sine whose carrier phase step swings by sin(modulation) * fc * depth;
// the higher frequency is the carrier; the first block is the unmodulated carrier.
class COFreqMod : public COperation {
public:
    explicit COFreqMod(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double t, float* out) override;

private:
    bool m_first = true;
    float m_deviation = 0.0f;  // normalised, fc * depth from the second block on
    float m_carrierPhase = 0.0f;
    float m_modPhase = 0.0f;
};

// Time helpers shared by the generators that lock to server time.

// Samples since server time 0 at the formula's rate 10 n, as a whole number. Block times on
// the 0.1 s grid are sums of binary fractions, so 10 n t can fall a hair below the integer it
// stands for; values within 1e-3 of an integer are taken as that integer.
std::int64_t SamplesSinceZero(double t, int n);
// A duration or count in samples: integer part of x with the same tolerance; not finite or
// below 0 gives 0, and the result never exceeds limit.
std::int64_t WholeSamples(double x, std::int64_t limit);
// 2 pi times the fractional part of `cycles`, in double before it becomes float.
float PhaseOfCycles(double cycles);
// A running phase brought back into [0, 2 pi]; a non-finite phase becomes 0.
float ReducePhase(float phase);

}  // namespace lyr::formula
