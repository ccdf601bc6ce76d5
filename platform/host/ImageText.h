#pragma once
// Texts inside fixed-layout configuration images: UTF-16LE code units, zero-terminated within
// their field, the rest of the field zero. An image comes from another program, so a reader
// never trusts the terminator: it measures the text within the field width (a field without a
// zero gives all its units) and never reads past the field or the image.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lyr::host {

// The text of the field of `units` code units at byte `offset`; empty when the field does not
// lie wholly inside `image`.
std::u16string ReadFieldText(std::span<const uint8_t> image, std::size_t offset, std::size_t units);

// Stores `text` cut to units - 1 code units, then zeros up to the end of the field. False (and
// nothing written) when the field does not lie wholly inside `image` or `units` is 0.
bool WriteFieldText(std::span<uint8_t> image, std::size_t offset, std::size_t units, std::u16string_view text);

}  // namespace lyr::host
