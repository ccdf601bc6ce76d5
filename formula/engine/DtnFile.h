#pragma once
// Reader of ".dtn" frequency-response files: Windows-1251 text whose header names the upper
// frequency after "до " and the step after " - ", each followed by the unit Гц (first byte
// C3), the header ending at ")"; then one line per step whose value stands after the first
// tab. The response is resampled to the n points of a block covering 0 .. fs / 2.
//
// Every input gives a defined result: a file that cannot be read, lacks the header markers,
// has a step of 0 or below (or not a finite number), or asks for more than kMaxDtnPoints
// points gives a flat response (all values 0). Lines missing at the end repeat the last value
// read (0 when none was). Only the first kMaxDtnBytes bytes of a file are read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/Result.h"

namespace lyr::formula {

inline constexpr std::size_t kMaxDtnPoints = 1'000'000;
inline constexpr std::size_t kMaxDtnBytes = 64u << 20;

struct DtnResponse {
    bool valid = false;         // false: the flat response of an unusable file
    double maxFrequency = 0.0;  // Hz, from the header
    double step = 0.0;          // Hz, from the header
    std::vector<float> points;  // P = ceil((fs / 2) / step) values
};

// The simple number reader: blanks skipped, optional "-", integer digits, then after "." or
// "," fractional digits weighted 0.1, 0.01, ..., in single precision; stops at any other
// character. Values beyond the float range saturate at +-FLT_MAX.
[[nodiscard]] float ParseDtnNumber(std::span<const std::uint8_t> text);

// The P response points of a file's bytes at sampling rate fs.
[[nodiscard]] DtnResponse ParseDtn(std::span<const std::uint8_t> bytes, double fs);

// P values to n: pairs averaged when n < P, linear interpolation when n > P.
[[nodiscard]] std::vector<float> ResampleResponse(std::span<const float> points, int n);

// The file's response in n points for the formula rate 10 n. A file that cannot be read or
// holds no usable response gives an Error naming the path and why; the caller then uses the
// flat response (n zeros) that the design gives such a file.
[[nodiscard]] Result<std::vector<float>> ReadDtnResponse(const std::string& path, int n);

}  // namespace lyr::formula
