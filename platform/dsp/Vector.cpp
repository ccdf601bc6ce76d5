#include "platform/dsp/Vector.h"

namespace lyr::dsp {

void Sqrt(std::span<float> v) {
    bool bad = false;
    for (float& x : v) {
        bad |= x < 0.0f;
        x = std::sqrt(x);
    }
    if (bad) ReportMathError(kStsDomain, "Sqrt", "  negative argument of the square root");
}

void Ln(std::span<const float> in, std::span<float> out) {
    bool bad = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        bad |= !(in[i] > 0.0f);
        out[i] = std::log(in[i]);
    }
    if (bad) ReportMathError(kStsDomain, "Ln", "  argument of the logarithm not above 0");
}

void Lg(std::span<const float> in, std::span<float> out) {
    bool bad = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        bad |= !(in[i] > 0.0f);
        out[i] = std::log10(in[i]);
    }
    if (bad) ReportMathError(kStsDomain, "Lg", "  argument of the logarithm not above 0");
}

void Exp(std::span<const float> in, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::exp(in[i]);
}

void Atan(std::span<const float> in, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::atan(in[i]);
}

}  // namespace lyr::dsp
