#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "formula/engine/Compiler.h"
#include "formula/engine/Lexer.h"
#include "platform/dsp/MathError.h"

namespace lyr::formula {
namespace {

std::u16string Message(const char* shortenedContext, const char* routine, int status) {
    return FromUtf8(std::string("\nОшибка при математической обработке: ") + shortenedContext +
                    "Внутренняя функция выражения: " + routine + ",\nКод ошибки: " + std::to_string(status));
}

int Count(const std::u16string& text, std::u16string_view part) {
    int n = 0;
    for (std::size_t pos = text.find(part); pos != std::u16string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

class MathErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override { ClearMathErrorLog(); }
    void TearDown() override { ClearMathErrorLog(); }
};

TEST_F(MathErrorLogTest, AppendsNewContextsAndRestartsOnARepeatedOne) {
    EXPECT_EQ(OnMathError(-1, "ln", "> ln of a value not above 0 ", "file.cpp", 12, nullptr), 0);
    const std::u16string first = Message("ln of a value not above 0 ", "ln", -1);
    EXPECT_EQ(MathErrorLog(), first);

    OnMathError(-2, "firDesign", "> cut-off frequency out of range ", nullptr, 0, nullptr);
    const std::u16string second = Message("cut-off frequency out of range ", "firDesign", -2);
    EXPECT_EQ(MathErrorLog(), first + second);

    // The first context again: the log holds that message alone.
    OnMathError(-3, "lg", "##ln of a value not above 0 ", nullptr, 0, nullptr);
    EXPECT_EQ(MathErrorLog(), Message("ln of a value not above 0 ", "lg", -3));

    ClearMathErrorLog();
    EXPECT_TRUE(MathErrorLog().empty());
}

TEST_F(MathErrorLogTest, ShortAndMissingTextsAndUtf8) {
    OnMathError(-1, nullptr, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(MathErrorLog(), Message("", "", -1));
    OnMathError(-4, "sqrt", "x", nullptr, 0, nullptr);  // shorter than the two characters left out
    EXPECT_EQ(MathErrorLog(), Message("", "sqrt", -4));

    ClearMathErrorLog();
    OnMathError(-1, "ln", "> логарифм ", nullptr, 0, nullptr);
    EXPECT_EQ(MathErrorLog(), Message("логарифм ", "ln", -1));
}

TEST_F(MathErrorLogTest, ReachedThroughTheSignalProcessingHook) {
    const dsp::MathErrorHook previous = dsp::SetMathErrorHook(&OnMathError);
    dsp::ReportMathError(dsp::kStsDomain, "sqrt", "> square root of a negative ");
    dsp::SetMathErrorHook(previous);
    EXPECT_EQ(MathErrorLog(), Message("square root of a negative ", "sqrt", dsp::kStsDomain));
}

TEST_F(MathErrorLogTest, ConcurrentReportsKeepWholeMessages) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            const std::string context = "> thread " + std::to_string(t) + " ";
            for (int i = 0; i < 200; ++i) {
                OnMathError(-1, "ln", context.c_str(), nullptr, 0, nullptr);
                (void)MathErrorLog();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    const std::u16string log = MathErrorLog();
    const int messages = Count(log, u"\nОшибка при математической обработке: ");
    EXPECT_GE(messages, 1);
    EXPECT_LE(messages, 8);
    EXPECT_EQ(Count(log, u",\nКод ошибки: -1"), messages);
}

}  // namespace
}  // namespace lyr::formula
