/*
 * Converts a formula and its channel list to UTF-16LE text and back, and rewrites the channel
 * references in a formula for another set of channels. Loading passes the whole file's bytes
 * through DecodeLfa, which decodes them and then takes the lines in file order through one
 * LineReader; saving builds the same line order in memory before it writes. Both directions cut
 * with CutTo. RepointReferences works on plain text and lists, so a caller can hand it decoded
 * entries. No function keeps state between calls.
 */
#include "formula/app/window/FormulaFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace lyr::formula {
namespace {

constexpr char16_t kLineEnd = u'\n';
constexpr char16_t kReplacement = u'\uFFFD';

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

std::u16string DecodeUtf16Le(std::string_view bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Where char is signed, a byte such as 0xE9 would widen to a negative number and set all
        // the high bits, hence the step through uint8_t.
        units.push_back(
            static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    }
    // Units D83D 0041 become FFFD 0041, while D83D DE00 is a pair and stays; the extra step over
    // its low half keeps that from being taken for a lone one.
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (IsHighSurrogate(units[i]) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
            ++i;
        } else if (IsHighSurrogate(units[i]) || IsLowSurrogate(units[i])) {
            units[i] = kReplacement;
        }
    }
    return units;
}

void AppendUtf16Le(std::string& out, std::u16string_view text) {
    for (const char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
}

// A cut must not leave half of a surrogate pair behind.
std::u16string_view CutTo(std::u16string_view text, std::size_t width) {
    if (text.size() <= width) {
        return text;
    }
    std::size_t n = width;
    // With width 99 and a high surrogate at index 98, its low half would fall beyond the cut, so
    // 98 units are kept.
    if (n > 0 && IsHighSurrogate(text[n - 1])) {
        --n;
    }
    return text.substr(0, n);
}

// Holds only a view and returns views into it, so the text must outlive the reader and every line
// taken from it.
class LineReader {
public:
    explicit LineReader(std::u16string_view text) : m_text(text) {}

    bool AtEnd() const { return m_pos >= m_text.size(); }

    // The next line without its end (and without a carriage return before it), cut to `width`;
    // the rest of a longer line is skipped. Empty at the end of the text.
    std::u16string_view Next(std::size_t width) {
        if (AtEnd()) {
            return {};
        }
        const std::size_t end = m_text.find(kLineEnd, m_pos);
        std::u16string_view line =
            m_text.substr(m_pos, (end == std::u16string_view::npos ? m_text.size() : end) - m_pos);
        // The position moves past the whole line before the cut, so the next call starts at the
        // following line however much was dropped here.
        m_pos = end == std::u16string_view::npos ? m_text.size() : end + 1;
        if (!line.empty() && line.back() == u'\r') {
            line.remove_suffix(1);
        }
        return CutTo(line, width);
    }

private:
    std::u16string_view m_text;
    std::size_t m_pos = 0;
};

// Leading decimal digits, with an optional sign; saturates instead of overflowing.
int64_t LeadingNumber(std::u16string_view line) {
    std::size_t i = 0;
    bool negative = false;
    if (i < line.size() && (line[i] == u'-' || line[i] == u'+')) {
        negative = line[i] == u'-';
        ++i;
    }
    int64_t value = 0;
    // Capping after every digit keeps value * 10 + 9 far inside 64 bits, and the result fits the
    // int32_t id. A line without digits gives 0, which is how an empty id line reads back.
    constexpr int64_t kCap = std::numeric_limits<int32_t>::max();
    for (; i < line.size() && line[i] >= u'0' && line[i] <= u'9'; ++i) {
        value = std::min(value * 10 + (line[i] - u'0'), kCap);
    }
    return negative ? -value : value;
}

std::u16string Decimal(int64_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// One entry with id 0 and name "A" plus formula "<A>" gives "1\n\nA\n<A>", 16 bytes.
std::string EncodeLfa(const LfaContent& content) {
    std::u16string text;
    if (!content.entries.empty()) {
        text += Decimal(static_cast<int64_t>(content.entries.size()));
    }
    text += kLineEnd;
    for (const LfaEntry& entry : content.entries) {
        if (entry.id != 0) {
            text += Decimal(entry.id);
        }
        text += kLineEnd;
        std::u16string name(CutTo(entry.name, kLfaLineLimit));
        for (char16_t& c : name) {
            if (c == kLineEnd || c == u'\r') {
                c = u' ';
            }
        }
        text += name;
        text += kLineEnd;
    }
    text += CutTo(content.formula, kLfaFormulaLimit);
    std::string bytes;
    AppendUtf16Le(bytes, text);
    return bytes;
}

LfaContent DecodeLfa(std::string_view bytes) {
    std::u16string text = DecodeUtf16Le(bytes);
    std::u16string_view view(text);
    if (!view.empty() && view.front() == u'\uFEFF') {
        view.remove_prefix(1);
    }
    LineReader reader(view);
    LfaContent content;
    const int64_t count = std::max<int64_t>(LeadingNumber(reader.Next(kLfaLineLimit)), 0);
    // The limit bounds the allocation whatever count the file claims. Sizing before the loop
    // leaves pairs the file lacks as id 0 with an empty name.
    content.entries.resize(static_cast<std::size_t>(std::min<int64_t>(count, kLfaEntryLimit)));
    // The end check stops a huge count in a short file from looping on. With a count of 402, the
    // last two pairs are read but not stored.
    for (int64_t i = 0; i < count && !reader.AtEnd(); ++i) {
        const auto id = static_cast<int32_t>(LeadingNumber(reader.Next(kLfaLineLimit)));
        const std::u16string_view name = reader.Next(kLfaLineLimit);
        if (static_cast<std::size_t>(i) < content.entries.size()) {
            content.entries[static_cast<std::size_t>(i)] = {id, std::u16string(name)};
        }
    }
    content.formula = reader.Next(kLfaFormulaLimit);
    return content;
}

Status WriteLfaFile(const std::string& path, const LfaContent& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        return Error(ErrorCode::Io, "cannot open \"" + path + "\" for writing: " + std::strerror(errno));
    }
    const std::string bytes = EncodeLfa(content);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes buffered bytes, so a write failure may show only now; the stream is tested
    // after it.
    file.close();
    if (!file) {
        return Error(ErrorCode::Io, "cannot write \"" + path + "\"");
    }
    return {};
}

Result<LfaContent> ReadLfaFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Error(ErrorCode::NotFound, "cannot open \"" + path + "\" for reading: " + std::strerror(errno));
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return Error(ErrorCode::Io, "cannot read \"" + path + "\"");
    }
    return DecodeLfa(bytes);
}

