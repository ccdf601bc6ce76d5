#pragma once
// The formula program's configuration image: the record exchanged with a host by WM_COPYDATA
// and mirrored by the profile file "LYRFormula.cfg". 140 608 bytes, little-endian; texts are
// UTF-16 code units, zero-terminated within their field and padded with zeros.
//
//   offset  size     field
//   0       600      program file name, 300 units: "LYRFormula.exe"
//   600     4        value given by the host with WM_SEND_CONFIG
//   604     4        signed channel count
//   608     10 000   units of slots 0..49, 100 units each
//   10 608  10 000   reference
//   20 608  10 000   max level
//   30 608  10 000   name
//   40 608  100 000  formula, 1000 units each

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula/app/core/FormulaChannel.h"
#include "platform/base/Result.h"

namespace lyr::formula::app {

inline constexpr std::size_t kProgramNameUnits = 300;
inline constexpr std::size_t kShortTextUnits = 100;
inline constexpr std::size_t kFormulaUnits = 1000;

struct CFormulaConfig {
    char16_t program[kProgramNameUnits];
    int32_t hostValue;
    int32_t channelCount;
    char16_t units[kSlotCount][kShortTextUnits];
    char16_t reference[kSlotCount][kShortTextUnits];
    char16_t maxLevel[kSlotCount][kShortTextUnits];
    char16_t name[kSlotCount][kShortTextUnits];
    char16_t formula[kSlotCount][kFormulaUnits];
};

inline constexpr std::size_t kConfigImageSize = 140608;
static_assert(sizeof(CFormulaConfig) == kConfigImageSize);
static_assert(offsetof(CFormulaConfig, program) == 0);
static_assert(offsetof(CFormulaConfig, hostValue) == 600);
static_assert(offsetof(CFormulaConfig, channelCount) == 604);
static_assert(offsetof(CFormulaConfig, units) == 608);
static_assert(offsetof(CFormulaConfig, reference) == 10608);
static_assert(offsetof(CFormulaConfig, maxLevel) == 20608);
static_assert(offsetof(CFormulaConfig, name) == 30608);
static_assert(offsetof(CFormulaConfig, formula) == 40608);

// The five texts of one slot as they travel between image, file and slots.
struct SlotTexts {
    std::u16string name, formula, units, maxLevel, reference;
};

// A text's field: the units before the first zero, at most width - 1 of them (a field
// without a terminator is read as if its last unit were one).
std::u16string FieldText(const char16_t* field, std::size_t width);
// Copies `text` cut to width - 1 units and zero-fills the rest of the field.
void SetFieldText(char16_t* field, std::size_t width, std::u16string_view text);

SlotTexts TextsOf(const CFormulaConfig& image, int slot);
void SetTexts(CFormulaConfig& image, int slot, const SlotTexts& texts);

// The default image: count 1; slot i: units "мВ", reference "0.001", name "Канал" followed
// by i + 1, formula "0", max level "1000".
std::unique_ptr<CFormulaConfig> DefaultConfig();
void SetDefaults(CFormulaConfig& image);

// The image as bytes, every field little-endian, and back. FromBytes refuses any size but
// kConfigImageSize and terminates every text within its field; it does not check the program
// name (see IsAcceptedImage).
std::vector<std::byte> ToBytes(const CFormulaConfig& image);
Result<std::unique_ptr<CFormulaConfig>> FromBytes(std::span<const std::byte> bytes);
// What a WM_COPYDATA must be to be taken: exactly kConfigImageSize bytes whose program name
// is "LYRFormula.exe" (exact, case-sensitive).
bool IsAcceptedImage(std::span<const std::byte> bytes);

// The file "LYRFormula.cfg", section "LYRFormula.exe". Load fills `image` and returns the
// channel count as stored (not clamped): a missing file or count key gives the default image
// and 1; missing slot keys give empty texts. Texts are read with their field widths (99 and
// 999 characters).
Result<int> LoadConfigFile(const std::string& path, CFormulaConfig& image);
// Writes "Channel_qualtity" and then, for slot 0..49, the Conv, Base, ChanName, Formula and
// Thresh keys, in one atomic replacement of the file.
[[nodiscard]] Status SaveConfigFile(const std::string& path, const CFormulaConfig& image);

}  // namespace lyr::formula::app
