#pragma once
// The syntax report of the edited slot: the text of the report box, the colour of the name
// field and the highlighted runs of the report, from the outcome of the slot's last check and
// the process-wide math error log.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "formula/app/window/FormulaColouring.h"

namespace lyr::formula {

inline constexpr Rgb kAcceptedColour{70, 170, 70};
inline constexpr Rgb kFaultyColour{255, 100, 100};

// Strings of the report and of its highlighting.
inline constexpr std::u16string_view kReportAcceptedWithLog =
    u"Синтаксис формулы проверен: %s\n----------------------------------------- Найденные во всех формулах "
    u"ошибки ---------------------------------------%s";
inline constexpr std::u16string_view kReportAccepted = u"Синтаксис формулы проверен: %s%s";
inline constexpr std::u16string_view kReportFaulty = u"Ошибка ввода выражения либо формула печатается: %s%s";
inline constexpr std::u16string_view kMathErrorTitle = u"Ошибка при математической обработке";
inline constexpr std::u16string_view kInnerFunctionTitle = u"Внутренняя функция выражения";
inline constexpr std::u16string_view kErrorCodeTitle = u"Код ошибки";

struct ReportRun {
    std::size_t begin = 0;  // character positions of the report text; a line break counts as one
    std::size_t end = 0;
    Rgb colour;
    bool bold = true;
    friend bool operator==(const ReportRun&, const ReportRun&) = default;
};

struct SyntaxReport {
    std::u16string text;
    Rgb nameColour;
    std::vector<ReportRun> runs;  // empty unless highlighting was asked for and the formula is not empty
};

// `formula` is the formula field's text, `mathLog` the math error log. `highlight` is set in the
// editor view: the first occurrence of the formula in bold in the outcome's colour, the first
// math error title in bold light red, the first inner function and error code titles in bold
// black.
SyntaxReport MakeSyntaxReport(std::u16string_view formula, bool accepted, std::u16string_view mathLog, bool highlight);

// `pattern` with its two "%s" replaced by `first` and `second` in turn.
std::u16string FormatTwo(std::u16string_view pattern, std::u16string_view first, std::u16string_view second);

}  // namespace lyr::formula