// For entry "A" with id 10 and server channels 7 "X" and 13 "Y", both at distance 3, "<A>+1"
// becomes "<X>+1". Inserted names go to a separate string and are not scanned again.
std::u16string RepointReferences(std::u16string_view formula, const std::vector<LfaEntry>& fileEntries,
                                 const std::vector<ServerChannel>& serverChannels) {
    std::u16string out;
    out.reserve(formula.size());
    std::size_t pos = 0;
    while (pos < formula.size()) {
        if (formula[pos] != u'<') {
            out += formula[pos++];
            continue;
        }
        const std::size_t close = formula.find(u'>', pos + 1);
        const std::size_t nameEnd = close == std::u16string_view::npos ? formula.size() : close;
        std::u16string_view name = formula.substr(pos + 1, nameEnd - pos - 1);
        pos = close == std::u16string_view::npos ? formula.size() : close + 1;

        for (const LfaEntry& entry : fileEntries) {
            if (entry.name != name) {
                continue;
            }
            const ServerChannel* nearest = nullptr;
            int64_t best = 0;
            for (const ServerChannel& channel : serverChannels) {
                // Widened before subtracting, since two 32-bit ids can lie further apart than 32
                // bits hold.
                const int64_t distance = std::llabs(static_cast<int64_t>(channel.id) - entry.id);
                if (nearest == nullptr || distance < best) {
                    nearest = &channel;
                    best = distance;
                }
            }
            if (nearest != nullptr) {
                name = nearest->name;
            }
            // The first entry with this name decides, even if a later one has the same name. With
            // no server channels the reference keeps its name.
            break;
        }
        out += u'<';
        out += name;
        out += u'>';
    }
    return out;
}

}  // namespace lyr::formula
