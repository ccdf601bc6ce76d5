/*
 * Splits a formula text into tokens and supplies the case folding and UTF conversions. NextToken
 * looks at one character to choose a reader, and that reader returns index ranges into the text,
 * or an Invalid token with a reason. Nothing is kept between calls, so the caller moves through
 * the text by passing the end of one token as the start of the next.
 */
#include "formula/engine/Lexer.h"

#include "platform/text/TextUtf.h"

namespace lyr::formula {
namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

Token Make(TokenKind kind, std::size_t begin, std::size_t end) {
    Token t;
    t.kind = kind;
    t.begin = begin;
    t.end = end;
    return t;
}

Token Bad(std::size_t begin, std::size_t end, const char* reason) {
    Token t = Make(TokenKind::Invalid, begin, end);
    t.reason = reason;
    return t;
}

Token ReadNumber(std::u16string_view text, std::size_t pos) {
    std::size_t end = pos;
    std::size_t dots = 0;
    std::size_t dotAt = 0;
    while (end < text.size() && (IsDigit(text[end]) || text[end] == u'.')) {
        if (text[end] == u'.') {
            if (++dots == 2) return Bad(pos, end, "number with a second '.'");
            dotAt = end;
        }
        ++end;
    }
    // A leading point is accepted and a trailing one is not: ".5" is a number, while "3." has
    // dotAt 1 and end 2 and gives an Invalid token that stops at 1.
    if (dots == 1 && (dotAt + 1 >= end || !IsDigit(text[dotAt + 1])))
        return Bad(pos, dotAt, "'.' not followed by a digit");
    return Make(TokenKind::Number, pos, end);
}

Token ReadReference(std::u16string_view text, std::size_t pos) {
    std::size_t close = text.find(u'>', pos + 1);
    if (close == std::u16string_view::npos) return Bad(pos, text.size(), "'<' without a closing '>'");
    return Make(TokenKind::Reference, pos, close + 1);
}

Token ReadFileArgument(std::u16string_view text, std::size_t pos) {
    std::size_t close = text.find(u'"', pos + 1);
    if (close == std::u16string_view::npos) return Bad(pos, text.size(), "file argument without a closing quote");
    // The length test must come first, because it keeps the three index reads after it inside the
    // text. For a quoted one-letter path followed by [1], close is 2, the token ends at 6 and the
    // digit sits at 4, which is end - 2.
    if (close + 3 >= text.size() || text[close + 1] != u'[' || !IsDigit(text[close + 2]) || text[close + 3] != u']')
        return Bad(pos, close + 1, "file argument not followed by [digit]");
    Token t = Make(TokenKind::FileArgument, pos, close + 4);
    t.pathEnd = close;
    return t;
}

// Takes everything up to the next parenthesis without checking the characters between, so "a+b("
// gives the name "a+b".
Token ReadFunctionName(std::u16string_view text, std::size_t pos) {
    std::size_t open = text.find(u'(', pos);
    if (open == std::u16string_view::npos) return Bad(pos, text.size(), "name without '(' (not a function call)");
    return Make(TokenKind::FunctionName, pos, open);
}

}  // namespace

bool StartsFunctionName(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c >= 0x00C0; }

Token NextToken(std::u16string_view text, std::size_t pos) {
    if (pos >= text.size()) return Make(TokenKind::End, text.size(), text.size());
    const char16_t c = text[pos];
    if (IsDigit(c) || c == u'.') return ReadNumber(text, pos);
    if (c == u'<') return ReadReference(text, pos);
    if (c == u'"') return ReadFileArgument(text, pos);
    if (StartsFunctionName(c)) return ReadFunctionName(text, pos);
    switch (c) {
        case u'(': return Make(TokenKind::LeftParen, pos, pos + 1);
        case u')': return Make(TokenKind::RightParen, pos, pos + 1);
        case u',': return Make(TokenKind::Comma, pos, pos + 1);
        case u'+':
        case u'-':
        case u'*':
        case u'/':
        case u'%':
        case u'^':
        case u'!':
        case u'|': return Make(TokenKind::Operator, pos, pos + 1);
        // This token is empty: its end equals its begin. A caller that went on from end would meet
        // the same character again, so it has to stop at Invalid.
        default: return Bad(pos, pos, "unexpected character");
    }
}

char16_t ToLowerChar(char16_t c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
    // Latin-1 Supplement
    if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return static_cast<char16_t>(c + 0x20);
    // Latin Extended-A: upper and lower case alternate in pairs
    if (c >= 0x0100 && c <= 0x017F) {
        // These two capitals have their small letters outside the pair pattern, so they must be
        // handled before the parity tests.
        if (c == 0x0130) return u'i';
        if (c == 0x0178) return 0x00FF;
        // Capitals are even in these ranges and odd in the next ones, since U+0138 and U+0149 have
        // no partner and shift the pairing. U+0139 therefore becomes U+013A.
        if ((c <= 0x0137 || (c >= 0x014A && c <= 0x0177)) && c % 2 == 0) return static_cast<char16_t>(c + 1);
        if (((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E)) && c % 2 == 1)
            return static_cast<char16_t>(c + 1);
        return c;
    }
    // Greek
    if (c >= 0x0391 && c <= 0x03A9 && c != 0x03A2) return static_cast<char16_t>(c + 0x20);
    if (c == 0x0386) return 0x03AC;
    if (c >= 0x0388 && c <= 0x038A) return static_cast<char16_t>(c + 0x25);
    if (c == 0x038C) return 0x03CC;
    if (c == 0x038E || c == 0x038F) return static_cast<char16_t>(c + 0x3F);
    // Cyrillic
    if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);
    if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);
    if (((c >= 0x0460 && c <= 0x0481) || (c >= 0x048A && c <= 0x04BF) || (c >= 0x04D0 && c <= 0x052F)) && c % 2 == 0)
        return static_cast<char16_t>(c + 1);
    if (c == 0x04C0) return 0x04CF;
    if (c >= 0x04C1 && c <= 0x04CE && c % 2 == 1) return static_cast<char16_t>(c + 1);
    return c;
}

// One code unit replaces one code unit, so the length and all indices stay those of the input.
// Surrogates pass through unchanged.
std::u16string ToLower(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = ToLowerChar(c);
    return out;
}

std::string ToUtf8(std::u16string_view text) { return lyr::Utf16ToUtf8(text); }

std::u16string FromUtf8(std::string_view text) { return lyr::Utf8ToUtf16Lossy(text); }

}  // namespace lyr::formula
