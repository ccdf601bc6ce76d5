/*
 * Converts the formula program's settings between three forms: the fixed-size image in memory, its
 * little-endian bytes and a profile file. Texts pass through SlotTexts one slot at a time, and
 * FieldText and SetFieldText keep each one within its field. The channel count is carried as
 * found, so callers must clamp it before using it as a number of slots. A received message should
 * pass IsAcceptedImage before FromBytes, which checks the size but not the program name.
 */
#include "formula/app/core/FormulaConfig.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "formula/app/core/Strings.h"
#include "platform/base/Endian.h"
#include "platform/profile/Profile.h"
#include "platform/text/TextUtf.h"

namespace lyr::formula::app {

namespace {

// The spelling is part of the file format. If it changed, LoadConfigFile would find no count in
// existing files and replace their settings with the defaults.
constexpr std::u16string_view kCountKey = u"Channel_qualtity";

// Slot keys in the order they are saved and loaded.
constexpr std::u16string_view kSlotKeys[] = {u"_Conv_line", u"_Base_line", u"_ChanName_line", u"_Formula_line",
                                             u"_Thresh_line"};

// Keys count slots from 0, so the first slot's units are stored under "0_Conv_line", although its
// default name ends in 1.
std::u16string SlotKey(int slot, std::u16string_view suffix) {
    const std::string n = std::to_string(slot);
    return std::u16string(n.begin(), n.end()) + std::u16string(suffix);
}

std::u16string Number(long long v) {
    const std::string n = std::to_string(v);
    return std::u16string(n.begin(), n.end());
}

// The five texts in the order of kSlotKeys.
std::array<std::u16string*, 5> InKeyOrder(SlotTexts& t) {
    // Must match kSlotKeys entry by entry: Conv holds the units, Base the reference and Thresh the
    // max level. The pointers refer into `t` and are valid as long as it lives.
    return {&t.units, &t.reference, &t.name, &t.formula, &t.maxLevel};
}

// A decimal floating-point number at the start of `text` truncated to an integer, as the
// C library's conversion reads it (0 when none); far out-of-range values stay out of range
// without overflowing.
int TruncatedCount(std::u16string_view text) {
    std::string ascii;
    // A non-ASCII character becomes '?', which ends the number for strtod. "12x" gives 12 and
    // "2.9" is later cut to 2.
    for (char16_t c : text) ascii.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    const double v = std::strtod(ascii.c_str(), nullptr);
    if (!std::isfinite(v)) return 0;
    // Limited before the cast, because converting a double that does not fit into an int is
    // undefined behaviour.
    if (v > 1e6) return 1000000;
    if (v < -1e6) return -1000000;
    return static_cast<int>(v);
}

void PutLe16(std::byte* p, uint16_t v) { StoreLe<uint16_t>(p, v); }
uint16_t GetLe16(const std::byte* p) { return LoadLe<uint16_t>(p); }
void PutLe32(std::byte* p, int32_t v) { StoreLe<int32_t>(p, v); }
int32_t GetLe32(const std::byte* p) { return LoadLe<int32_t>(p); }

// Every text field of the image with its byte offset and width in units.
template <class Image, class Fn>
void ForEachTextField(Image& image, Fn fn) {
    // ToBytes and FromBytes both walk the fields through this function, so the two directions
    // cannot disagree on an offset. Image may be const or not, which decides whether `fn` can
    // write.
    fn(offsetof(CFormulaConfig, program), image.program, kProgramNameUnits);
    for (int s = 0; s < kSlotCount; ++s) {
        // The factor 2 turns UTF-16 units into bytes: the units of slot 3 start at 608 + 3 * 100 *
        // 2 = 1208.
        fn(offsetof(CFormulaConfig, units) + s * kShortTextUnits * 2, image.units[s], kShortTextUnits);
        fn(offsetof(CFormulaConfig, reference) + s * kShortTextUnits * 2, image.reference[s], kShortTextUnits);
        fn(offsetof(CFormulaConfig, maxLevel) + s * kShortTextUnits * 2, image.maxLevel[s], kShortTextUnits);
        fn(offsetof(CFormulaConfig, name) + s * kShortTextUnits * 2, image.name[s], kShortTextUnits);
        fn(offsetof(CFormulaConfig, formula) + s * kFormulaUnits * 2, image.formula[s], kFormulaUnits);
    }
}

}  // namespace

std::u16string FieldText(const char16_t* field, std::size_t width) {
    if (width == 0) return {};
    // Stops one unit before the end, so a 100-unit field without a zero gives 99 characters.
    std::size_t n = 0;
    while (n + 1 < width && field[n] != 0) ++n;
    return std::u16string(field, n);
}

void SetFieldText(char16_t* field, std::size_t width, std::u16string_view text) {
    if (width == 0) return;
    const std::size_t n = std::min(text.size(), width - 1);
    // Clearing the whole field first keeps the tail of a longer old text out of the saved bytes.
    // `text` must therefore not point into the same field.
    std::memset(field, 0, width * sizeof(char16_t));
    std::memcpy(field, text.data(), n * sizeof(char16_t));
}

// The slot is not checked here or in SetTexts; it must lie in 0 to kSlotCount - 1.
SlotTexts TextsOf(const CFormulaConfig& image, int slot) {
    SlotTexts t;
    t.units = FieldText(image.units[slot], kShortTextUnits);
    t.reference = FieldText(image.reference[slot], kShortTextUnits);
    t.maxLevel = FieldText(image.maxLevel[slot], kShortTextUnits);
    t.name = FieldText(image.name[slot], kShortTextUnits);
    t.formula = FieldText(image.formula[slot], kFormulaUnits);
    return t;
}

void SetTexts(CFormulaConfig& image, int slot, const SlotTexts& texts) {
    SetFieldText(image.units[slot], kShortTextUnits, texts.units);
    SetFieldText(image.reference[slot], kShortTextUnits, texts.reference);
    SetFieldText(image.maxLevel[slot], kShortTextUnits, texts.maxLevel);
    SetFieldText(image.name[slot], kShortTextUnits, texts.name);
    SetFieldText(image.formula[slot], kFormulaUnits, texts.formula);
}

void SetDefaults(CFormulaConfig& image) {
    // Also resets the host's value to 0, which none of the lines below sets.
    std::memset(&image, 0, sizeof image);
    SetFieldText(image.program, kProgramNameUnits, kProgramFileName);
    image.channelCount = 1;
    for (int i = 0; i < kSlotCount; ++i) {
        SlotTexts t;
        t.units = std::u16string(kStrUnits);
        t.reference = u"0.001";
        t.name = std::u16string(kStrChannel) + Number(i + 1);
        t.formula = u"0";
        t.maxLevel = u"1000";
        SetTexts(image, i, t);
    }
}

std::unique_ptr<CFormulaConfig> DefaultConfig() {
    auto image = std::make_unique<CFormulaConfig>();
    SetDefaults(*image);
    return image;
}

std::vector<std::byte> ToBytes(const CFormulaConfig& image) {
    std::vector<std::byte> out(kConfigImageSize);
    ForEachTextField(image, [&](std::size_t offset, const char16_t* field, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) PutLe16(out.data() + offset + 2 * i, field[i]);
    });
    PutLe32(out.data() + offsetof(CFormulaConfig, hostValue), image.hostValue);
    PutLe32(out.data() + offsetof(CFormulaConfig, channelCount), image.channelCount);
    return out;
}

