#include "recsync/common/Cp1251.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace lyr::recsync {
namespace {

class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter() {
        if (Usable()) {
            iconv_close(m_cd);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // `unit` is the size of one input code unit; `skip` tells how many bytes of an input
    // that cannot be converted to drop before going on.
    template <typename Skip>
    std::string Run(const char* data, size_t size, Skip skip) {
        std::string out;
        if (!Usable()) {
            return out;
        }
        char buffer[256];
        char* in = const_cast<char*>(data);
        size_t inLeft = size;
        while (inLeft > 0) {
            char* dst = buffer;
            size_t dstLeft = sizeof buffer;
            const size_t r = iconv(m_cd, &in, &inLeft, &dst, &dstLeft);
            out.append(buffer, static_cast<size_t>(dst - buffer));
            if (r != static_cast<size_t>(-1)) {
                continue;
            }
            if (errno == E2BIG) {
                continue;
            }
            // EILSEQ or EINVAL (a sequence cut at the end): one replacement, then go on.
            const size_t n = std::min(inLeft, skip(in, inLeft));
            out += '?';
            in += n;
            inLeft -= n;
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        iconv(m_cd, nullptr, nullptr, &dst, &dstLeft);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        return out;
    }

public:
    bool Usable() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

private:
    iconv_t m_cd;
};

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
size_t Utf8SequenceLength(const char* p, size_t left) {
    const auto lead = static_cast<unsigned char>(*p);
    size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, left);
    for (size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) {
            return i;
        }
    }
    return n;
}

}  // namespace

// Without the code page's converter (no gconv modules) only ASCII passes.
template <typename Unit>
std::string AsciiOnly(std::basic_string_view<Unit> text) {
    std::string out;
    for (const Unit u : text) {
        out += static_cast<uint32_t>(u) < 0x80 ? static_cast<char>(u) : '?';
    }
    return out;
}

std::string Utf8ToCp1251(std::string_view utf8) {
    Converter c("CP1251", "UTF-8");
    if (!c.Usable()) {
        return AsciiOnly(utf8);
    }
    return c.Run(utf8.data(), utf8.size(), Utf8SequenceLength);
}

std::string Utf16ToCp1251(std::u16string_view utf16) {
    Converter c("CP1251", std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE");
    if (!c.Usable()) {
        return AsciiOnly(utf16);
    }
    // A character outside the code page is one unit, or two for a surrogate pair.
    auto skip = [](const char* p, size_t left) -> size_t {
        char16_t unit;
        std::memcpy(&unit, p, sizeof unit);
        return unit >= 0xD800 && unit < 0xDC00 && left >= 4 ? 4 : 2;
    };
    return c.Run(reinterpret_cast<const char*>(utf16.data()), utf16.size() * sizeof(char16_t), skip);
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
    Converter c("UTF-8", "CP1251");
    if (!c.Usable()) {
        return AsciiOnly(cp1251);
    }
    return c.Run(cp1251.data(), cp1251.size(), [](const char*, size_t) -> size_t { return 1; });
}

}  // namespace lyr::recsync
