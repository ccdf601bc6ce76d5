#pragma once
// FIR filter nodes: windowed-sinc low-pass, high-pass, band-pass and band-stop filters whose
// length follows the processor tick rate, the windowed sine and cosine quadrature filters,
// the heterodyne, the running-sum integrator, the filter whose magnitude response comes from
// a ".dtn" file, and that file's leaf node. Every filter keeps its delay line from block to
// block for the life of its tree.
//
// Frequency arguments are read from their operand's block at time 0, first sample, in every
// block; a change redesigns the taps and keeps the delay line. fs = 10 n is the formula rate.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formula/engine/Operation.h"
#include "platform/dsp/FirFilter.h"

namespace lyr::formula {

// Largest tap count a designed filter gets, whatever the tick rate and cut-off ask for.
inline constexpr int kMaxDesignedTaps = 1'000'000;
// Largest length of the windowed sine and cosine filters (reached at formula rates below
// 100 Hz, where the length rule asks for more than 10^8 / fs taps).
inline constexpr int kMaxBsinTaps = 1'000'000;

// Tap count of the designed filters for block size n, the processor's tick rate and the
// lowest normalised frequency of the design: twice the sampling rate bounds the work per
// sample (0.03 and 0.3 of the ticks per second), 2 / fc keeps a low cut-off resolvable.
// Computed in double precision; the result lies in [20, kMaxDesignedTaps].
[[nodiscard]] int FirTapCount(int n, double tickRate, double lowestFrequency);

// Whether a postfix string uses a function whose length follows the tick rate (firl, firh,
// firbp, firbs, geterodin), so that the caller needs to measure it.
[[nodiscard]] bool UsesTickRate(std::u16string_view postfix);

// Length of firbsin / firbcos for normalised bandwidth b at sampling rate fs.
[[nodiscard]] int BsinTapCount(double b, double fs);

// Transition width of the Hann-windowed designs, in normalised frequency times the tap count:
// the response goes from pass to stop over about 3.1 / L (3.1 fs / L Hz).
inline constexpr double kHannTransition = 3.1;

// Common part of firl, firh, firbp, firbs: taps designed in double precision, filtered in
// single precision. The tap count follows the tick-rate rule; when the transition width it
// gives exceeds the cut-off or the band asked for, the filter cannot do what its arguments
// say, and the node reports that once through the math error log (it still runs).
class CODesignedFir : public COperation {
public:
    int TapCount() const { return static_cast<int>(m_tapsF.size()); }
    const std::vector<double>& Taps() const { return m_tapsD; }
    // The next block designs anew and starts from a zero delay line.
    void Restart() override;

protected:
    explicit CODesignedFir(const NodeContext& ctx);
    void Compute(double t, float* out) override;
    // The normalised, clamped and ordered frequencies for this block (f2 unused by the
    // single-frequency filters).
    virtual void ReadFrequencies(float& f1, float& f2) = 0;
    virtual std::vector<double> Design(float f1, float f2, int taps) = 0;
    // The function's name, and the normalised width its taps must resolve: the cut-off of
    // firl and firh, the band of firbp and firbs.
    virtual const char* Name() const = 0;
    virtual float Resolved(float f1, float f2) const = 0;
    float Parameter(std::size_t operand);

private:
    // Reports once per node when the taps are too few for the band asked (see kHannTransition).
    void CheckResolution(float f1, float f2, int taps);

