/*
 * Keeps the functions, operators and constants of the language in compile-time tables and copies
 * them into every dictionary as it is constructed. The Find methods then search the instance's own
 * arrays up to the matching count, while IsConstant reads the compile-time table and needs no
 * instance. Channels are unknown at construction; they are appended at run time through
 * AddChannel, and ClearUsedFlags resets their flags.
 */
#include "formula/engine/Dictionary.h"

#include <iterator>

namespace lyr::formula {
namespace {

// The marker is 100, well above the largest fixed count in the table (7, for pulsegen), so it
// cannot be mistaken for a real number of arguments.
constexpr int32_t kVariadic = CFormulaDictionary::kVariadic;

// Rows point to literals instead of owning strings so that the table can be constexpr; the
// constructor makes the owning copies. They are filled by position, so reordering these fields
// means reordering every row.
struct FunctionRow {
    const char16_t* name;
    int32_t argCount;
    const char16_t* prototype;
    const char16_t* description;
};

// Lookup order; names lower case. The prototypes and descriptions are what the editor shows.
constexpr FunctionRow kFunctions[] = {
    {u"ln", 1, u"ln(<chan>)", u"Натуральный логарифм"},
    {u"lg", 1, u"lg(<chan>)", u"Десятичный логарифм"},
    {u"exp", 1, u"exp(<chan>)", u"Экспонента"},
    {u"sqr", 1, u"sqr(<chan>)", u"Квадрат"},
    {u"sqrt", 1, u"sqrt(<chan>)", u"Корень квадратный"},
    {u"sin", 1, u"sin(<chan>)", u"Синус"},
    {u"cos", 1, u"cos(<chan>)", u"Косинус"},
    {u"trigen", 1, u"trigen(freq)", u"Генератор треугольных импульсов"},
    {u"firinteg", 1, u"firinteg(<chan>)", u"Интегрирующий фильтр"},
    {u"firwb", 1, u"firwb(<chan>)", u"firwb(<chan>)"},
    {u"firwc", 1, u"firwc(<chan>)", u"firwc(<chan>)"},
    {u"firwd", 1, u"firwd(<chan>)", u"firwd(<chan>)"},
    {u"firwe", 1, u"firwe(<chan>)", u"firwe(<chan>)"},
    {u"firwj", 1, u"firwj(<chan>)", u"firwj(<chan>)"},
    {u"firwk", 1, u"firwk(<chan>)", u"firwk(<chan>)"},
    {u"firwm", 1, u"firwm(<chan>)", u"firwm(<chan>)"},
    {u"firfk", 1, u"firfk(<chan>)", u"firfk(<chan>)"},
    {u"firfm", 1, u"firfm(<chan>)", u"firfm(<chan>)"},
    {u"firwh", 1, u"firwh(<chan>)", u"firwh(<chan>)"},
    {u"firfh", 1, u"firfh(<chan>)", u"firfh(<chan>)"},
    {u"maxfreq", 1, u"maxfreq(<chan>)", u"Частота с максимальной амплитудой"},
    {u"atan", 1, u"atan(<chan>)", u"Арктангенс"},
    {u"incfall", 1, u"incfall(<chan>)", u"Счетчик переключений из 1 в 0"},
    {u"incrise", 1, u"incrise(<chan>)", u"Счетчик переключений из 0 в 1"},
    {u"singen", 1, u"singen(freq)", u"Генератор синуса"},
    {u"stddev", 2, u"stddev(<chan>, time)", u"Стандартное отклонение за определенное время"},
    {u"crestfactor", 2, u"crestfactor(<chan>, time)", u"ПИК-фактор за определенное время"},
    {u"max", 2, u"max(<chan>, time)", u"Максимальное значение за определенное время"},
    {u"mean", 2, u"mean(<chan>, time)", u"Среднее значение за определенное время"},
    {u"min", 2, u"min(<chan>, time)", u"Минимальное значение за определенное время"},
    {u"firl", 2, u"firl(<chan>, freq)", u"Фильтр низких частот"},
    {u"firh", 2, u"firh(<chan>, freq)", u"Фильтр высоких частот"},
    {u"threshd", 2, u"threshd(<chan>, level)", u"Ограничение снизу по уровню"},
    {u"threshu", 2, u"threshu(<chan>, level)", u"Ограничение сверху по уровню"},
    {u"timeshift", 2, u"timeshift(<chan>, time)", u"Сдвиг назад по времени"},
    {u"noiseb", 2, u"noiseb(freq, freq)", u"Генератор полосового шума"},
    {u"noisep", 2, u"noisep(freq, freq)", u"Генератор розового шума"},
    {u"noised", 2, u"noised(freq, freq)", u"Генератор детерминированого шума"},
    {u"greater", 2, u"greater(<chan>, <chan>)", u"Условие 'больше'"},
    {u"firbs", 3, u"firbs(<chan>, freq, freq)", u"Режекторный фильтр"},
    {u"firbp", 3, u"firbp(<chan>, freq, freq)", u"Полосовой фильтр"},
    {u"equal", 3, u"equal(<chan>, <chan>, level)", u"Условие 'приблизительно равно'"},
    {u"firbsin", 3, u"firbsin(<chan>, freq, freq)", u"Квадратурный синусный фильтр"},
    {u"firbcos", 3, u"firbcos(<chan>, freq, freq)", u"Квадратурный косинусный фильтр"},
    {u"geterodin", 3, u"geterodin(<chan>, freq, freq)", u"Гетеродин - сдвиг влево в области частот"},
    {u"fmgen", 3, u"fmgen(freq, freq, depth)", u"Генератор частотно-модулированого сигнала"},
    {u"equal3", 3, u"equal3(<chan>, <chan>, level)", u"Условие 'приблизительно равно' в троичной логике"},
    {u"amgen", 4, u"amgen(freq, freq, level, depth)", u"Генератор амлитудо-модулированного сигнала"},
    {u"pulsegen", 7, u"pulsegen(level, level, TD, TR, TF, TW, Period)", u"Гератор импульса"},
    {u"stepgen", kVariadic, u"stepgen(T1, V1, T2, V2...)", u"Генератор ступенчатого сигнала"},
    {u"pwlgen", kVariadic, u"pwlgen(T1, V1, T2, V2...", u"Генератор кусочно-линейного сигнала"},
    {u"firafch", 2, u"firafch(<chan>, file)", u"Читает из файла .dtn ачх и накладывает как фильтр на сигнал"},
    {u"impwidth", 3, u"impwidth(<chan>, mintime, maxtime)", u"Определяет ширину импульса сигнала в заданных границах"},
    {u"radiotoner", 3, u"radiotoner(t, T, f)", u"Генератор прямоугольного тонального радиоимпульса"},
    {u"radiotoneg", 3, u"radiotoneg(t, T, f)", u"Генератор гауссова тонального радиоимпульса"},
    {u"radiolfm", 4, u"radiolfm(t, T, f, fd)", u"Генератор ЛЧМ радиоимпульса"},
    {u"radiologfm", 4, u"radiologfm(t, T, f, fd)", u"Генератор ЛогЧМ радиоимпульса"},
    {u"radiophm", 4, u"radiophm(T, f, n, N)", u"Генератор ФМ радиоимпульса"},
};

// Priority and arity appear only in the remarks beside the rows. They are not stored, so editing a
// remark changes nothing in how a formula is parsed.
struct OperatorRow {
    char16_t symbol;
    const char16_t* description;
};

constexpr OperatorRow kOperators[] = {
    {u'+', u"Cумма двух аргументов"},                           // COAdd, priority 1, binary
    {u'*', u"Произведение двух аргументов"},                    // COMpy, priority 2, binary
    {u'-', u"Разность двух аргументов"},                        // COSub, priority 1, binary
    {u'/', u"Частное двух аргументов"},                         // CODiv, priority 2, binary
    {u'%', u"Остаток от деления двух округленных аргументов"},  // COMod, priority 2, binary
    {u'^', u"Возведение первого в степень второго"},            // COPow, priority 3, binary
    {u'!', u"Инверсия знака аргумента"},                        // COInv, priority 3, unary prefix
    {u'|', u"Модуль аргумента"},                                // COModule, priority 3, unary prefix
};

// Constants are kept apart from the functions, so exp can be both: FindFunction finds the
// function, FindConstant the constant, each in its own table.
struct ConstantRow {
    const char16_t* name;
    const char16_t* description;
};

// Written as "<" name ">", case-sensitive.
constexpr ConstantRow kConstants[] = {
    {u"time", u"Время Lyr-сервера"},              // COTime
    {u"whitenoise", u"Белый шум"},                // COWhiteNoise
    {u"g", u"Гравитационная постоянная"},         // COG
    {u"e", u"Заряд электрона"},                   // COE
    {u"k", u"Постоянная Больцмана"},              // COK
    {u"pi", u"Число Пи"},                         // COPi
    {u"exp", u"Постоянная Эйлера (экспонента)"},  // COCExp
    {u"me", u"Масса электрона"},                  // COMe
    {u"mp", u"Масса протона"},                    // COMp
    {u"c", u"Скорость света в вакууме"},          // COC
    {u"r", u"Универсальная газовая постоянная"},  // COR
};

// The exact count turns an added or lost row into a compile error until the number is changed on
// purpose. The capacity half protects the constructor, which writes without a check: here 58 rows
// go into 100 places.
static_assert(std::size(kFunctions) == 58 && std::size(kFunctions) <= CFormulaDictionary::kFunctionCapacity);
static_assert(std::size(kOperators) == 8 && std::size(kOperators) <= CFormulaDictionary::kOperatorCapacity);
static_assert(std::size(kConstants) == 11 && std::size(kConstants) <= CFormulaDictionary::kConstantCapacity);

}  // namespace

// Relies on the counts starting at 0 in the class definition: a row is written at the current
// count, which then moves up by one. Table order is kept, with ln at index 0 and radiophm at index
// 57.
CFormulaDictionary::CFormulaDictionary() {
    for (const FunctionRow& row : kFunctions)
        functions[static_cast<std::size_t>(functionCount++)] = {row.name, row.argCount, row.prototype, row.description};
    for (const OperatorRow& row : kOperators)
        operators[static_cast<std::size_t>(operatorCount++)] = {row.symbol, row.description};
    for (const ConstantRow& row : kConstants)
        constants[static_cast<std::size_t>(constantCount++)] = {row.name, row.description};
}

// The comparison is exact: pi is found, while Pi and <pi> are not. The answer does not depend on
// what an instance's public constants array holds.
bool CFormulaDictionary::IsConstant(std::u16string_view name) {
    for (const ConstantRow& row : kConstants)
        if (name == row.name) return true;
    return false;
}

// A full table stays unchanged and the entry is dropped: on an empty dictionary the 400th call
// succeeds and the 401st returns false. Duplicates are not looked for, so a channel added twice
// takes two places.
bool CFormulaDictionary::AddChannel(ChannelEntry entry) {
    if (channelCount >= kChannelCapacity) return false;
    channels[static_cast<std::size_t>(channelCount++)] = std::move(entry);
    return true;
}

// Only the filled part of channels is visited. The entries in outputs have the same type but keep
// their flags.
void CFormulaDictionary::ClearUsedFlags() {
    for (int i = 0; i < channelCount; ++i) channels[static_cast<std::size_t>(i)].used = false;
}

// The comparison is exact, so the caller must lower the case first: sin is found, Sin gives null.
// The result points into this object's own array, so it must not outlive the dictionary, and a
// copy of the dictionary has its entries elsewhere.
const FunctionEntry* CFormulaDictionary::FindFunction(std::u16string_view lowerName) const {
    // The places from functionCount on hold default entries with an empty name, which an empty
    // search text would match if the loop ran to the capacity.
    for (int i = 0; i < functionCount; ++i)
        if (functions[static_cast<std::size_t>(i)].name == lowerName) return &functions[static_cast<std::size_t>(i)];
    return nullptr;
}

const ConstantEntry* CFormulaDictionary::FindConstant(std::u16string_view name) const {
    for (int i = 0; i < constantCount; ++i)
        if (constants[static_cast<std::size_t>(i)].name == name) return &constants[static_cast<std::size_t>(i)];
    return nullptr;
}

}  // namespace lyr::formula
