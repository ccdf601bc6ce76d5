/*
 * Fills one of three patterns to get the report text, then finds the highlighted runs by searching
 * the finished text, so run positions hold for that text only. The outcome's colour serves both
 * the name field and the formula's run. Results are returned by value and no state is kept between
 * calls.
 */
#include "formula/app/window/SyntaxReport.h"

namespace lyr::formula {
namespace {

void AddFirstOccurrence(std::vector<ReportRun>& runs, std::u16string_view text, std::u16string_view what, Rgb colour) {
    // The empty check matters because a search for an empty text succeeds at 0 and would add a
    // zero-length run.
    const std::size_t at = text.find(what);
    if (!what.empty() && at != std::u16string_view::npos) {
        runs.push_back({at, at + what.size(), colour, true});
    }
}

}  // namespace

std::u16string FormatTwo(std::u16string_view pattern, std::u16string_view first, std::u16string_view second) {
    std::u16string out;
    out.reserve(pattern.size() + first.size() + second.size());
    int used = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (used < 2 && pattern[i] == u'%' && i + 1 < pattern.size() && pattern[i + 1] == u's') {
            // Inserted text is not scanned again, so a "%s" inside `first` stays as it is and does
            // not use up `second`.
            out += used == 0 ? first : second;
            ++used;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

SyntaxReport MakeSyntaxReport(std::u16string_view formula, bool accepted, std::u16string_view mathLog, bool highlight) {
    SyntaxReport report;
    const std::u16string_view pattern =
        !accepted ? kReportFaulty : (mathLog.empty() ? kReportAccepted : kReportAcceptedWithLog);
    report.text = FormatTwo(pattern, formula, mathLog);
    report.nameColour = accepted ? kAcceptedColour : kFaultyColour;
    if (highlight && !formula.empty()) {
        AddFirstOccurrence(report.runs, report.text, formula, report.nameColour);
        AddFirstOccurrence(report.runs, report.text, kMathErrorTitle, kFaultyColour);
        AddFirstOccurrence(report.runs, report.text, kInnerFunctionTitle, Rgb{0, 0, 0});
        AddFirstOccurrence(report.runs, report.text, kErrorCodeTitle, Rgb{0, 0, 0});
    }
    return report;
}

}  // namespace lyr::formula