Result<std::unique_ptr<CFormulaConfig>> FromBytes(std::span<const std::byte> bytes) {
    // Every read below uses fixed offsets, so this check is what keeps them inside `bytes`.
    if (bytes.size() != kConfigImageSize)
        return Error(ErrorCode::Format, "a configuration image of " + std::to_string(bytes.size()) +
                                            " bytes (expected " + std::to_string(kConfigImageSize) + ")");
    auto image = std::make_unique<CFormulaConfig>();
    ForEachTextField(*image, [&](std::size_t offset, char16_t* field, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) field[i] = GetLe16(bytes.data() + offset + 2 * i);
        // Texts are read within their field: the last unit is always a terminator.
        field[width - 1] = 0;
    });
    image->hostValue = GetLe32(bytes.data() + offsetof(CFormulaConfig, hostValue));
    // Taken as it stands, negative or above 50 included.
    image->channelCount = GetLe32(bytes.data() + offsetof(CFormulaConfig, channelCount));
    return image;
}

bool IsAcceptedImage(std::span<const std::byte> bytes) {
    if (bytes.size() != kConfigImageSize) return false;
    std::u16string name;
    // The name is the first field, so unit i lies at byte 2 * i. At most 299 units are read, and a
    // longer or unterminated name simply compares unequal.
    for (std::size_t i = 0; i < kProgramNameUnits - 1; ++i) {
        const char16_t c = GetLe16(bytes.data() + 2 * i);
        if (c == 0) break;
        name.push_back(c);
    }
    return name == kProgramFileName;
}

Result<int> LoadConfigFile(const std::string& path, CFormulaConfig& image) {
    auto file = profile::ProfileFile::Open(path);
    if (!file) return file.error();
    const std::u16string section(kProgramFileName);
    const std::u16string count = file->GetString(section, kCountKey, u"", kShortTextUnits);
    // A count key that is present but empty is treated like a missing one, and slot texts in the
    // file are then ignored.
    if (count.empty()) {
        SetDefaults(image);
        return 1;
    }
    // All 50 slots are read whatever the count says, so texts of slots out of use survive a load
    // and save.
    for (int i = 0; i < kSlotCount; ++i) {
        SlotTexts t;
        auto fields = InKeyOrder(t);
        for (std::size_t k = 0; k < 5; ++k) {
            // Compares addresses to find the formula, the one text with a 1000-unit field.
            const std::size_t width = fields[k] == &t.formula ? kFormulaUnits : kShortTextUnits;
            *fields[k] = file->GetString(section, SlotKey(i, kSlotKeys[k]), u"", width);
        }
        SetTexts(image, i, t);
    }
    SetFieldText(image.program, kProgramNameUnits, kProgramFileName);
    // A stored "0" gives 0 here; FormulaCore::StartProcessing raises it to 1. The host's value is
    // not in the file and keeps what `image` held.
    image.channelCount = TruncatedCount(count);
    return image.channelCount;
}

Status SaveConfigFile(const std::string& path, const CFormulaConfig& image) {
    auto file = profile::ProfileFile::Open(path);
    if (!file) return file.error();
    const std::u16string section(kProgramFileName);
    file->SetString(section, kCountKey, Number(image.channelCount));
    for (int i = 0; i < kSlotCount; ++i) {
        // A copy, because InKeyOrder needs texts it can point to and the image is const.
        SlotTexts t = TextsOf(image, i);
        auto fields = InKeyOrder(t);
        for (std::size_t k = 0; k < 5; ++k) file->SetString(section, SlotKey(i, kSlotKeys[k]), *fields[k]);
    }
    return file->Save();
}

}  // namespace lyr::formula::app
