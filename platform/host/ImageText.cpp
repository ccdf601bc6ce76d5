/*
 * Reads and writes zero-terminated UTF-16LE text in fixed fields of a byte image, with one shared
 * bounds check made before a byte is touched.
 */
#include "platform/host/ImageText.h"

namespace lyr::host {

namespace {
// Testing the offset first keeps the subtraction from wrapping, and dividing the room avoids
// overflow in units * 2: with 10 bytes and offset 4, 3 units fit and 4 do not.
bool FieldInside(std::size_t imageSize, std::size_t offset, std::size_t units) {
    return offset <= imageSize && units <= (imageSize - offset) / 2;
}
}  // namespace

std::u16string ReadFieldText(std::span<const uint8_t> image, std::size_t offset, std::size_t units) {
    std::u16string text;
    if (!FieldInside(image.size(), offset, units)) return text;
    for (std::size_t i = 0; i < units; ++i) {
        const auto unit =
            static_cast<char16_t>(image[offset + 2 * i] | static_cast<unsigned>(image[offset + 2 * i + 1]) << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

bool WriteFieldText(std::span<uint8_t> image, std::size_t offset, std::size_t units, std::u16string_view text) {
    if (units == 0 || !FieldInside(image.size(), offset, units)) return false;
    // One unit stays free for the terminator: a 4-unit field stores ABCDE as ABC and a zero.
    const std::size_t n = std::min(text.size(), units - 1);
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t unit = i < n ? text[i] : u'\0';
        image[offset + 2 * i] = static_cast<uint8_t>(unit & 0xFF);
        image[offset + 2 * i + 1] = static_cast<uint8_t>(unit >> 8);
    }
    return true;
}

}  // namespace lyr::host
