#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>

#include "formula/engine/Compiler.h"
#include "formula/engine/FirFilters.h"
#include "formula/engine/NodeRegistry.h"
#include "formula/engine/tests/measurement_leaves.h"
#include "platform/text/TextUtf.h"

namespace lyr::formula {
namespace {

using nodetest::Build;
using nodetest::Const;
using nodetest::Fn;
using nodetest::RunBlocks;

constexpr double kTick = 2.4e9;
constexpr double kPi = std::numbers::pi;

NodeContext Ctx(int n, double tick = kTick) {
    NodeContext c;
    c.n = n;
    c.tickRate = tick;
    return c;
}

std::unique_ptr<COperation> Sine(const NodeContext& c, double f) {
    return Fn(c, [f](double t) { return std::sin(2 * kPi * f * t); });
}

// Amplitude of the steady tone in the last `count` samples: sqrt(2) times their RMS.
double Amplitude(const std::vector<float>& y, std::size_t count) {
    double s = 0;
    for (std::size_t i = y.size() - count; i < y.size(); ++i) s += static_cast<double>(y[i]) * y[i];
    return std::sqrt(2.0 * s / static_cast<double>(count));
}

struct TapRuleCase {
    int n;
    double tick;
    double fc;
    int taps;
};

TEST(FirTapCount, FollowsTheTickRateAndTheLowestFrequency) {
    const TapRuleCase cases[] = {
        {5000, kTick, 0.1, 720},                // 50 kHz: tick rate bound
        {100, kTick, 0.1, 2000},                // 1 kHz: capped at 2000
        {1000, kTick, 0.0001, 20000},           // 1 Hz at 10 kHz: 2 / fc, below the bound of 36000
        {1000, kTick, 0.00001, 36000},          // 2 / fc above the processor bound
        {1000, 1e13, 1e-13, kMaxDesignedTaps},  // 2 / fc far beyond any capacity
        {1000, 0.0, 0.1, 20},                   // no tick rate: the floor
        {5000, 1e6, 0.1, 20},                   // slow processor: still the floor
    };
    for (const auto& c : cases) EXPECT_EQ(FirTapCount(c.n, c.tick, c.fc), c.taps) << "n " << c.n << " fc " << c.fc;
}

struct ToneCase {
    const char* name;
    const char* function;
    int n;
    float f1, f2;  // parameters
    double tone;   // Hz; 0 for the alternating signal at half the rate
    double gain;
    double tolerance;
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class FirTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(FirTone, PassesOrStopsTheTone) {
    const ToneCase& c = GetParam();
    const NodeContext ctx = Ctx(c.n);
    std::vector<std::unique_ptr<COperation>> ops;
    if (c.tone > 0)
        ops.push_back(Sine(ctx, c.tone));
    else
        ops.push_back(Fn(ctx, [n = c.n](double t) { return std::cos(kPi * std::round(t * 10 * n)); }));
    ops.push_back(Const(ctx, c.f1));
    if (std::string(c.function) != "firl" && std::string(c.function) != "firh") ops.push_back(Const(ctx, c.f2));
    NodeFactory make = Nodes().Find(std::u16string(c.function, c.function + std::strlen(c.function)));
    ASSERT_NE(make, nullptr);
    auto node = make(ctx, std::move(ops));
    auto* fir = dynamic_cast<CODesignedFir*>(node.get());
    ASSERT_NE(fir, nullptr);
    // Run until the delay line holds only the tone, then one block more.
    node->Calculate(0.0);
    const int blocks = fir->TapCount() / c.n + 2;
    std::vector<float> y = RunBlocks(*node, 0.1, blocks);
    // The alternating signal's amplitude is its RMS, not sqrt(2) times it.
    const double amplitude = Amplitude(y, static_cast<std::size_t>(c.n)) / (c.tone > 0 ? 1.0 : std::sqrt(2.0));
    EXPECT_NEAR(amplitude, c.gain, c.tolerance);
    if (std::string(c.function) == "firh" || std::string(c.function) == "firbs") {
        EXPECT_EQ(fir->TapCount() % 2, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirTone,
    ::testing::Values(ToneCase{"firl passband", "firl", 1000, 1000, 0, 200, 1.0, 0.01},
                      ToneCase{"firl stopband", "firl", 1000, 1000, 0, 3000, 0.0, 0.01},
                      ToneCase{"firl above half the rate designs at 0.4999", "firl", 1000, 20000, 0, 4500, 1.0, 0.01},
                      ToneCase{"firl of 0 Hz is a very low cut-off", "firl", 1000, 0, 0, 100, 0.0, 0.01},
                      ToneCase{"firh stopband", "firh", 1000, 1000, 0, 100, 0.0, 0.01},
                      ToneCase{"firh passes half the rate (rule gives 2000 taps)", "firh", 1000, 1000, 0, 0, 1.0, 0.01},
                      ToneCase{"firh passes half the rate at 50 kHz (720 taps)", "firh", 5000, 5000, 0, 0, 1.0, 0.01},
                      ToneCase{"firbp centre", "firbp", 1000, 1000, 2000, 1500, 1.0, 0.01},
                      ToneCase{"firbp below", "firbp", 1000, 1000, 2000, 300, 0.0, 0.01},
                      ToneCase{"firbp above, edges reversed", "firbp", 1000, 2000, 1000, 3500, 0.0, 0.01},
                      ToneCase{"firbs centre", "firbs", 1000, 1000, 2000, 1500, 0.0, 0.01},
                      ToneCase{"firbs below", "firbs", 1000, 2000, 1000, 300, 1.0, 0.01},
                      ToneCase{"firbs passes half the rate", "firbs", 1000, 1000, 2000, 0, 1.0, 0.01}));

TEST(FirNodes, TapCountsAtTheRuleCases) {
    // 720 taps at 50 kHz, 2000 at 1 kHz, 20000 for 1 Hz at 10 kHz.
    struct {
        int n;
        float F;
        int taps;
    } cases[] = {{5000, 5000, 720}, {100, 10, 2000}, {1000, 1, 20000}};
    for (const auto& c : cases) {
        const NodeContext ctx = Ctx(c.n);
        auto node = Build<COFirl>(ctx, Sine(ctx, 1), Const(ctx, c.F));
        node->Calculate(0.0);
        EXPECT_EQ(static_cast<COFirl&>(*node).TapCount(), c.taps) << "n " << c.n;
    }
}

TEST(FirNodes, BandPassOfEqualFrequenciesIsWidenedByATenThousandth) {
    const NodeContext ctx = Ctx(1000);
    auto same = Build<COFirbp>(ctx, Sine(ctx, 1000), Const(ctx, 1000), Const(ctx, 1000));
    auto wide = Build<COFirbp>(ctx, Sine(ctx, 1000), Const(ctx, 1000), Const(ctx, 1001));
    std::vector<float> a = RunBlocks(*same, 0.0, 3), b = RunBlocks(*wide, 0.0, 3);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_FLOAT_EQ(a[i], b[i]) << i;
}

// A parameter that is `before` for its first `calls` evaluations and `after` from then on.
class SwitchLeaf : public COperation {
public:
    SwitchLeaf(const NodeContext& c, float before, float after, int calls)
        : COperation(c), m_before(before), m_after(after), m_calls(calls) {}

protected:
    void Compute(double, float* out) override { std::fill_n(out, m_n, m_count++ < m_calls ? m_before : m_after); }

private:
    float m_before, m_after;
    int m_calls, m_count = 0;
};

TEST(FirNodes, ChangeOfCutOffRedesignsAndKeepsTheDelayLine) {
    // After the change the filter equals one that had the new cut-off from the start: the
    // new taps meet the same past inputs.
    const NodeContext ctx = Ctx(1000);
    auto noise = [](double t) { return std::sin(7777.7 * t * t) + std::cos(313.0 * t); };
    auto changed = Build<COFirl>(ctx, Fn(ctx, noise), std::make_unique<SwitchLeaf>(ctx, 100.0f, 2000.0f, 3));
    auto fresh = Build<COFirl>(ctx, Fn(ctx, noise), Const(ctx, 2000));
    std::vector<float> a = RunBlocks(*changed, 0.0, 6), b = RunBlocks(*fresh, 0.0, 6);
    EXPECT_GT(std::fabs(a[2500] - b[2500]), 1e-3);
    for (std::size_t i = 3000; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-5) << i;
}

TEST(FirNodes, IntegratorOfAConstantGrowsByOnePerSample) {
    const NodeContext ctx = Ctx(1000);
    auto node = Build<COFirInteg>(ctx, Const(ctx, 1));
    std::vector<float> y = RunBlocks(*node, 0.0, 3);
    for (std::size_t i : {std::size_t{0}, std::size_t{999}, std::size_t{1000}, std::size_t{2999}})
        EXPECT_EQ(y[i], static_cast<float>(i + 1));
}

TEST(FirBsin, LengthRule) {
    struct {
        double b, fs;
        int taps;
    } cases[] = {
        {0.01, 10000, 10000},         // 1 / b = 100 is below 10^8 / fs
        {1.0 / 65536, 10000, 65536},  // 1 / b above the floor
        {2.0, 10000, 10000},          // bandwidth above the rate: 1 / b is 0
        {0.0, 10000, 10000},         {-0.5, 10000, 10000},
        {0.01, 50, kMaxBsinTaps},  // below 100 Hz the floor exceeds the capacity
    };
    for (const auto& c : cases) EXPECT_EQ(BsinTapCount(c.b, c.fs), c.taps) << "b " << c.b << " fs " << c.fs;
}

TEST(FirBsin, SineAndCosineFiltersAreAQuadraturePair) {
    // At the taps' own frequency both give 1/sqrt(2) of the input, 90 degrees apart, so the
    // envelope sqrt(s^2 + c^2) is flat; far from it both are small.
    for (double tone : {1000.0, 3000.0}) {
        const NodeContext ctx = Ctx(1000);
        auto s = Build<COFirbsin>(ctx, Sine(ctx, tone), Const(ctx, 1000), Const(ctx, 100));
        auto c = Build<COFirbcos>(ctx, Sine(ctx, tone), Const(ctx, 1000), Const(ctx, 100));
        std::vector<float> ys = RunBlocks(*s, 0.0, 12), yc = RunBlocks(*c, 0.0, 12);
        EXPECT_EQ(static_cast<COFirbsin&>(*s).TapCount(), 10000);
        for (std::size_t i = ys.size() - 1000; i < ys.size(); ++i) {
            const double env = std::hypot(ys[i], yc[i]);
            ASSERT_NEAR(env, tone == 1000.0 ? std::sqrt(0.5) : 0.0, 0.01) << i;
        }
    }
}

TEST(FirBsin, BandwidthAboveTheRateRunsAtTheFloorLength) {
    const NodeContext ctx = Ctx(1000);
    auto s = Build<COFirbsin>(ctx, Sine(ctx, 50), Const(ctx, 50), Const(ctx, 20000));
    std::vector<float> y = RunBlocks(*s, 0.0, 2);
    EXPECT_EQ(static_cast<COFirbsin&>(*s).TapCount(), 10000);
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
}

TEST(Geterodin, ShiftsTheBandDownAndLowPassesIt) {
    // Oscillator at 1100 - 100 = 1000 Hz, low-pass at 200 Hz: 1050 Hz becomes 50 Hz at half
    // amplitude; 3000 Hz lands at 2000 and 4000 Hz and is removed.
    for (double tone : {1050.0, 3000.0}) {
        const NodeContext ctx = Ctx(1000);
        auto g = Build<COGeterodin>(ctx, Sine(ctx, tone), Const(ctx, 1100), Const(ctx, 100));
        std::vector<float> y = RunBlocks(*g, 10.0, 4);
        EXPECT_EQ(static_cast<COGeterodin&>(*g).TapCount(), 2000);
        EXPECT_NEAR(Amplitude(y, 1000), tone == 1050.0 ? 0.5 : 0.0, 0.01) << tone;
    }
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A ".dtn" text: header "... до <max> Гц, шаг - <step> Гц)" in Windows-1251, then
// "<frequency>\t<value>" lines.
std::string Dtn(double maxF, double step, const std::function<double(double)>& value) {
    std::string s = "\xc0\xd7\xd5 0 \xe4\xee " + std::to_string(static_cast<int>(maxF)) + " \xc3\xf6, \xf8\xe0\xe3 - " +
                    std::to_string(step) + " \xc3\xf6)\r\n";
    for (double f = 0; f < maxF; f += step) s += std::to_string(f) + "\t" + std::to_string(value(f)) + "\r\n";
    return s;
}

struct AfchCase {
    const char* name;
    double tone;
    double gain;
};

TEST(Firafch, FilterFollowsTheFileResponse) {
    const NodeContext ctx = Ctx(1000);
    const std::string flat = WriteFile("flat.dtn", Dtn(5000, 10, [](double) { return -3.0; }));
    const std::string step = WriteFile("step.dtn", Dtn(5000, 10, [](double f) { return f < 2000 ? 0.0 : -1.0; }));
    const struct {
        const std::string* file;
        double tone, gain;
    } cases[] = {{&flat, 100, 1.0}, {&flat, 1000, 1.0}, {&flat, 4000, 1.0}, {&step, 1000, 1.0}, {&step, 3500, 0.1}};
    for (const auto& c : cases) {
        auto file = Nodes().FileFactory()(ctx, *c.file, 1);
        auto node = Build<COFirafch>(ctx, Sine(ctx, c.tone), std::move(file));
        std::vector<float> y = RunBlocks(*node, 0.0, 4);
        EXPECT_EQ(static_cast<COFirafch&>(*node).Taps().size(), 2000u);
        EXPECT_NEAR(Amplitude(y, 1000), c.gain, 0.02) << *c.file << " at " << c.tone << " Hz";
    }
}

TEST(Firafch, RefusedAboveFiftyKilohertz) {
    try {
        COFirafch node(Ctx(5001));
        FAIL() << "built at 50010 Hz";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("50010 Hz"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(COFirafch node(Ctx(5000)));
}

TEST(FirNodes, EveryFunctionIsRegistered) {
    for (const char16_t* name :
         {u"firl", u"firh", u"firbp", u"firbs", u"firbsin", u"firbcos", u"geterodin", u"firinteg", u"firafch"})
        EXPECT_NE(Nodes().Find(name), nullptr);
    EXPECT_NE(Nodes().FileFactory(), nullptr);
}

}  // namespace
}  // namespace lyr::formula

namespace lyr::formula {
namespace {

TEST(FirNodes, RestartStartsAfresh) {
    // After Restart the node gives what a new node gives over the same input.
    for (const char16_t* name : {u"firl", u"firbsin", u"geterodin", u"firinteg", u"firwk"}) {
        const NodeContext ctx = Ctx(640);
        auto make = [&] {
            std::vector<std::unique_ptr<COperation>> ops;
            ops.push_back(Fn(ctx, [](double t) { return std::sin(2 * kPi * 37.0 * t) + 0.5; }));
            ops.push_back(Const(ctx, 40));
            ops.push_back(Const(ctx, 60));
            return Nodes().Find(name)(ctx, std::move(ops));
        };
        auto used = make();
        RunBlocks(*used, 0.0, 3);
        used->Restart();
        auto fresh = make();
        std::vector<float> a = RunBlocks(*used, 0.0, 2), b = RunBlocks(*fresh, 0.0, 2);
        for (std::size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(a[i], b[i]) << std::string(name, name + 5).c_str() << " sample " << i;
    }
}

}  // namespace
}  // namespace lyr::formula

namespace lyr::formula {
namespace {

TEST(FirNodes, NegativeHighPassCutOffIsReportedAndGivesZeros) {
    // firl clamps a cut-off not above 0 (the design gets 0.00001 and refuses nothing; only the
    // resolution note says that such a cut-off is beyond the taps); firh hands a negative one to
    // the design, which reports it.
    const NodeContext ctx = Ctx(1000);
    ClearMathErrorLog();
    auto low = Build<COFirl>(ctx, Sine(ctx, 10), Const(ctx, -100));
    RunBlocks(*low, 0.0, 2);
    EXPECT_EQ(MathErrorLog().find(u"FirLowpass"), std::u16string::npos);
    ClearMathErrorLog();
    auto high = Build<COFirh>(ctx, Sine(ctx, 10), Const(ctx, -100));
    std::vector<float> y = RunBlocks(*high, 0.0, 2);
    EXPECT_FALSE(MathErrorLog().empty());
    for (float v : y) ASSERT_EQ(v, 0.0f);
    const std::u16string once = MathErrorLog();
    RunBlocks(*high, 0.2, 2);
    EXPECT_EQ(MathErrorLog(), once) << "reported once per change, not every block";
}

TEST(FirNodes, TapsTooFewForTheBandAreReportedOnce) {
    // At 50 kHz a 60 Hz low-pass or a 45..55 Hz band-pass needs more taps than the rule gives
    // (transition about 3.1 fs / L); a 2 kHz low-pass does not. Reported once, naming the function.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<COperation>(const NodeContext&)> make;
        bool reported;
    } cases[] = {
        {"firl", [](const NodeContext& c) { return Build<COFirl>(c, Sine(c, 50), Const(c, 60)); }, true},
        {"firbp", [](const NodeContext& c) { return Build<COFirbp>(c, Sine(c, 50), Const(c, 45), Const(c, 55)); },
         true},
        {"firl", [](const NodeContext& c) { return Build<COFirl>(c, Sine(c, 50), Const(c, 2000)); }, false},
    };
    for (const Case& c : cases) {
        NodeContext ctx = Ctx(5000);
        ctx.tickRate = 2.4e9;
        ClearMathErrorLog();
        auto node = c.make(ctx);
        RunBlocks(*node, 0.0, 3);
        const std::u16string log = MathErrorLog();
        EXPECT_EQ(log.find(u"transition width") != std::u16string::npos, c.reported) << c.name;
        if (c.reported) {
            EXPECT_NE(log.find(lyr::Utf8ToUtf16Lossy(c.name)), std::u16string::npos);
            EXPECT_EQ(log.find(u"transition width", log.find(u"transition width") + 1), std::u16string::npos);
        }
    }
    ClearMathErrorLog();
}

}  // namespace
}  // namespace lyr::formula
