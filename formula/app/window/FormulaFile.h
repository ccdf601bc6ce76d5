#pragma once
// Formula files (".lfa"): a formula text with the channels it was written against, so that its
// channel references can be re-pointed to the channels of the server it is loaded on.
//
// Layout: UTF-16LE code units, no byte-order mark, every line ended by U+000A:
//   line 1        the number N of entries in decimal; an empty line when N is 0
//   N line pairs  the channel's id in decimal (an empty line for id 0), then its name
//   last          the formula text, without a line end
//
// Reading is forgiving and bounded: an odd last byte is dropped, a lone surrogate reads as
// U+FFFD, a leading byte-order mark and a carriage return before a line end are skipped, every
// line is cut to its field width (99 code units, the formula 999) with the rest of the line
// skipped, at most 400 entries are kept (the pairs beyond are skipped, so the formula line is
// still found after them), and a file that ends early gives empty texts for what it lacks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Result.h"

namespace lyr::formula {

inline constexpr std::size_t kLfaEntryLimit = 400;
inline constexpr std::size_t kLfaLineLimit = 99;
inline constexpr std::size_t kLfaFormulaLimit = 999;

struct LfaEntry {
    int32_t id = 0;
    std::u16string name;
    friend bool operator==(const LfaEntry&, const LfaEntry&) = default;
};

struct LfaContent {
    std::vector<LfaEntry> entries;
    std::u16string formula;
};

// The file's bytes. Names and the formula are cut to their widths; a line break inside a name
// would end the name's line early, so it is written as a space.
std::string EncodeLfa(const LfaContent& content);
LfaContent DecodeLfa(std::string_view bytes);

// `path` is UTF-8. Writing replaces the file.
Status WriteLfaFile(const std::string& path, const LfaContent& content);
Result<LfaContent> ReadLfaFile(const std::string& path);

// One channel of the server the formula is loaded on, in server order.
struct ServerChannel {
    int32_t id = 0;
    std::u16string name;
};

// Copies `formula`, replacing every "<name>" whose name is (exactly) that of a file entry by the
// name of the server channel whose id is nearest to that entry's id (the first of equally near
// channels wins). A reference without its ">" runs to the end of the text and gets one.
std::u16string RepointReferences(std::u16string_view formula, const std::vector<LfaEntry>& fileEntries,
                                 const std::vector<ServerChannel>& serverChannels);

}  // namespace lyr::formula
