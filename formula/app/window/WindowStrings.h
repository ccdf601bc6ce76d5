/*
 * Holds the window's captions, labels and messages as UTF-16 views over string literals, together
 * with the texts that stand in for emptied fields. The views own nothing and the literals last for
 * the whole run, so a view may be kept without copying its text. Qt code converts them with
 * ToQString where it needs a QString.
 */
#pragma once
// Texts of the formula program's string table that the window shows.

#include <string_view>

namespace lyr::formula {

// The plot window puts this before the slot's channel name, as in "Формула: U1".
inline constexpr std::u16string_view kStrCaption = u"Формула";                         // 214
inline constexpr std::u16string_view kStrSlotColumn = u"Канал формулы";                // 218
inline constexpr std::u16string_view kStrFormulaColumn = u"Математическое выражение";  // 219
inline constexpr std::u16string_view kStrReference = u"Опора";                         // 220
inline constexpr std::u16string_view kStrUnits = u"Ед.изм.";                           // 221
inline constexpr std::u16string_view kStrMaxLevel = u"Макс. ур.";                      // 222
inline constexpr std::u16string_view kStrCount = u"Количество каналов";                // 226
inline constexpr std::u16string_view kStrApply = u"Применить";                         // 227
inline constexpr std::u16string_view kStrLevelColumn = u"Уровень";                     // 228
inline constexpr std::u16string_view kStrChannel = u"Канал";                           // 230
inline constexpr std::u16string_view kStrCancel = u"Отменить";                         // 232
inline constexpr std::u16string_view kStrMacros = u"Макросы";
inline constexpr std::u16string_view kStrHelp = u"Справка";
inline constexpr std::u16string_view kStrPlot = u"График";
inline constexpr std::u16string_view kStrHelpFolderMissing = u"Help directory not found!";
// The leading " : " is part of the text, so whatever precedes it needs no separator of its own.
inline constexpr std::u16string_view kStrHelpFileMissing = u" : file not found!";

// Defaults that "Применить" stores for an emptied field.
inline constexpr std::u16string_view kDefaultFormula = u"0";
inline constexpr std::u16string_view kDefaultReference = u"0.001";
inline constexpr std::u16string_view kDefaultMaxLevel = u"1000";

}  // namespace lyr::formula
