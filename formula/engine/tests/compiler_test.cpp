/*
 * Checks the path of a formula from UTF-8 text to postfix: blanks are removed, tokens are read,
 * and the converter emits operands before the operators and functions that take them. The fixture
 * owns a dictionary with a few channels, and its conversion helper clears the channels' used flags
 * before each run, so the flags seen afterwards belong to the last formula alone. A failed
 * conversion shows up as the string "error", with position and reason in an optional out
 * parameter. The later tests call blank removal, lower-casing, the lexer, the UTF conversions and
 * the dictionary tables directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "formula/engine/Compiler.h"
#include "formula/engine/Dictionary.h"
#include "formula/engine/Lexer.h"

namespace lyr::formula {
namespace {

// GoogleTest builds a new fixture for each TEST_F, so channels that one test adds to the
// dictionary are not seen by the others.
class CompilerTest : public ::testing::Test {
protected:
    // The order of the names fixes the indices 0 to 3, which the used-flag test relies on. A
    // failed ASSERT here keeps the test body from running on a half-filled table.
    void SetUp() override {
        // The last two names hold a blank, parentheses and a comma, to show that a reference is
        // taken whole up to its '>' and not split at these characters.
        for (const char* name : {"U1", "U2", "a b", "a(b,c)"})
            ASSERT_TRUE(dict.AddChannel({FromUtf8(name), 0, 0, 1000.0f, false}));
    }

    // Blank removal and conversion as a caller runs them; the result in UTF-8 for readable failures.
    std::string Convert(const std::string& formula, ConversionError* error = nullptr) {
        // Without this, flags set by an earlier formula would remain and Used() would report
        // channels the current one does not name.
        dict.ClearUsedFlags();
        return ToUtf8(ConvertToPostfix(RemoveBlanks(FromUtf8(formula)), dict, error));
    }

    bool Used(int index) const { return dict.channels[static_cast<std::size_t>(index)].used; }

    CFormulaDictionary dict;
};

// In the expected text a blank follows each token, the last one included, so "1 " and "1" are
// different results.
struct Case {
    const char* formula;
    const char* postfix;  // "error" when the conversion must fail
};

TEST_F(CompilerTest, ConvertsFormulasToPostfix) {
    // Prefix operators are emitted after their operand: "!2+3" gives "2 ! 3 + ", so '!' takes only
    // the 2. "2^3^2" groups from the left, (2^3)^2. stepgen and pwlgen take a varying number of
    // arguments, so that number is emitted just before the name: four values give "0 1 2 3 4
    // stepgen ", where the 4 is the count. In "<U1>>1" the reference ends at the first '>', and
    // the second is an error.
    const Case cases[] = {
        {"Max(<U1>, 0.5)*2+!<U2>", "<U1> 0.5 max 2 * <U2> ! + "},
        // precedence and left association, "^" included
        {"<U1>+<U2>*2", "<U1> <U2> 2 * + "},
        {"8/4/2", "8 4 / 2 / "},
        {"2^3^2", "2 3 ^ 2 ^ "},
        {"1-2-3", "1 2 - 3 - "},
        {"2*(3+4)%5", "2 3 4 + * 5 % "},
        {"((1))", "1 "},
        // prefix operators
        {"!<U1>", "<U1> ! "},
        {"|<U1>", "<U1> | "},
        {"2!", "2 ! "},
        {"!2", "2 ! "},
        {"!2+3", "2 ! 3 + "},
        {"|<U1>|", "<U1> | | "},
        {"+<U1>", "error"},
        {"*2", "error"},
        {"(+1)", "error"},
        // numbers
        {".5", ".5 "},
        {"12.25", "12.25 "},
        {"5.", "error"},
        {".", "error"},
        {"1.2.3", "error"},
        {"1e3", "error"},
        {"2,5", "error"},
        // calls
        {"max()", "error"},
        {"max(<U1>,,1)", "error"},
        {"max(,1)", "error"},
        {"max(<U1>,1,)", "error"},
        {"max(<U1>)", "error"},
        {"max(<U1>, 1", "error"},
        {"max(<U1>, 1, 2)", "error"},
        {"max(sin(<U1>), min(<U2>, 2*3))", "<U1> sin <U2> 2 3 * min max "},
        {"equal3(<U1>,<U2>,0.1)", "<U1> <U2> 0.1 equal3 "},
        {"pulsegen(1,2,3,4,5,6,7)", "1 2 3 4 5 6 7 pulsegen "},
        {"stepgen(0, 1, 2, 3)", "0 1 2 3 4 stepgen "},
        {"PwlGen(0, 1)", "0 1 2 pwlgen "},
        {"stepgen(0, 1, 2)", "error"},
        {"pwlgen(1)", "error"},
        {"singen", "error"},
        {"nosuch(1)", "error"},
        {"sin(1)cos(2)", "error"},
        // function names ignore case; a Cyrillic look-alike letter is another letter
        {"SIN(<U1>)", "<U1> sin "},
        {"Sin(<U1>)", "<U1> sin "},
        {"radioToneR(1,2,3)", "1 2 3 radiotoner "},
        {"СOS(<U1>)", "error"},  // first letter is Cyrillic
        {"сos(<U1>)", "error"},
        // references are exact and case-sensitive
        {"<u1>", "error"},
        {"<PI>", "error"},
        {"<pi>", "<pi> "},
        {"<r>*<time>", "<r> <time> * "},
        {"<U3>", "error"},
        {"<U1", "error"},
        {"<a b> + 1", "<a b> 1 + "},
        {"max(<a(b,c)>, 1)", "<a(b,c)> 1 max "},
        // structure
        {"", "error"},
        {"   ", "error"},
        {"()", "error"},
        {"(<U1>", "error"},
        {"<U1>)", "error"},
        {"<U1> <U2>", "error"},
        {"2(3)", "error"},
        {"1+[2]", "error"},
        {"<U1>=1", "error"},
        {"<U1>>1", "error"},
        // accepted by the conversion, refused by the tree builder (an operator lacks operands)
        {"(<U1>+)<U2>", "<U1> + <U2> "},
        {"2^!3", "2 ^ 3 ! "},
    };
    for (const Case& c : cases) EXPECT_EQ(Convert(c.formula), c.postfix) << "formula: " << c.formula;
}

TEST_F(CompilerTest, FailureReportsPositionAndReason) {
    struct ErrorCase {
        const char* formula;
        std::size_t position;  // in the blank-free text
        const char* reasonPart;
    };
    // Positions count from 0. In "sin(1,,2)" the 6 is the second comma; for a wrong argument count
    // the 0 is the start of the function name; "1+*2" is reported at 4, the length of the text,
    // and not at the '*'.
    const ErrorCase cases[] = {
        {"*2", 0, "operator '*'"},
        {"1+*2", 4, "lacks an operand"},
        {"<U1>+<U3>", 5, "<U3>"},
        {"max(<U1>)", 0, "takes 2 arguments, not 1"},
        {"1.2.3", 3, "second '.'"},
        {"2+(1", 2, "'('"},
        {"<U1><U2>", 4, "operands without an operator"},
        {"stepgen(1,2,3)", 0, "even number"},
        {"sin(1,,2)", 6, "empty argument"},
        {"", 0, "empty"},
    };
    for (const ErrorCase& c : cases) {
        // Declared inside the loop so that a position or reason from the previous case cannot
        // satisfy this one.
        ConversionError error;
        EXPECT_EQ(Convert(c.formula, &error), "error") << c.formula;
        EXPECT_EQ(error.position, c.position) << c.formula << ": " << error.reason;
        EXPECT_NE(error.reason.find(c.reasonPart), std::string::npos) << c.formula << ": " << error.reason;
    }
}

TEST_F(CompilerTest, SetsUsedFlagsOfReferencedChannels) {
    // The name matches both a constant and a channel. The postfix text is "<pi>" either way, but
    // the channel must still be flagged.
    ASSERT_TRUE(dict.AddChannel({u"pi", 0, 0, 1.0f, false}));  // index 4: a channel named like a constant
    ASSERT_TRUE(dict.AddChannel({u"U2", 0, 0, 1.0f, false}));  // index 5: a second channel of the same name

    EXPECT_EQ(Convert("sin(<U2>)*2"), "<U2> sin 2 * ");
    EXPECT_FALSE(Used(0));
    EXPECT_TRUE(Used(1));
    // Both channels named U2 are flagged, so marking may not stop at the first match.
    EXPECT_TRUE(Used(5));

    EXPECT_EQ(Convert("<pi>+<a b>"), "<pi> <a b> + ");
    EXPECT_TRUE(Used(4));
    EXPECT_TRUE(Used(2));
    EXPECT_FALSE(Used(1));

    EXPECT_EQ(Convert("singen(50)"), "50 singen ");
    for (int i = 0; i < dict.channelCount; ++i) EXPECT_FALSE(Used(i));
}

TEST_F(CompilerTest, FileArguments) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("compiler_test_" + std::to_string(::getpid()));
    // Creates the parent as well, which the two files below need. The folder's own name ends in
    // .dtn, so that case can be refused only because it is not a file.
    fs::create_directories(dir / "folder.dtn");
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before a conversion looks for it.
    std::ofstream(dir / "resp one.dtn") << "1 1\n";
    std::ofstream(dir / "resp.txt") << "1 1\n";
    const std::string d = dir.string() + "/";

    // The blank in the file name must survive blank removal, which it does inside the quotes.
    const std::string good = "\"" + d + "resp one.dtn\"[3]";
    EXPECT_EQ(Convert("firafch(<U1>, " + good + ")"), "<U1> " + good + " firafch ");
    EXPECT_EQ(Convert("firafch(<U1>, " + good + ")*2"), "<U1> " + good + " firafch 2 * ");
    // Each entry breaks one condition: the file exists, has the right extension, is not a folder,
    // carries an index of one digit, has its closing quote, and stands alone as the argument. The
    // braced list needs one common element type, hence the explicit std::string around the entry
    // that is a plain literal.
    for (const std::string& bad : {
             "FirAfch(<U1>, \"" + d + "missing.dtn\"[3])",
             "firafch(<U1>, \"" + d + "resp.txt\"[3])",
             "firafch(<U1>, \"" + d + "folder.dtn\"[3])",
             "firafch(<U1>, \"" + d + "resp one.dtn\")",
             "firafch(<U1>, \"" + d + "resp one.dtn\"[a])",
             "firafch(<U1>, \"" + d + "resp one.dtn\"[12])",
             "firafch(<U1>, \"" + d + "resp one.dtn",
             std::string("firafch(<U1>, 2)"),
             "firafch(<U1>, " + good + "+1)",
         })
        EXPECT_EQ(Convert(bad), "error") << bad;
    // The checks above are EXPECTs, which do not leave the function, so the folder is removed even
    // after a failed case.
    fs::remove_all(dir);
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(CompilerTest, RefusesFormulasBeyondTheStackLimits) {
    // 100 open parentheses fill one level's operator stack exactly.
    EXPECT_EQ(Convert(Repeat("(", 100) + "1" + Repeat(")", 100)), "1 ");
    ConversionError error;
    EXPECT_EQ(Convert(Repeat("(", 101) + "1" + Repeat(")", 101), &error), "error");
    EXPECT_NE(error.reason.find("100 pending operators"), std::string::npos);
    // Each function argument has its own operator stack.
    EXPECT_EQ(Convert(Repeat("(", 60) + "sin(" + Repeat("(", 60) + "1" + Repeat(")", 60) + ")" + Repeat(")", 60)),
              "1 sin ");

    // "1+(1+(...1))": k + 1 operands wait before the first operator is emitted.
    EXPECT_EQ(Convert(Repeat("1+(", 49) + "1" + Repeat(")", 49)).substr(0, 8), "1 1 1 1 ");
    // 49 repetitions leave 49 + 1 = 50 operands waiting, which is still allowed; the 50th makes it
    // 51.
    EXPECT_EQ(Convert(Repeat("1+(", 50) + "1" + Repeat(")", 50), &error), "error");
    EXPECT_NE(error.reason.find("50 pending operands"), std::string::npos);
    // The count runs across nested calls: max(1, max(1, ...)).
    EXPECT_NE(Convert(Repeat("max(1,", 49) + "1" + Repeat(")", 49)), "error");
    // Fifty nested calls hold fifty first arguments plus the innermost 1, again 51. The long sum
    // below never has more than two operands waiting, because each '+' reduces them to one.
    EXPECT_EQ(Convert(Repeat("max(1,", 50) + "1" + Repeat(")", 50)), "error");
    // Operators that consume their operands keep the count low however long the formula is.
    EXPECT_NE(Convert("1" + Repeat("+1", 300)), "error");
}

TEST_F(CompilerTest, TakesTheFirst999Characters) {
    // One digit plus 499 pairs of "+1" is 1 + 2 * 499 = 999 characters, ending in a digit.
    const std::string text999 = "1" + Repeat("+1", 499);
    ASSERT_EQ(text999.size(), 999u);
    const std::string expected = Convert(text999);
    // If this conversion failed, the comparisons below could pass with "error" on both sides.
    ASSERT_NE(expected, "error");
    EXPECT_EQ(Convert(text999 + "+"), expected);
    EXPECT_EQ(Convert(text999 + "2+<nonsense"), expected);         // "1" would have become "12"
    // The prefix of 995 characters ends in a digit, so the added "+(1)" is well formed and its ')'
    // is the 999th character. With 997 the total is 1001, and the last two, "1)", are lost.
    EXPECT_NE(Convert(text999.substr(0, 995) + "+(1)"), "error");  // 999 characters
    EXPECT_EQ(Convert(text999.substr(0, 997) + "+(1)"), "error");  // cut after "+("
}

TEST(RemoveBlanks, KeepsSpacesInReferencesAndQuotes) {
    // Whichever opens first, '<' or a quote, rules until it is closed: a '>' inside quotes ends
    // nothing, and a quote inside a reference opens nothing. Tabs go even inside a reference, and
    // an unclosed reference keeps its spaces to the end of the text.
    const std::pair<const char*, const char*> cases[] = {
        {" 1 +\t2 ", "1+2"},
        {"< a b > + 1", "< a b >+1"},
        {"\" my file.dtn \" [0]", "\" my file.dtn \"[0]"},
        {"<a\tb>", "<ab>"},
        {"\"x > y\" < p \" q >", "\"x > y\"< p \" q >"},
        {"sin ( <a b", "sin(<a b"},
        {"\t \t", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ToUtf8(RemoveBlanks(FromUtf8(in))), out) << in;
}

TEST(Lexer, LowerCasesLatinAndCyrillicLetters) {
    // '×' sits among the capital letters but has no lower case and must stay. 'Ÿ' maps back to 'ÿ'
    // in an earlier block, and 'Ā' and 'Ĺ' check that capitals with even and with odd codes are
    // both lowered.
    EXPECT_EQ(ToUtf8(ToLower(FromUtf8("AZaz09(<ÀÉÖØÞ×ßÿŸĀĹŽ"))), "azaz09(<àéöøþ×ßÿÿāĺž");
    EXPECT_EQ(ToUtf8(ToLower(FromUtf8("ПРИВЕТ ЁЇЎ Ѣ Ґ ΑΩΆ"))), "привет ёїў ѣ ґ αωά");
}

TEST(Lexer, Tokens) {
    const std::u16string text = u"max(<a,b>,\"f.dtn\"[1])+.5";
    std::vector<TokenKind> kinds;
    // The loop has no bound of its own: it moves on by each token's end and stops at End or
    // Invalid.
    for (std::size_t pos = 0;;) {
        const Token t = NextToken(text, pos);
        kinds.push_back(t.kind);
        if (t.kind == TokenKind::End || t.kind == TokenKind::Invalid) break;
        pos = t.end;
    }
    using K = TokenKind;
    // The comma in "<a,b>" yields no Comma token, and the quoted path with its "[1]" is a single
    // FileArgument.
    EXPECT_EQ(kinds, (std::vector<K>{K::FunctionName, K::LeftParen, K::Reference, K::Comma, K::FileArgument,
                                     K::RightParen, K::Operator, K::Number, K::End}));
    // pathEnd is the index of the closing quote: the opening one is at 0 and the five characters
    // of f.dtn fill 1 to 5.
    EXPECT_EQ(NextToken(u"\"f.dtn\"[1]", 0).pathEnd, 6u);
    EXPECT_EQ(NextToken(u"=", 0).kind, K::Invalid);
}

TEST(Utf, RoundTripsAndReplacesIllFormedInput) {
    // The characters take one, two, three, four and two bytes in UTF-8; the fourth needs a
    // surrogate pair in UTF-16.
    const std::string text = "aé€𝄞Ж";
    EXPECT_EQ(ToUtf8(FromUtf8(text)), text);
    EXPECT_EQ(FromUtf8("a\xC3"), u"a\uFFFD");
    EXPECT_EQ(FromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong '/'
    // A surrogate without its partner becomes the three bytes of U+FFFD.
    EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lyr::formula

namespace lyr::formula {
namespace {

TEST(Dictionary, TablesInLookupOrder) {
    const CFormulaDictionary dict;
    std::string names, counts;
    for (int i = 0; i < dict.functionCount; ++i) {
        const FunctionEntry& f = dict.functions[static_cast<std::size_t>(i)];
        names += ToUtf8(f.name) + " ";
        counts += std::to_string(f.argCount) + " ";
    }
    EXPECT_EQ(dict.functionCount, 58);
    EXPECT_EQ(names,
              "ln lg exp sqr sqrt sin cos trigen firinteg firwb firwc firwd firwe firwj firwk firwm firfk firfm firwh "
              "firfh maxfreq atan incfall incrise singen stddev crestfactor max mean min firl firh threshd threshu "
              "timeshift noiseb noisep noised greater firbs firbp equal firbsin firbcos geterodin fmgen equal3 amgen "
              "pulsegen stepgen pwlgen firafch impwidth radiotoner radiotoneg radiolfm radiologfm radiophm ");
    // The 100 of stepgen and pwlgen stands for a varying number of arguments, not for a required
    // count.
    EXPECT_EQ(counts,
              "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 2 2 2 2 2 2 2 2 2 2 2 2 2 2 3 3 3 3 3 3 3 3 4 7 "
              "100 100 2 3 3 3 4 4 4 ");
    const FunctionEntry* pwl = dict.FindFunction(u"pwlgen");
    ASSERT_NE(pwl, nullptr);
    EXPECT_EQ(ToUtf8(pwl->prototype), "pwlgen(T1, V1, T2, V2...");
    EXPECT_EQ(ToUtf8(pwl->description), "Генератор кусочно-линейного сигнала");
    EXPECT_EQ(ToUtf8(dict.FindFunction(u"firwb")->description), "firwb(<chan>)");
    // The lookup is exact, so a caller must lower-case a function name first; that is how "Max("
    // still converts.
    EXPECT_EQ(dict.FindFunction(u"Max"), nullptr);

    std::u16string symbols;
    for (int i = 0; i < dict.operatorCount; ++i) symbols += dict.operators[static_cast<std::size_t>(i)].symbol;
    EXPECT_EQ(symbols, u"+*-/%^!|");
    // The sum's description begins with a Latin C, as the string table has it.
    EXPECT_EQ(ToUtf8(dict.operators[0].description), "C\xD1\x83мма двух аргументов");

    std::string constants;
    for (int i = 0; i < dict.constantCount; ++i)
        constants += ToUtf8(dict.constants[static_cast<std::size_t>(i)].name) + " ";
    // "exp" is in the function table too; the two tables are searched separately.
    EXPECT_EQ(constants, "time whitenoise g e k pi exp me mp c r ");
    EXPECT_EQ(ToUtf8(dict.FindConstant(u"time")->description), "Время Lyr-сервера");
    EXPECT_EQ(dict.FindConstant(u"PI"), nullptr);
}

TEST(Dictionary, ChannelTableHoldsAtMost400) {
    CFormulaDictionary dict;
    for (int i = 0; i < CFormulaDictionary::kChannelCapacity; ++i)
        ASSERT_TRUE(dict.AddChannel({u"c" + FromUtf8(std::to_string(i)), i, i, 10.0f, true}));
    // The refused channel must leave the count at 400.
    EXPECT_FALSE(dict.AddChannel({u"one too many", 0, 0, 10.0f, false}));
    EXPECT_EQ(dict.channelCount, 400);
    // Every entry was added with its flag set, so the loop below would catch one that the clearing
    // missed.
    dict.ClearUsedFlags();
    for (const ChannelEntry& ch : dict.channels) EXPECT_FALSE(ch.used);
}

}  // namespace
}  // namespace lyr::formula
