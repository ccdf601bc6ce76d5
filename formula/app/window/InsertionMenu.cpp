/*
 * Keeps the insertion menu as one flat constant table and answers two questions about it. The menu
 * builder walks the rows in order and turns the begin and end rows into nested popups. When a
 * command is chosen later, its id comes back and is looked up in the same table for the text to
 * type. The table is constant static data, so the span and the string views handed out stay valid
 * while the program runs.
 */
#include "formula/app/window/InsertionMenu.h"

namespace lyr::formula {
namespace {

using K = MenuRowKind;

// Submenu and separator rows carry id 0, which is never looked up because the search considers
// item rows only.
constexpr MenuRow Sub(std::u16string_view title) { return {K::BeginSubmenu, 0, title, {}}; }
constexpr MenuRow End() { return {K::EndSubmenu, 0, {}, {}}; }
constexpr MenuRow Sep() { return {K::Separator, 0, {}, {}}; }
// Leaving out `inserted` marks a command that types nothing; the lookup then returns an empty view
// and the caller treats the id as an edit or file command.
constexpr MenuRow Cmd(int id, std::u16string_view text, std::u16string_view inserted = {}) {
    return {K::Item, id, text, inserted};
}

// Begin and end rows must balance: the builder pushes a menu on one and pops on the other, so a
// surplus end row would close the popup itself and leave later rows without a menu. Item ids must
// be unique, since the first match wins. The shown and typed texts are separate on purpose: "--"
// types "-", "R" types "<r>" and "FMGen( )" types "FmGen( , , )". The channel row holds only a
// base id, so the third channel gets 1050 + 2 = 1052.
constexpr MenuRow kRows[] = {
    Sub(u"Каналы"),
    {K::ChannelList, command::kFirstChannel, {}, {}},
    End(),
    Sub(u"Константы"),
    Cmd(32861, u"time", u"<time>"),
    Cmd(32862, u"g", u"<g>"),
    Cmd(32863, u"e", u"<e>"),
    Cmd(32864, u"k", u"<k>"),
    Cmd(32865, u"me", u"<me>"),
    Cmd(32866, u"mp", u"<mp>"),
    Cmd(32867, u"c", u"<c>"),
    Cmd(32868, u"R", u"<r>"),
    Cmd(32870, u"exp", u"<exp>"),
    Cmd(32869, u"pi", u"<pi>"),
    End(),
    Sub(u"Операции"),
    Cmd(32860, u"+", u"+"),
    Cmd(32871, u"--", u"-"),
    Cmd(32872, u"*", u"*"),
    Cmd(32873, u"/", u"/"),
    Cmd(32876, u"%", u"%"),
    Cmd(32877, u"^", u"^"),
    Sep(),
    Cmd(32878, u"!", u"!"),
    Cmd(32937, u"|", u"|"),
    Sep(),
    Cmd(32874, u"Greater( )", u"Greater( , )"),
    Cmd(32875, u"Equal( )", u"Equal( , , )"),
    Cmd(32940, u"Equal3()", u"Equal3( , , )"),
    End(),
    Sub(u"Мат. функции"),
    Cmd(32879, u"Ln( )", u"Ln( )"),
    Cmd(32880, u"Lg( )", u"Lg( )"),
    Cmd(32881, u"Exp( )", u"Exp( )"),
    Cmd(32882, u"Sqr( )", u"Sqr( )"),
    Cmd(32883, u"Sqrt( )", u"Sqrt( )"),
    Sep(),
    Cmd(32859, u"Sin( )", u"Sin( )"),
    Cmd(32884, u"Cos( )", u"Cos( )"),
    Cmd(32885, u"Atan( )", u"Atan( )"),
    End(),
    Sub(u"Измер. функции"),
    Cmd(32886, u"Min( )", u"Min( , )"),
    Cmd(32887, u"Max( )", u"Max( , )"),
    Cmd(32888, u"Mean( )", u"Mean( , )"),
    Cmd(32889, u"StdDev( )", u"StdDev( , )"),
    Cmd(32954, u"CrestFactor( )", u"CrestFactor( , )"),
    Cmd(32890, u"TimeShift( )", u"TimeShift( , )"),
    Cmd(32891, u"ThreshD( )", u"ThreshD( , )"),
    Cmd(32892, u"ThreshU( )", u"ThreshU( , )"),
    Cmd(32893, u"MaxFreq( )", u"MaxFreq( )"),
    Cmd(32894, u"IncRise( )", u"IncRise( )"),
    Cmd(32895, u"IncFall( )", u"IncFall( )"),
    Cmd(32942, u"ImpWidth( )", u"ImpWidth( , , )"),
    End(),
    Sub(u"Фильтры"),
    Sub(u"КИХ"),
    Cmd(32896, u"Firl( )", u"Firl( , )"),
    Cmd(32897, u"Firh( )", u"Firh( , )"),
    Cmd(32898, u"Firbp( )", u"Firbp( , , )"),
    Cmd(32899, u"Firbs( )", u"Firbs( , , )"),
    Sep(),
    Cmd(32900, u"Firbsin( )", u"Firbsin( , , )"),
    Cmd(32901, u"Firbcos( )", u"Firbcos( , , )"),
    Sep(),
    Cmd(32935, u"FirAfch( )", u"FirAfch( , )"),
    Sep(),
    Sub(u"Общая вибрация"),
    Cmd(32902, u"Firwb( )", u"Firwb( )"),
    Cmd(32903, u"Firwc( )", u"Firwc( )"),
    Cmd(32904, u"Firwd( )", u"Firwd( )"),
    Cmd(32905, u"Firwe( )", u"Firwe( )"),
    Cmd(32906, u"Firwj( )", u"Firwj( )"),
    Cmd(32907, u"Firwk( )", u"Firwk( )"),
    Cmd(32908, u"Firwm( )", u"Firwm( )"),
    Cmd(32909, u"Firfk( )", u"Firfk( )"),
    Cmd(32910, u"Firfm( )", u"Firfm( )"),
    End(),
    Sub(u"Локальная вибрация"),
    Cmd(32911, u"Firwh( )", u"Firwh( )"),
    Cmd(32912, u"Firfh( )", u"Firfh( )"),
    End(),
    End(),
    Cmd(32913, u"FirInteg( )", u"FirInteg( )"),
    Cmd(32914, u"Geterodin( )", u"Geterodin( , , )"),
    End(),
    Sub(u"Генераторы"),
    Sub(u"Шум"),
    Cmd(32922, u"whitenoise", u"<whitenoise>"),
    Cmd(32923, u"NoiseP( )", u"NoiseP( , )"),
    Cmd(32924, u"NoiseD( )", u"NoiseD( , )"),
    Cmd(32925, u"NoiseB( )", u"NoiseB( , )"),
    End(),
    Sub(u"РадиоИмпульсы"),
    Cmd(32949, u"radioToneR( )", u"radioToneR( , , )"),
    Cmd(32950, u"radioToneG( )", u"radioToneG( , , )"),
    Cmd(32951, u"radioLFM( )", u"radioLFM( , , , )"),
    Cmd(32952, u"radioLogFM( )", u"radioLogFM( , , , )"),
    Cmd(32953, u"radioPhM( )", u"radioPhM( , , , )"),
    End(),
    Cmd(32926, u"SinGen( )", u"SinGen( )"),
    Cmd(32927, u"TriGen( )", u"TriGen( )"),
    Cmd(32928, u"PwlGen( )", u"PwlGen( )"),
    Cmd(32929, u"PulseGen( )", u"PulseGen( , , , , , , )"),
    Cmd(32930, u"StepGen( )", u"StepGen( )"),
    Cmd(32931, u"AMGen( )", u"AMGen( , , , )"),
    Cmd(32932, u"FMGen( )", u"FmGen( , , )"),
    End(),
    Sep(),
    Cmd(command::kCut, u"Вырезать"),
    Cmd(command::kCopy, u"Копировать"),
    Cmd(command::kPaste, u"Вставить"),
    Cmd(command::kDelete, u"Удалить"),
    Sep(),
    Cmd(command::kSelectAll, u"Выделить все"),
    Sep(),
    Cmd(command::kSaveFormula, u"Сохранить формулу"),
    Cmd(command::kLoadFormula, u"Загрузить формулу"),
};

}  // namespace

std::span<const MenuRow> InsertionMenuRows() { return kRows; }

// Searches the rows from the top: 32871 gives "-", while 32915 (cut) is found but has no text.
std::u16string_view InsertedText(int id) {
    for (const MenuRow& row : kRows) {
        // The channel row's base id 1050 is passed over here, because channel names are known only
        // to the control that built the menu.
        if (row.kind == K::Item && row.id == id) {
            return row.inserted;
        }
    }
    // An unknown id gives the same empty result as a command without text, so callers cannot tell
    // the two apart.
    return {};
}

}  // namespace lyr::formula
