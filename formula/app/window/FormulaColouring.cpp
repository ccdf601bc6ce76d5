/*
 * Splits a formula text into coloured spans in one pass from left to right. ColourFormula picks a
 * token kind by the first character, finds the token's end and asks a helper or the dictionary for
 * its colour. Fault is the starting colour of each token, so whatever no branch recognises shows
 * as an error. A quoted file reference is also tested against the disk, so the same text can be
 * coloured differently when the file appears or goes.
 */
#include "formula/app/window/FormulaColouring.h"

#include <cstdio>
#include <string>

#include "formula/engine/Dictionary.h"
#include "formula/engine/Lexer.h"

namespace lyr::formula {
namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsLatinLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool IsOperator(char16_t c) { return std::u16string_view(u"+-*/!%^|").find(c) != std::u16string_view::npos; }

// Channel names are compared exactly, including case and blanks, unlike function names, which are
// looked up in lower case.
Rgb ReferenceColour(std::u16string_view name, bool closed, const CFormulaDictionary& dictionary) {
    if (!closed) {
        return kFaultColour;
    }
    Rgb colour = kFaultColour;
    for (int i = 0; i < dictionary.channelCount; ++i) {
        if (dictionary.channels[static_cast<std::size_t>(i)].name == name) {
            colour = kChannelColour;
            break;
        }
    }
    if (dictionary.FindConstant(name) != nullptr) {
        colour = kConstantColour;
    }
    return colour;
}

// Length of the "[" digit-or-"." "]" part at text[pos], or 0 when it is not there.
std::size_t BracketPartLength(std::u16string_view text, std::size_t pos) {
    // The length test comes first, so the three characters can be read within the text. "[5]"
    // gives 3; "[12]" gives 0 because its third character is not "]".
    if (pos + 3 <= text.size() && text[pos] == u'[' && (IsDigit(text[pos + 1]) || text[pos + 1] == u'.') &&
        text[pos + 2] == u']') {
        return 3;
    }
    return 0;
}

}  // namespace

bool IsReadableDtnReference(std::u16string_view quoted) {
    // The minimum of five characters also keeps the reads of quoted[1] and quoted[2] in range.
    if (quoted.size() < 5 || quoted.front() != u'"' || quoted.back() != u'"') {
        return false;
    }
    const bool drivePath = quoted[2] == u':';
    const bool absolutePath = quoted[1] == u'/';
    if (!drivePath && !absolutePath) {
        return false;
    }
    const std::u16string_view path = quoted.substr(1, quoted.size() - 2);
    if (path.find(u".dtn") == std::u16string_view::npos) {
        return false;
    }
    const std::string utf8 = ToUtf8(path);
    std::FILE* file = std::fopen(utf8.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return true;
}

std::vector<ColourSpan> ColourFormula(std::u16string_view whole, const CFormulaDictionary& dictionary) {
    // A token cut by the limit counts as unclosed, so a "<U1>" straddling it takes the fault
    // colour.
    const std::u16string_view text = whole.substr(0, std::min(whole.size(), kFormulaColourLimit));
    std::vector<ColourSpan> spans;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char16_t c = text[pos];
        // Each token takes at least one character, so the loop always moves on and the spans leave
        // no gaps.
        std::size_t end = pos + 1;
        Rgb colour = kFaultColour;
        if (c == u'(' || c == u')' || c == u',' || c == u' ') {
            colour = kPunctuationColour;
        } else if (c == u'<') {
            const std::size_t close = text.find(u'>', pos + 1);
            const bool closed = close != std::u16string_view::npos;
            end = closed ? close + 1 : text.size();
            // For "<U1>" at 0 the close is at 3, so the name is the 2 characters from 1 and the
            // span ends at 4. Without a close, the name and the span run to the end of the text.
            const std::u16string_view name = text.substr(pos + 1, (closed ? close : text.size()) - pos - 1);
            colour = ReferenceColour(name, closed, dictionary);
        } else if (c == u'"') {
            const std::size_t close = text.find(u'"', pos + 1);
            if (close == std::u16string_view::npos) {
                end = text.size();
            } else {
                end = close + 1;
                const std::size_t bracket = BracketPartLength(text, end);
                // The bracket part is tested first, so the disk is touched only for a complete
                // reference. On failure the bracket stays unread and is coloured as tokens of its
                // own.
                if (bracket != 0 && IsReadableDtnReference(text.substr(pos, end - pos))) {
                    end += bracket;
                    colour = kFileReferenceColour;
                }
            }
        } else if (IsDigit(c)) {
            // A comma directly after a digit belongs to the number, so in "max(1,2)" the "1,2" is
            // one span.
            while (end < text.size() && (IsDigit(text[end]) || text[end] == u',' || text[end] == u'.')) {
                ++end;
            }
            colour = kNumberColour;
        } else if (IsLatinLetter(c)) {
            while (end < text.size() && (IsLatinLetter(text[end]) || IsDigit(text[end]))) {
                ++end;
            }
            const std::u16string lower = ToLower(text.substr(pos, end - pos));
            colour = dictionary.FindFunction(lower) != nullptr ? kFunctionColour : kFaultColour;
        } else if (IsOperator(c)) {
            colour = kOperatorColour;
        }
        spans.push_back({pos, end, colour});
        pos = end;
    }
    return spans;
}

}  // namespace lyr::formula
