/*
 * Checks the text that math error reports leave in one log shared by the whole process. Reports
 * arrive by calling OnMathError directly, through the signal processing hook, or from a node whose
 * computation throws, and expected texts are built with Message. Because the log outlives a test
 * and its content decides whether a report is appended or restarts it, the fixture clears it
 * before and after each test.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "formula/engine/Compiler.h"
#include "formula/engine/ErrorSink.h"
#include "formula/engine/Lexer.h"
#include "formula/engine/Operation.h"
#include "platform/dsp/MathError.h"

namespace lyr::formula {
namespace {

// Takes the context as the log shows it, with its first two characters already dropped. No
// separator is added after it, so the trailing space must be part of the argument.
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
    // This report differs in prefix, routine and status, yet counts as a repeat: the context is
    // compared without its first two characters. The second message is dropped too.
    EXPECT_EQ(MathErrorLog(), Message("ln of a value not above 0 ", "lg", -3));

    ClearMathErrorLog();
    EXPECT_TRUE(MathErrorLog().empty());
}

TEST_F(MathErrorLogTest, ShortAndMissingTextsAndUtf8) {
    OnMathError(-1, nullptr, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(MathErrorLog(), Message("", "", -1));
    OnMathError(-4, "sqrt", "x", nullptr, 0, nullptr);  // shorter than the two characters left out
    // "x" shortens to an empty context, the same as the null one before it, so the log restarts
    // instead of growing.
    EXPECT_EQ(MathErrorLog(), Message("", "sqrt", -4));

    ClearMathErrorLog();
    OnMathError(-1, "ln", "> логарифм ", nullptr, 0, nullptr);
    EXPECT_EQ(MathErrorLog(), Message("логарифм ", "ln", -1));
}

TEST_F(MathErrorLogTest, ReachedThroughTheSignalProcessingHook) {
    const dsp::MathErrorHook previous = dsp::SetMathErrorHook(&OnMathError);
    dsp::ReportMathError(dsp::kStsDomain, "sqrt", "> square root of a negative ");
    // The hook is global, so the previous one goes back before anything is checked.
    dsp::SetMathErrorHook(previous);
    EXPECT_EQ(MathErrorLog(), Message("square root of a negative ", "sqrt", dsp::kStsDomain));
}

// A node whose computation throws: the block stays, the failure is logged naming the slot.
class Throwing final : public COperation {
public:
    explicit Throwing(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double, float* out) override {
        out[0] = 7.0f;
        throw std::runtime_error("broken on purpose");
    }
};

TEST_F(MathErrorLogTest, SlotSinksNameTheirSlotForNodesAndForTheLibrary) {
    InstallMathErrorHook();
    const ErrorSink sink(4, u"F5");
    dsp::ReportMathError(dsp::kStsDomain, "Ln", "  argument of the logarithm not above 0 ");
    {
        // Reports of the signal processing layer carry the thread's bound sink.
        dsp::ScopedMathErrorUser user(&sink);
        dsp::ReportMathError(dsp::kStsDomain, "Ln", "  argument of the logarithm not above 0 ");
    }
    // The slot label makes the second context different from the first, so both messages stay
    // although the reported text is identical.
    EXPECT_EQ(MathErrorLog(), Message("argument of the logarithm not above 0 ", "Ln", dsp::kStsDomain) +
                                  Message("F5: argument of the logarithm not above 0 ", "Ln", dsp::kStsDomain));

    ClearMathErrorLog();
    NodeContext ctx;
    ctx.n = 4;
    ctx.errors = &sink;
    Throwing node(ctx);
    // Calculate catches the exception and still returns the block, with the value written before
    // the throw.
    EXPECT_EQ(node.Calculate(0.0)[0], 7.0f);
    EXPECT_EQ(MathErrorLog(), Message("F5: broken on purpose ", "Calculate", dsp::kStsFailure));
    // Without a label of its own, a sink is named by its index counted from one: 0 gives 1.
    EXPECT_EQ(ErrorSink(0).Label(), u"формула 1");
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
    // Each thread repeats its own context, and a repeat restarts the log, so it ends with between
    // one and eight messages, depending on timing.
    EXPECT_GE(messages, 1);
    EXPECT_LE(messages, 8);
    // Equal counts of openings and endings show that no message was torn by another thread.
    EXPECT_EQ(Count(log, u",\nКод ошибки: -1"), messages);
}

}  // namespace
}  // namespace lyr::formula
