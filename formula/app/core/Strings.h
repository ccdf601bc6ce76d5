#pragma once
// Texts of the formula program's string table that the core uses (the window adds its own).

#include <string_view>

namespace lyr::formula::app {

inline constexpr std::u16string_view kStrCaption = u"Формула";  // 214, the window's title
inline constexpr std::u16string_view kStrChannel = u"Канал";    // 230, default channel name
inline constexpr std::u16string_view kStrUnits = u"мВ";         // 231, default units
inline constexpr std::u16string_view kProgramFileName = u"LYRFormula.exe";
inline constexpr std::u16string_view kConfigFileName = u"LYRFormula.cfg";
inline constexpr std::u16string_view kCantSendCopyData = u"Can't send WM_COPYDATA";

}  // namespace lyr::formula::app
