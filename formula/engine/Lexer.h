#pragma once
// Tokens of a blank-free formula text. The lexer only finds where each token begins and ends
// and whether it is well formed; what a token means (which channel, which function, whether a
// file exists) is decided by the conversion in Postfix.cpp.

#include <cstddef>
#include <string>
#include <string_view>

namespace lyr::formula {

enum class TokenKind {
    End,           // no characters left
    Number,        // digits with at most one '.', every '.' followed by a digit
    Reference,     // "<" ... ">" inclusive
    FileArgument,  // '"' path '"' '[' digit ']'
    FunctionName,  // the name up to, not including, the next '('; text[end] is that '('
    Operator,      // + - * / % ^ ! |
    LeftParen,
    RightParen,
    Comma,
    Invalid,  // a malformed token or a character that starts none; `reason` says which
};

struct Token {
    TokenKind kind = TokenKind::End;
    std::size_t begin = 0;         // index of the first character
    std::size_t end = 0;           // one past the last character; for Invalid, where scanning stopped
    const char* reason = nullptr;  // Invalid only: short English text

    // FileArgument only: the path lies in [begin + 1, pathEnd), the digit at end - 2.
    std::size_t pathEnd = 0;
};

// The token that starts at `pos` (pos <= text.size()). Never reads outside `text`.
Token NextToken(std::u16string_view text, std::size_t pos);

// True for the characters that begin a function name: ASCII letters and everything from U+00C0 up.
bool StartsFunctionName(char16_t c);

// Lower case for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters; every other
// character is returned unchanged.
char16_t ToLowerChar(char16_t c);
std::u16string ToLower(std::u16string_view text);

// Text conversions for file paths and the error hook's texts. Ill-formed input (a lone
// surrogate, an invalid UTF-8 sequence) becomes U+FFFD; neither ever fails.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace lyr::formula
