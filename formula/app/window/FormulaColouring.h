#pragma once
// Token colours of the formula field: which colour each character of a formula text gets, by
// the kind of token it belongs to, checked against the edited slot's vocabulary.
//
// Tokens, left to right over the text as typed (blanks kept):
//   "(" ")" "," and the space                          kPunctuation
//   "<" name ">" naming a channel of the table          kChannel
//   "<" name ">" naming a constant (checked after the   kConstant
//       channels, so a name in both takes this colour)
//   any other reference, or one without its ">"         kFault
//   '"' path '"' '[' digit-or-'.' ']' whose path is a   kFileReference (quotes and bracket part)
//       drive path ("C:..." with ':' as the third character of the quoted text) or an absolute
//       path from "/", at least 5 characters with its quotes, contains ".dtn" and opens
//   such a quoted text failing any test                 kFault (the quoted text only)
//   a digit followed by digits, "," and "."             kNumber
//   a Latin letter followed by letters and digits:      kFunction when its lower-case form is a
//                                                       function of the dictionary, else kFault
//   + - * / ! % ^ |                                     kOperator
//   any other character                                 kFault

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lyr::formula {

class CFormulaDictionary;

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kPunctuationColour{155, 100, 0};
inline constexpr Rgb kChannelColour{0, 0, 255};
inline constexpr Rgb kConstantColour{100, 100, 200};
inline constexpr Rgb kFaultColour{255, 40, 40};
inline constexpr Rgb kFileReferenceColour{80, 80, 0};
inline constexpr Rgb kNumberColour{100, 0, 180};
inline constexpr Rgb kFunctionColour{0, 150, 50};
inline constexpr Rgb kOperatorColour{0, 120, 70};

// One run of equally coloured characters [begin, end).
struct ColourSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    Rgb colour;
    friend bool operator==(const ColourSpan&, const ColourSpan&) = default;
};

// The longest formula text that is coloured; the rest of a longer text keeps its colour.
inline constexpr std::size_t kFormulaColourLimit = 999;

// Spans covering text[0, min(size, 999)) without gaps, in order, one per token.
std::vector<ColourSpan> ColourFormula(std::u16string_view text, const CFormulaDictionary& dictionary);

// The file reference test on a quoted text (with its quotes): the path form, the length, the
// ".dtn" and whether the file opens for reading (it is closed again at once).
bool IsReadableDtnReference(std::u16string_view quoted);

}  // namespace lyr::formula
