#pragma once
// The filter program's configuration image: the first 24,208 bytes of its filter table, written
// as is to "filtr%02d.cfg" and exchanged with a host program. Byte-exact little-endian record;
// every field's offset is checked below.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/wdf/Endian.h"
#include "sigfilter/FilterChain.h"

namespace lyr::sigfilter::app {

inline constexpr int kFilters = kMaxFilters;
inline constexpr std::size_t kImageBytes = 24208;
// Texts are UTF-16, zero-terminated: the program name in 300 characters, each filter name in 100.
inline constexpr std::size_t kProgramNameChars = 300;
inline constexpr std::size_t kNameChars = 100;
inline constexpr std::size_t kMaxNameLength = kNameChars - 1;  // the last one is the terminator

using le16c = wdf::Le<char16_t>;
using lei32 = wdf::Le<std::int32_t>;
using lef32 = wdf::Le<float>;

struct FilterImage {
    le16c programName[kProgramNameChars];
    le16c names[kFilters][kNameChars];
    lei32 exchangeTag;
    lei32 count;
    lei32 input[kFilters];
    lei32 inputId[kFilters];
    lei32 mode[kFilters];
    lei32 lowPassState[kFilters];
    lef32 lowPassCutoff[kFilters];
    lei32 highPassState[kFilters];
    lef32 highPassCutoff[kFilters];
    lei32 envelopeState[kFilters];
    lef32 envelopeTime[kFilters];
};

static_assert(sizeof(FilterImage) == kImageBytes);
static_assert(alignof(FilterImage) == 1);
static_assert(offsetof(FilterImage, programName) == 0);
static_assert(offsetof(FilterImage, names) == 600);
static_assert(offsetof(FilterImage, exchangeTag) == 20600);
static_assert(offsetof(FilterImage, count) == 20604);
static_assert(offsetof(FilterImage, input) == 20608);
static_assert(offsetof(FilterImage, inputId) == 21008);
static_assert(offsetof(FilterImage, mode) == 21408);
static_assert(offsetof(FilterImage, lowPassState) == 21808);
static_assert(offsetof(FilterImage, lowPassCutoff) == 22208);
static_assert(offsetof(FilterImage, highPassState) == 22608);
static_assert(offsetof(FilterImage, highPassCutoff) == 23008);
static_assert(offsetof(FilterImage, envelopeState) == 23408);
static_assert(offsetof(FilterImage, envelopeTime) == 23808);

// The text of a zero-terminated field, at most its length less one.
[[nodiscard]] std::u16string ReadText(std::span<const le16c> field);
// Writes `text` cut to the field's length less one, always terminated, the rest zeroed.
void WriteText(std::span<le16c> field, std::u16string_view text);

[[nodiscard]] inline std::u16string Name(const FilterImage& im, int i) { return ReadText(im.names[i]); }
inline void SetName(FilterImage& im, int i, std::u16string_view text) { WriteText(im.names[i], text); }

// Row i's settings as the chain takes them, and back.
[[nodiscard]] FilterSettings Settings(const FilterImage& im, int i);
void StoreSettings(FilterImage& im, int i, const FilterSettings& s);

// The start values: ids -1, names "Фильтр %d" (1-based), everything else 0.
void ResetImage(FilterImage& im);

// Whether `bytes` is an image of the program named `program` (exact size, name equal ignoring
// case).
[[nodiscard]] bool IsImageOf(std::span<const std::byte> bytes, std::u16string_view program);

}  // namespace lyr::sigfilter::app