    bool m_first = true;
    bool m_warned = false;
    float m_f1 = 0, m_f2 = 0;  // the frequencies the taps were designed for
    std::vector<double> m_tapsD;
    std::vector<float> m_tapsF;
    lyr::dsp::FirStateF m_state;
};

class COFirl final : public CODesignedFir {
public:
    explicit COFirl(const NodeContext& ctx) : CODesignedFir(ctx) {}

protected:
    void ReadFrequencies(float& f1, float& f2) override;
    std::vector<double> Design(float f1, float f2, int taps) override;
    const char* Name() const override { return "firl"; }
    float Resolved(float f1, float) const override { return f1; }
};

// Always an odd tap count, so that half the sampling rate passes.
class COFirh final : public CODesignedFir {
public:
    explicit COFirh(const NodeContext& ctx) : CODesignedFir(ctx) {}

protected:
    void ReadFrequencies(float& f1, float& f2) override;
    std::vector<double> Design(float f1, float f2, int taps) override;
    const char* Name() const override { return "firh"; }
    float Resolved(float f1, float) const override { return f1; }
};

class COFirbp final : public CODesignedFir {
public:
    explicit COFirbp(const NodeContext& ctx) : CODesignedFir(ctx) {}

protected:
    void ReadFrequencies(float& f1, float& f2) override;
    std::vector<double> Design(float f1, float f2, int taps) override;
    const char* Name() const override { return "firbp"; }
    float Resolved(float f1, float f2) const override { return f2 - f1; }
};

// Always an odd tap count, so that half the sampling rate passes.
class COFirbs final : public CODesignedFir {
public:
    explicit COFirbs(const NodeContext& ctx) : CODesignedFir(ctx) {}

protected:
    void ReadFrequencies(float& f1, float& f2) override;
    std::vector<double> Design(float f1, float f2, int taps) override;
    const char* Name() const override { return "firbs"; }
    float Resolved(float f1, float f2) const override { return f2 - f1; }
};

// firbsin / firbcos: Hamming-windowed sine or cosine taps, in double precision throughout.
class COFirbTrig : public COperation {
public:
    int TapCount() const { return static_cast<int>(m_taps.size()); }
    const std::vector<double>& Taps() const { return m_taps; }
    void Restart() override;

protected:
    COFirbTrig(const NodeContext& ctx, bool cosine);
    void Compute(double t, float* out) override;

private:
    bool m_cosine;
    bool m_first = true;
    double m_f = 0, m_b = 0;
    std::vector<double> m_taps;
    std::vector<double> m_in, m_out;
    lyr::dsp::FirStateD m_state;
};

class COFirbsin final : public COFirbTrig {
public:
    explicit COFirbsin(const NodeContext& ctx) : COFirbTrig(ctx, false) {}
};

class COFirbcos final : public COFirbTrig {
public:
    explicit COFirbcos(const NodeContext& ctx) : COFirbTrig(ctx, true) {}
};

// geterodin(x, F1, F2): x times a sine of |F2 - F1|, low-pass filtered at twice the lower one.
class COGeterodin final : public COperation {
public:
    explicit COGeterodin(const NodeContext& ctx);
    int TapCount() const { return static_cast<int>(m_tapsF.size()); }
    void Restart() override;

protected:
    void Compute(double t, float* out) override;

private:
    bool m_first = true;
    float m_fa = 0, m_fb = 0;
    std::vector<double> m_tapsD;
    std::vector<float> m_tapsF;
    lyr::dsp::FirStateF m_state;
    std::unique_ptr<COperation> m_oscillator;  // COSinGen over a CODig of (fb - fa) fs Hz
};

// firinteg(x): running sum in double precision, never reset while the tree lives.
class COFirInteg final : public COperation {
public:
    explicit COFirInteg(const NodeContext& ctx) : COperation(ctx) {}
    void Restart() override;

protected:
    void Compute(double t, float* out) override;

private:
    double m_sum = 0.0;
};

// firafch(x, file): 2 n taps from the file's magnitude response; refused above n = 5000.
class COFirafch final : public COperation {
public:
    static constexpr int kMaxBlockSize = 5000;
    explicit COFirafch(const NodeContext& ctx);  // throws std::invalid_argument above kMaxBlockSize
    const std::vector<float>& Taps() const { return m_taps; }
    void Restart() override;

protected:
    void Compute(double t, float* out) override;

private:
    bool m_first = true;
    std::vector<float> m_taps;
    lyr::dsp::FirStateF m_state;
};

// The file argument: the ".dtn" response resampled to n points, read once at construction.
class COFile final : public COperation {
public:
    COFile(const NodeContext& ctx, std::string path, int digit);
    const std::string& Path() const { return m_path; }

protected:
    void Compute(double, float*) override {}

private:
    std::string m_path;
};

}  // namespace lyr::formula
