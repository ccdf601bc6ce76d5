// The FIR and vibration functions through the compiler and the tree builder.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>

#include "formula/engine/FirFilters.h"
#include "formula/engine/tests/tree_test_slot.h"
#include "platform/text/TextUtf.h"

namespace lyr::formula {
namespace {
using testing::TestSlot;

// Widens char by char, which is right for ASCII only. Paths that may hold other characters go
// through Utf8ToUtf16Lossy instead.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string DtnPath() {
    // The process id keeps test processes running side by side from writing the same file. The
    // blanks in the name also send a quoted argument with blanks through RemoveBlanks.
    const std::string path = ::testing::TempDir() + "tree flat " + std::to_string(getpid()) + ".dtn";
    std::string s = "\xc0\xd7\xd5 0 \xe4\xee 5000 \xc3\xf6, \xf8\xe0\xe3 - 10 \xc3\xf6)\r\n";
    // Lines for 0 to 4990 Hz make 500 values, just what a 10 kHz rate needs at this step: 5000 /
    // 10.
    for (int f = 0; f < 5000; f += 10) s += std::to_string(f) + "\t0\r\n";
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is used.
    std::ofstream(path, std::ios::binary) << s;
    return path;
}

TEST(FirTree, FileArgumentOutsideTheBasicPlaneOpensThatFileAndAnUnreadableOneIsReported) {
    // A response of 1 everywhere, at a path with a character beyond U+FFFF (a treble clef).
    const std::string path = ::testing::TempDir() + "resp \xF0\x9D\x84\x9E " + std::to_string(getpid()) + ".dtn";
    std::string s = "\xc0\xd7\xd5 0 \xe4\xee 5000 \xc3\xf6, \xf8\xe0\xe3 - 10 \xc3\xf6)\r\n";
    // The value 1 tells a file that was read from the 0 that an unreadable one gives below.
    for (int f = 0; f < 5000; f += 10) s += std::to_string(f) + "\t1\r\n";
    std::ofstream(path, std::ios::binary) << s;
    TestSlot slot({{u"A", 1000.0f, 0}});
    // This is already postfix, so no conversion takes part and the file argument is the whole
    // tree.
    ASSERT_TRUE(slot.Build(u"\"" + lyr::Utf8ToUtf16Lossy(path) + u"\"[1] "));
    EXPECT_EQ(slot.First(), 1.0f);
    std::remove(path.c_str());

    // Gone since the conversion: the flat response, and one message naming the path.
    ClearMathErrorLog();
    // The build still succeeds: a missing file is reported in the math error log, not as a build
    // failure.
    ASSERT_TRUE(slot.Build(u"\"" + lyr::Utf8ToUtf16Lossy(path) + u"\"[1] "));
    EXPECT_EQ(slot.First(), 0.0f);
    const std::u16string log = MathErrorLog();
    EXPECT_NE(log.find(lyr::Utf8ToUtf16Lossy(path)), std::u16string::npos);
    EXPECT_EQ(log.find(u"Ошибка", log.find(u"Ошибка") + 1), std::u16string::npos);  // once
    ClearMathErrorLog();
}

// Holds the slot and the build result together, because the tree hangs from slot.worker.root and
// is run after Build has returned.
struct Slot {
    explicit Slot(float rate)
        : slot({{u"A", rate, 0,
                 [rate](int64_t k) { return static_cast<float>(std::sin(2 * std::numbers::pi * 10.0 * k / rate)); }}}) {
    }
    TestSlot slot;
    BuildStatus status;
};

// Builds `formula` over channel A (a 10 Hz sine at `rate`) with the tick rate 2.4e9.
std::unique_ptr<Slot> Build(const std::string& formula, float rate) {
    auto s = std::make_unique<Slot>(rate);
    // Set before the tree is built, since the filters derive their tap counts from it.
    s->slot.worker.tickRate = 2.4e9;
    ConversionError error;
    const std::u16string postfix = ConvertToPostfix(RemoveBlanks(U(formula)), s->slot.dictionary, &error);
    // A failed conversion is signalled by the word "error" as the result. The prefix in the reason
    // tells it from a refusal by the tree builder.
    if (postfix == u"error") {
        s->status = BuildStatus{false, "conversion: " + error.reason};
        return s;
    }
    s->status = s->slot.Build(postfix, {u"A"});
    return s;
}

TEST(FirTree, EveryFunctionBuildsAndRuns) {
    const std::string dtn = DtnPath();
    // The rates respect the filters' limits: 6400 is 10 * 640 for firwk, and firwh needs more than
    // 5000 Hz.
    const struct {
        std::string formula;
        float rate;
    } cases[] = {
        {"firl(<A>, 100)", 10000},
        {"firh(<A>, 100)", 10000},
        {"firbp(<A>, 5, 50)", 10000},
        {"firbs(<A>, 5, 50)", 10000},
        {"firbsin(<A>, 10, 5)", 10000},
        {"firbcos(<A>, 10, 5)", 10000},
        {"geterodin(<A>, 5, 15)", 10000},
        {"firinteg(<A>)", 10000},
        {"firafch(<A>, \"" + dtn + "\"[1])", 10000},
        {"firwb(<A>)", 6400},
        {"firwc(<A>)", 6400},
        {"firwd(<A>)", 6400},
        {"firwe(<A>)", 6400},
        {"firwj(<A>)", 6400},
        {"firwk(<A>)", 6400},
        {"firwm(<A>)", 6400},
        {"firfk(<A>)", 6400},
        {"firfm(<A>)", 6400},
        {"firwh(<A>)", 10000},
        {"firfh(<A>)", 10000},
    };
    for (const auto& c : cases) {
        auto s = Build(c.formula, c.rate);
        ASSERT_TRUE(s->status.ok) << c.formula << ": " << s->status.reason;
        // Finite output alone would also pass for a filter that gives nothing but zeros, so the
        // summed squares must be above 0.
        double energy = 0;
        for (int b = 0; b < 5; ++b) {
            const float* y = s->slot.worker.root->Calculate(0.1 * b);
            // A block is 0.1 s, so 1000 samples at 10 kHz and 640 at 6400 Hz. The returned pointer
            // carries no length, so this bound must match the block size.
            for (int i = 0; i < static_cast<int>(c.rate / 10); ++i) {
                ASSERT_TRUE(std::isfinite(y[i])) << c.formula << " block " << b << " sample " << i;
                energy += static_cast<double>(y[i]) * y[i];
            }
        }
        EXPECT_GT(energy, 0.0) << c.formula;
    }
}

TEST(FirTree, TheTickRateReachesTheFilters) {
    // 1 Hz at 10 kHz: 2 / fc = 20000 taps, below the bound of 36000 for 2.4e9 ticks per second.
    auto s = Build("firl(<A>, 1)", 10000);
    ASSERT_TRUE(s->status.ok) << s->status.reason;
    // The cut-off is an operand whose value is known only once a block is calculated, so this must
    // come before TapCount.
    s->slot.worker.root->Calculate(0.0);
    auto* fir = dynamic_cast<CODesignedFir*>(s->slot.worker.root.get());
    ASSERT_NE(fir, nullptr);
    EXPECT_EQ(fir->TapCount(), 20000);
}

TEST(FirTree, RatesTheFiltersCannotRunAtAreRefusedWithTheReason) {
    const std::string dtn = DtnPath();
    // Each rate breaks one limit: 10000 / 640 = 15.625 is not whole, 320 is under the minimum,
    // 5000 shows that its bound is exclusive, and 100000 is twice the maximum.
    const struct {
        std::string formula;
        float rate;
        const char* reason;
    } cases[] = {
        {"firwk(<A>)", 10000, "multiple of 640 Hz"},
        {"firwk(<A>)", 320, "at least 640 Hz"},
        {"firwh(<A>)", 5000, "above 5000 Hz"},
        {"firafch(<A>, \"" + dtn + "\"[1])", 100000, "up to 50000 Hz"},
    };
    for (const auto& c : cases) {
        auto s = Build(c.formula, c.rate);
        // EXPECT rather than ASSERT lets the remaining formulas run after one fails.
        EXPECT_FALSE(s->status.ok) << c.formula;
        EXPECT_NE(s->status.reason.find(c.reason), std::string::npos) << c.formula << ": " << s->status.reason;
    }
}

}  // namespace
}  // namespace lyr::formula
