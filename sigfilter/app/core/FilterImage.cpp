/*
 * Converts the fixed-layout configuration record to and from the values the program works with:
 * texts, one row's filter settings and the start values. Names are read and written through
 * ReadText and WriteText, so both keep the last character for the terminator. The functions hold
 * no state and take no lock; a caller sharing an image must guard it.
 */
#include "sigfilter/app/core/FilterImage.h"

#include <cstring>
#include <string>

namespace lyr::sigfilter::app {
namespace {

// Case folding of the letters a program file name may hold: Latin and Cyrillic.
char16_t Fold(char16_t c) {
    if (c >= u'A' && c <= u'Z') return char16_t(c + 32);
    if (c >= 0x0410 && c <= 0x042F) return char16_t(c + 32);
    // This block's small letters lie 80 above, not 32: 0x0401 becomes 0x0451.
    if (c >= 0x0400 && c <= 0x040F) return char16_t(c + 80);
    return c;
}

}  // namespace

std::u16string ReadText(std::span<const le16c> field) {
    std::u16string s;
    // Stopping one short bounds an unterminated field, so 100 filled characters give 99; adding to
    // i instead of subtracting from the size keeps an empty field from wrapping.
    for (std::size_t i = 0; i + 1 < field.size(); ++i) {
        const char16_t c = field[i].get();
        if (c == 0) break;
        s += c;
    }
    return s;
}

void WriteText(std::span<le16c> field, std::u16string_view text) {
    if (field.empty()) return;
    const std::size_t n = std::min(text.size(), field.size() - 1);
    // Zeroing the tail keeps remains of a longer old text out of the saved or sent image.
    for (std::size_t i = 0; i < field.size(); ++i) field[i] = i < n ? text[i] : char16_t(0);
}

FilterSettings Settings(const FilterImage& im, int i) {
    FilterSettings s;
    s.mode = im.mode[i];
    s.lowPassState = im.lowPassState[i];
    s.lowPassCutoff = im.lowPassCutoff[i];
    s.highPassState = im.highPassState[i];
    s.highPassCutoff = im.highPassCutoff[i];
    s.envelopeState = im.envelopeState[i];
    s.envelopeTime = im.envelopeTime[i];
    return s;
}

// Must cover the same seven fields as Settings, or a round trip loses one; name, input and id stay
// untouched.
void StoreSettings(FilterImage& im, int i, const FilterSettings& s) {
    im.mode[i] = s.mode;
    im.lowPassState[i] = s.lowPassState;
    im.lowPassCutoff[i] = s.lowPassCutoff;
    im.highPassState[i] = s.highPassState;
    im.highPassCutoff[i] = s.highPassCutoff;
    im.envelopeState[i] = s.envelopeState;
    im.envelopeTime[i] = s.envelopeTime;
}

void ResetImage(FilterImage& im) {
    std::memset(&im, 0, sizeof im);
    for (int i = 0; i < kFilters; ++i) {
        im.inputId[i] = -1;
        const std::string n = std::to_string(i + 1);
        SetName(im, i, u"Фильтр " + std::u16string(n.begin(), n.end()));
    }
}

bool IsImageOf(std::span<const std::byte> bytes, std::u16string_view program) {
    // The size must match before the copy below, which reads a whole record.
    if (bytes.size() != kImageBytes) return false;
    FilterImage im;
    std::memcpy(&im, bytes.data(), sizeof im);
    const std::u16string name = ReadText(im.programName);
    if (name.size() != program.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (Fold(name[i]) != Fold(program[i])) return false;
    return true;
}

}  // namespace lyr::sigfilter::app
