#pragma once
// The formula field's insertion menu as data: one popup with the channel submenu, the
// submenus of constants, operators and functions, the clipboard and selection commands and the
// formula file commands, each item with its command id and the text it inserts.

#include <span>
#include <string_view>

namespace lyr::formula {

enum class MenuRowKind {
    Item,  // a command: id, menu text, inserted text (empty for the non-inserting ones)
    Separator,
    BeginSubmenu,  // text is the submenu's title; rows up to the matching EndSubmenu belong to it
    EndSubmenu,
    ChannelList,  // the place of the slot's channels: one item per channel-table entry
};

struct MenuRow {
    MenuRowKind kind;
    int id;
    std::u16string_view text;
    std::u16string_view inserted;
};

namespace command {
inline constexpr int kFirstChannel = 1050;  // + position in the slot's channel table
inline constexpr int kLastOtherCommand = 6000;
inline constexpr int kCut = 32915;
inline constexpr int kCopy = 32916;
inline constexpr int kPaste = 32917;
inline constexpr int kDelete = 32918;
inline constexpr int kSelectAll = 32919;
inline constexpr int kSaveFormula = 32920;
inline constexpr int kLoadFormula = 32921;
}  // namespace command

// Rows in menu order; submenus nest by BeginSubmenu/EndSubmenu pairs.
std::span<const MenuRow> InsertionMenuRows();

// The text an insertion command types into the formula; empty for any other id.
std::u16string_view InsertedText(int id);

}  // namespace lyr::formula
