// A formula text (UTF-8, ill-formed bytes replaced) through blank removal and conversion over
// a dictionary with a few channels, checking what every result must satisfy.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string_view>

#include "formula/engine/Compiler.h"
#include "formula/engine/Dictionary.h"
#include "formula/engine/Lexer.h"

namespace {

using namespace lyr::formula;

CFormulaDictionary& Dictionary() {
    static CFormulaDictionary* dict = [] {
        auto* d = new CFormulaDictionary;
        int index = 1;
        for (const char16_t* name : {u"U1", u"U2", u"U3", u"a b", u"pi"})
            (void)d->AddChannel({name, index, index, 1000.0f, false}), ++index;
        return d;
    }();
    return *dict;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::u16string text = FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::u16string blankFree = RemoveBlanks(text);
    Check(blankFree.size() <= text.size());

    CFormulaDictionary& dict = Dictionary();
    dict.ClearUsedFlags();
    ConversionError error;
    const std::u16string postfix = ConvertToPostfix(blankFree, dict, &error);
    if (postfix == u"error") {
        Check(!error.reason.empty());
        Check(error.position <= std::min<std::size_t>(blankFree.size(), 999));
        return 0;
    }
    Check(!postfix.empty() && postfix.back() == u' ');
    return 0;
}
