#pragma once
// Windows-1251 at the edges: the table files and sensor records hold single-byte
// Windows-1251 text, the server's texts are UTF-16 and the sources' literals UTF-8.
// Conversions go through iconv; a character the target cannot hold (or an invalid input
// sequence) becomes '?', so a conversion never fails and never grows without bound.

#include <string>
#include <string_view>

namespace lyr::recsync {

std::string Utf8ToCp1251(std::string_view utf8);
std::string Utf16ToCp1251(std::u16string_view utf16);
// Byte 0x98, which Windows-1251 leaves undefined, becomes '?'.
std::string Cp1251ToUtf8(std::string_view cp1251);

}  // namespace lyr::recsync
