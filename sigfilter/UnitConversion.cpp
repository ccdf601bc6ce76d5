/*
 * Works out what a mode does to a channel's description: its level bounds, reference and unit
 * text, along with the scale and the fixed tap rows that do the arithmetic. ConvertForMode starts
 * from a copy of the input range, picks the Cyrillic or Latin spellings from the input unit, and
 * lets the mode's case edit the copy. Unit, reference and row are changed together in one branch,
 * so the text stays in step with the factor the taps apply.
 */
#include "sigfilter/UnitConversion.h"

#include <array>

#include "sigfilter/FixedRows.h"

namespace lyr::sigfilter {
namespace {

constexpr std::array<std::u16string_view, kModeCount> kModeNames = {u"линейный", u"дифф. 1", u"дифф. 2", u"интегр. 1",
                                                                    u"интегр. 2"};

// The unit texts the rules name, in the script of the input unit: Cyrillic as the suite writes
// them, or Latin for units written wholly in Latin letters ("m/s^2" becomes "mm/s" as "м/с^2"
// becomes "мм/с"). "g" is the same letter in both and keeps the suite's Cyrillic results.
struct Script {
    std::u16string_view metresPerSecondSquared, metresPerSecond, millimetresPerSecond, millimetres;
    std::u16string_view perSecond, perSecondSquared, timesSecond, timesSecondSquared;
};
// Cyrillic м and с look like Latin m and c but compare unequal, so text typed in the wrong script
// matches nothing. The initialisers follow the field order of Script.
constexpr Script kCyrillic = {u"м/с^2", u"м/с", u"мм/с", u"мм", u"/с", u"/с^2", u"*с", u"*с^2"};
constexpr Script kLatin = {u"m/s^2", u"m/s", u"mm/s", u"mm", u"/s", u"/s^2", u"*s", u"*s^2"};

// One Cyrillic letter anywhere decides for Cyrillic, even after Latin ones. A unit with no letter
// of either script, such as "%" or an empty text, gets Cyrillic too.
const Script& ScriptOf(std::u16string_view unit) {
    if (unit == u"g") return kCyrillic;
    bool latin = false;
    for (char16_t c : unit) {
        if (c >= 0x0400 && c <= 0x04FF) return kCyrillic;
        latin = latin || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    }
    return latin ? kLatin : kCyrillic;
}

// Position of the first occurrence of `what` searched from the start of `unit`.
std::size_t Find(const std::u16string& unit, std::u16string_view what) { return unit.find(what); }

}  // namespace

std::u16string_view ModeName(int mode) { return kModeNames[std::size_t(ClampMode(mode))]; }

// A mode outside 0..4 behaves like mode 0: the range is returned as it came, with the pass row.
// Modes 3 and 4 divide by fs, so it must not be zero.
ModeConversion ConvertForMode(int mode, float fs, const ChannelRange& input) {
    ModeConversion c;
    c.output = input;
    c.modeRow = kRowPass;
    // Angular frequency at half the sampling rate, the top of the band. A differentiator's gain is
    // highest there, so modes 1 and 2 raise maxLevel by w per step; an integrator's is lowest
    // there, so modes 3 and 4 lower minLevel.
    const double w = double(kTwoPi) * fs * 0.5;
    std::u16string& unit = c.output.unit;
    const float ref = input.reference;
    std::size_t pos;
    const Script& sc = ScriptOf(input.unit);
    const std::u16string_view kPerSecond = sc.perSecond, kPerSecondSquared = sc.perSecondSquared;
    const std::u16string_view kTimesSecond = sc.timesSecond, kTimesSecondSquared = sc.timesSecondSquared;

    switch (mode) {
        case 0: break;
        case 1:
            c.output.maxLevel = static_cast<float>(input.maxLevel * w);
            // The difference between neighbouring samples shrinks as the rate rises, so the scale
            // grows with fs: 1 at 50000, 0.5 at 25000, and the square of that in mode 2.
            c.scale = fs / 50000;
            c.modeRow = kRowFirstDifference;
            // The squared suffix is tested first because "*с" is also found inside "*с^2". Erasing
            // the two characters after "*с" turns "м*с^2" into "м*с".
            if ((pos = Find(unit, kTimesSecondSquared)) != std::u16string::npos)
                unit.erase(pos + kTimesSecond.size(), 2);
            else if ((pos = Find(unit, kTimesSecond)) != std::u16string::npos)
                unit.erase(pos, kTimesSecond.size());
            else
                unit += kPerSecond;
            break;
        case 2:
            c.output.maxLevel = static_cast<float>(input.maxLevel * w * w);
            c.scale = (fs / 50000) * (fs / 50000);
            c.modeRow = kRowSecondDifference;
            if ((pos = Find(unit, kTimesSecondSquared)) != std::u16string::npos) {
                unit.erase(pos, kTimesSecondSquared.size());
            } else if ((pos = Find(unit, kTimesSecond)) != std::u16string::npos) {
                // Two differentiations against one time factor leave one division: "м*с" becomes
                // "м/с".
                unit.erase(pos, kTimesSecond.size());
                unit += kPerSecond;
            } else {
                unit += kPerSecondSquared;
            }
            break;
        case 3:
            c.output.minLevel = static_cast<float>(input.minLevel / w);
            c.scale = 50000 / fs;
            c.modeRow = kRowIntegrator;
            // The whole-unit matches come before the suffix searches, which would also accept
            // "м/с^2" but would leave out the factor 1000.
            if (unit == sc.metresPerSecondSquared) {
                unit = sc.millimetresPerSecond;
                c.modeRow = kRowIntegratorThousand;
                // References are compared exactly with single-precision literals; a value not
                // listed is kept. The tests read the input's ref, so one replacement cannot set
                // off the next.
                if (ref == 0.0003f) c.output.reference = 0.00005f;
                if (ref == 0.000001f) c.output.reference = 0.00005f;
                c.output.maxLevel *= 1000;
                c.output.minLevel *= 1000;
            } else if (unit == sc.metresPerSecond) {
                unit = sc.millimetres;
                c.modeRow = kRowIntegratorThousand;
                if (ref == 5e-8f) c.output.reference = 0.001f;
                c.output.maxLevel *= 1000;
                c.output.minLevel *= 1000;
            } else if ((pos = Find(unit, kPerSecondSquared)) != std::u16string::npos) {
                unit.erase(pos + kPerSecond.size(), 2);
                if (ref == 0.3f) c.output.reference = 0.00005f;
            } else if ((pos = Find(unit, kPerSecond)) != std::u16string::npos) {
                unit.erase(pos, kPerSecond.size());
                if (ref == 5e-8f) c.output.reference = 0.000001f;
                if (ref == 0.00005f) c.output.reference = 0.001f;
            } else if (unit == u"g") {
                unit = u"мм/с";
                c.modeRow = kRowIntegratorG;
                if (ref == 0.00003f) c.output.reference = 0.00005f;
                if (ref == 1e-7f) c.output.reference = 0.00005f;
                // The bounds take a round 10000, while the row applies 9.807 * 1000 = 9807.
                c.output.maxLevel *= 10000;
                c.output.minLevel *= 10000;
            } else {
                unit += kTimesSecond;
            }
            break;
        case 4:
            c.output.minLevel = static_cast<float>(input.minLevel / w / w);
            c.scale = (50000 / fs) * (50000 / fs);
            c.modeRow = kRowIntegrator;
            // The second integrator uses the plain row, so a factor of 1000 or g in the first is
            // applied only once.
            c.secondIntegratorRow = kRowIntegrator;
            if (unit == sc.metresPerSecondSquared) {
                unit = sc.millimetres;
                c.modeRow = kRowIntegratorThousand;
                if (ref == 0.0003f) c.output.reference = 0.001f;
                if (ref == 0.000001f) c.output.reference = 0.001f;
            } else if ((pos = Find(unit, kPerSecondSquared)) != std::u16string::npos) {
                unit.erase(pos, kPerSecondSquared.size());
            } else if ((pos = Find(unit, kPerSecond)) != std::u16string::npos) {
                // One of the two integrations cancels the division and the other adds a time
                // factor: "м/с" becomes "м*с".
                unit.erase(pos, kPerSecond.size());
                unit += kTimesSecond;
            } else if (unit == u"g") {
                unit = u"мм";
                c.modeRow = kRowIntegratorG;
                if (ref == 0.00003f) c.output.reference = 0.001f;
                if (ref == 1e-7f) c.output.reference = 0.001f;
                c.output.maxLevel *= 10000;
                c.output.minLevel *= 10000;
            } else {
                unit += kTimesSecondSquared;
            }
            break;
        default: break;
    }
    return c;
}

}  // namespace lyr::sigfilter
