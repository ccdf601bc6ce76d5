#pragma once
// The formula language's reference as `lyrcalc functions` prints it and docs/formulas.md holds
// it: every function, operator and constant with its arguments, their units, what it does and
// what it does at the edges. fs below is the formula's own rate (10 n samples per second).

#include <string>
#include <string_view>
#include <vector>

namespace lyr::lyrcalc {

struct ReferenceEntry {
    const char* kind;       // "function", "operator" or "constant"
    const char* name;       // as written: "firl", "+", "<pi>"
    const char* signature;  // "firl(x, F)", "a + b", "<pi>"
    const char* text;       // arguments with units, what it computes, its edge rules
};

// Every entry: the 58 functions in the dictionary's order, then the 8 operators and the 11 constants.
const std::vector<ReferenceEntry>& Reference();

// The entry whose name is `name` (functions case-insensitive, "<name>" or "name" for a
// constant); null when there is none.
const ReferenceEntry* FindReference(std::string_view name);

// One entry as text for a terminal: the signature, then the text wrapped at 100 columns.
std::string FormatEntry(const ReferenceEntry& entry);

// The reference section of docs/formulas.md: a Markdown table per kind.
std::string ReferenceMarkdown();

}  // namespace lyr::lyrcalc
