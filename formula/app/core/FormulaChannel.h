#pragma once
// The settings of one formula slot and the decimal text value of its level texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace lyr::formula::app {

inline constexpr int kSlotCount = 50;

// Owned and written by the main thread only; workers never read it.
struct CFormulaChannel {
    std::u16string name;
    std::u16string formula;  // as typed
    std::u16string units;
    std::u16string maxLevel;    // decimal text
    std::u16string reference;   // decimal text
    bool stopRequest = false;   // the slot has left the set of channels in use
    bool changed = false;       // re-check the formula at the slot's next cycle
    bool resync = false;        // server channels changed: rebuild the table and re-sync the worker
    int32_t outputRate = 0;     // Hz
    bool error = false;         // the formula text is faulty
    int32_t outputChannel = 0;  // server channel of the slot's output; 0 until resolved
};

// The program's rule for the max level and reference texts: an optional leading "-"; the
// characters before the first "," or "." form the integer part (each adds its code minus "0" to
// ten times the value so far); each character after it adds (code - "0") times 0.1, 0.01, ...;
// the sign applies last. No character is refused, so a text that is not a number gives some
// number rather than an error, as the program has always done.
double DecimalTextValue(std::u16string_view text);

}  // namespace lyr::formula::app
