// The formula reference: complete against the dictionary, and docs/formulas.md holds the same.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "formula/engine/Dictionary.h"
#include "platform/text/TextUtf.h"
#include "tools/lyrcalc/Reference.h"

namespace lyr::lyrcalc {
namespace {

// Walks the dictionary's three tables and looks up each name in the reference, counting as it
// goes, so an entry added to the dictionary without a reference text fails here by name.
TEST(Reference, NamesEveryFunctionOperatorAndConstantOfTheDictionary) {
    const formula::CFormulaDictionary d;
    std::size_t functions = 0, operators = 0, constants = 0;
    for (int i = 0; i < d.functionCount; ++i) {
        const std::string name = lyr::Utf16ToUtf8(d.functions[static_cast<std::size_t>(i)].name);
        const ReferenceEntry* e = FindReference(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(std::string(e->kind), "function");
        ++functions;
    }
    // An operator's symbol is a single UTF-16 unit, so it is made a one-character string before
    // the conversion to UTF-8.
    for (int i = 0; i < d.operatorCount; ++i) {
        const std::string symbol = lyr::Utf16ToUtf8(std::u16string(1, d.operators[static_cast<std::size_t>(i)].symbol));
        ASSERT_NE(FindReference(symbol), nullptr) << symbol;
        ++operators;
    }
    // Constants must be found both ways they can be asked for, bracketed as in a formula and bare.
    for (int i = 0; i < d.constantCount; ++i) {
        const std::string name = lyr::Utf16ToUtf8(d.constants[static_cast<std::size_t>(i)].name);
        ASSERT_NE(FindReference("<" + name + ">"), nullptr) << name;
        ASSERT_NE(FindReference(name), nullptr) << name;
        ++constants;
    }
    EXPECT_EQ(Reference().size(), functions + operators + constants);  // nothing the language lacks
    EXPECT_NE(FindReference("FirL"), nullptr);                         // function names in any case
}

TEST(Reference, DocsHoldTheReferenceThatTheProgramPrints) {
    std::ifstream in(std::string(LYR_SOURCE_DIR) + "/docs/formulas.md");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    const std::string begin = "<!-- reference: the text of `lyrcalc functions`, kept equal by lyrcalc_tests -->\n";
    const std::string end = "<!-- end of the reference -->";
    // The opening marker includes its newline, so the block starts on the line after it and runs
    // up to the closing marker. The comparison is byte for byte, blank lines included.
    const std::size_t from = doc.find(begin), to = doc.find(end);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string block = doc.substr(from + begin.size(), to - from - begin.size());
    // On a difference the whole expected block goes to a temporary file, ready to be copied
    // between the markers.
    if (block != ReferenceMarkdown()) {
        const std::string expected = ::testing::TempDir() + "formulas-reference.md";
        std::ofstream(expected) << ReferenceMarkdown();
        ADD_FAILURE() << "docs/formulas.md differs from the program's reference; the expected block is in " << expected;
    }
}

}  // namespace
}  // namespace lyr::lyrcalc
