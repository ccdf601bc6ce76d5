#pragma once
// UTF-8 <-> UTF-16 conversion for the texts that cross the server and suite interfaces
// (files and command lines are UTF-8, the controls' texts are UTF-16).

#include <optional>
#include <string>
#include <string_view>

namespace lyr {

// nullopt when `text` is not well-formed UTF-8 (overlong forms, surrogates and values beyond
// U+10FFFF are refused).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);
// Like Utf8ToUtf16, but every ill-formed byte becomes U+FFFD.
std::u16string Utf8ToUtf16Lossy(std::string_view text);
// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace lyr
