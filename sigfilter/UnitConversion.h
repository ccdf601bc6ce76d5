#pragma once
// Mode conversion of a filtered channel: the mode stage's tap row, the scale factor and the
// output channel's unit, range and reference that follow from the input channel's. Shared by
// the chain's setup and by the table, which shows the output unit and reference of each row.
// Units are UTF-16 texts.

#include <string>
#include <string_view>

namespace lyr::sigfilter {

inline constexpr int kModeCount = 5;

// Mode names as the table shows them, index = mode (0..4).
[[nodiscard]] std::u16string_view ModeName(int mode);

// Clamps a stored mode into 0..4.
[[nodiscard]] constexpr int ClampMode(int mode) {
    return mode < 0 ? 0 : (mode > kModeCount - 1 ? kModeCount - 1 : mode);
}

struct ChannelRange {
    std::u16string unit;
    float maxLevel = 0.0f;
    float minLevel = 0.0f;
    float reference = 0.0f;
};

struct ModeConversion {
    ChannelRange output;
    float scale = 1.0f;
    int modeRow = 0;               // fixed coefficient row of the mode stage
    int secondIntegratorRow = -1;  // row of the second integrator, -1 when the mode has none
};

// `mode` must already be clamped into 0..4; fs is the input's sampling rate in Hz.
[[nodiscard]] ModeConversion ConvertForMode(int mode, float fs, const ChannelRange& input);

}  // namespace lyr::sigfilter
