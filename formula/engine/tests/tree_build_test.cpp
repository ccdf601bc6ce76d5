// Building trees from postfix strings: block size, binding, rejection of malformed input.

#include <gtest/gtest.h>

#include <string>

#include "formula/engine/Channel.h"
#include "formula/engine/Leaves.h"
#include "formula/engine/tests/tree_test_slot.h"

namespace lyr::formula {
namespace {

using testing::FakeChannel;
using testing::TestSlot;

// The order matters to the tests. Index 0, the clock at 1000 Hz, sets the block size of formulas
// that use no channel; A is the fastest; "with space" is expected at index 4 with id 104; and "pi"
// shares its name with a constant.
std::vector<FakeChannel> Channels() {
    return {{u"clock", 1000.0f, 0},
            {u"A", 10000.0f, 0, [](int64_t k) { return static_cast<float>(k); }},
            {u"B", 1000.0f, 0},
            {u"pi", 1000.0f, 0},
            {u"with space", 1000.0f, 0}};
}

// The token has to bring its own trailing blank, since nothing is put between the copies.
std::u16string Repeat(std::u16string_view token, int times) {
    std::u16string s;
    for (int i = 0; i < times; ++i) s += token;
    return s;
}

// Each reason is only a fragment that must occur somewhere in the reported text. The last case
// pushes 51 ones before the first operator, so it passes the limit while still reading operands.
TEST(TreeBuild, MalformedPostfixIsRejectedWithAReason) {
    struct Case {
        std::u16string postfix;
        std::string reason;
    } cases[] = {
        {u"<A> + <B> ", "'+' takes 2 operands but finds 1"},  // what "(<A>+)<B>" converts to
        {u"+ ", "'+' takes 2 operands but finds 0"},
        {u"! ", "'!' takes 1 operands but finds 0"},
        {u"1 2 ", "leaves 2 nodes"},
        {u"1 2 equal ", "'equal' takes 3 operands but finds 2"},
        {u"sin ", "'sin' takes 1 operands"},
        {u"1 nosuch ", "unknown function or token 'nosuch'"},
        {u"1.2.3 ", "'1.2.3' is not a number"},
        {u"<A ", "unterminated reference"},
        {u"0 1 41 stepgen ", "stepgen needs 2 to 40 arguments"},
        {u"0 1 1 pwlgen ", "pwlgen needs 2 to 40 arguments"},
        {Repeat(u"1 ", 51) + Repeat(u"+ ", 50), "more than 50 pending nodes"},
    };
    for (const Case& c : cases) {
        TestSlot slot(Channels());
        const BuildStatus status = slot.Build(c.postfix, {u"A", u"B"});
        EXPECT_FALSE(status.ok) << std::string(c.postfix.begin(), c.postfix.end());
        EXPECT_NE(status.reason.find(c.reason), std::string::npos) << status.reason;
        // A failed build must still leave a root that can be calculated. ASSERT stops here if it
        // does not, before First dereferences the root.
        ASSERT_NE(dynamic_cast<COVoid*>(slot.worker.root.get()), nullptr);
        EXPECT_EQ(slot.First(), 0.0f);
        EXPECT_TRUE(slot.inputRates.empty());  // a failed build publishes no rate
    }
}

TEST(TreeBuild, FiftyPendingNodesAreStillBuilt) {
    TestSlot slot(Channels());
    // The ones bring the stack to exactly 50 nodes; each plus then takes two and leaves one, so 49
    // of them end with a single root whose value is 50.
    ASSERT_TRUE(slot.Build(Repeat(u"1 ", 50) + Repeat(u"+ ", 49)));
    EXPECT_EQ(slot.First(), 50.0f);
}

TEST(TreeBuild, BlockSizeFollowsFastestUsedChannelOrChannelZero) {
    TestSlot slot(Channels());
    // A block lasts a tenth of a second, so A at 10000 Hz gives 1000 samples, and B at 1000 Hz has
    // to be brought up to that size. The 3 is the slot number, expected back as the first part of
    // the report.
    ASSERT_TRUE(slot.Build(u"<A> <B> + ", {u"A", u"B"}, 3));
    EXPECT_EQ(slot.worker.root->BlockSize(), 1000);
    EXPECT_EQ(slot.worker.blockLength, 1000.0f);
    // Reported once, with the fastest channel and the formula's own rate.
    ASSERT_EQ(slot.inputRates.size(), 1u);
    EXPECT_EQ(slot.inputRates[0], std::make_tuple(3, 1, 10000));

    // Reports are appended and Build does not clear them, so the earlier one has to go before the
    // count is checked again.
    slot.inputRates.clear();
    ASSERT_TRUE(slot.Build(u"2 "));
    // With no channel marked used, channel 0 decides: 1000 Hz gives 100 samples.
    EXPECT_EQ(slot.worker.root->BlockSize(), 100);
    ASSERT_EQ(slot.inputRates.size(), 1u);
    EXPECT_EQ(slot.inputRates[0], std::make_tuple(0, 0, 1000));
}

TEST(TreeBuild, BlockSizesOutsideOneToAMillionAreRefused) {
    // At a tenth of a second per block these rates ask for half a sample, none, and two million
    // samples.
    for (float rate : {5.0f, 0.0f, 2.0e7f}) {
        TestSlot slot({{u"clock", rate, 0}});
        const BuildStatus status = slot.Build(u"1 ");
        EXPECT_FALSE(status.ok) << rate;
        EXPECT_NE(status.reason.find("block size"), std::string::npos) << status.reason;
        ASSERT_NE(slot.worker.root, nullptr);
        // The void root and the block length agree, so a writer never reads past the root.
        EXPECT_EQ(slot.worker.root->BlockSize(), static_cast<int>(slot.worker.blockLength));
    }
}

TEST(TreeBuild, EmptyPostfixBuildsAVoidRoot) {
    TestSlot slot(Channels());
    // An empty formula succeeds, unlike the malformed ones, although both end with a void root.
    ASSERT_TRUE(slot.Build(u""));
    ASSERT_NE(dynamic_cast<COVoid*>(slot.worker.root.get()), nullptr);
    const float* out = slot.worker.root->Calculate(0.0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.0f);
}

TEST(TreeBuild, ReferencesBindToConstantsThenChannelsAndAVanishedChannelFailsTheBuild) {
    TestSlot slot(Channels());
    // A channel called "pi" is used by the conversion, but <pi> is the constant.
    ASSERT_TRUE(slot.Build(u"<pi> ", {u"pi"}));
    EXPECT_NE(dynamic_cast<COPi*>(slot.worker.root.get()), nullptr);
    EXPECT_EQ(slot.First(), 3.1415927f);

    // No channel is marked used here, so the reference is bound by its name alone, and the blank
    // inside the brackets must not split the token.
    ASSERT_TRUE(slot.Build(u"<with space> "));
    auto* text = dynamic_cast<COText*>(slot.worker.root.get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->ServerIndex(), 4);
    EXPECT_EQ(text->ChannelId(), 104);

    // Vanished since the conversion: refused with its name, never read from channel 0 instead.
    const BuildStatus gone = slot.Build(u"<gone> 2 * ");
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.reason.find("<gone>"), std::string::npos) << gone.reason;
    EXPECT_NE(dynamic_cast<COVoid*>(slot.worker.root.get()), nullptr);
}

TEST(TreeBuild, OperandsKeepSourceOrder) {
    TestSlot slot(Channels());
    // Subtraction shows the order: swapped operands would give -6.
    ASSERT_TRUE(slot.Build(u"8 2 - "));
    EXPECT_EQ(slot.First(), 6.0f);
    ASSERT_TRUE(slot.Build(u"5 1 2 equal3 "));
    EXPECT_EQ(slot.First(), 1.0f);
}

TEST(TreeBuild, RebuildStartsChannelsAfresh) {
    // C is there only to raise the block to 50 samples, and its zero product leaves the sum
    // unchanged. A then supplies 25 raw samples per block and must be interpolated.
    TestSlot slot({{u"clock", 100.0f, 0}, {u"A", 250.0f, 0, [](int64_t k) { return 1.0f + k; }}, {u"C", 500.0f, 0}});
    // The second round rebuilds in the same slot. Without a fresh start, its first block would
    // begin at the last raw sample of the round before. The two reads must stay in this order:
    // block 0 ends with raw sample k = 24, whose value 1 + 24 is the 25 that the next block starts
    // from.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(slot.Build(u"<A> <C> 0 * + ", {u"A", u"C"}));
        EXPECT_EQ(slot.First(0.0), 0.0f) << round;   // interpolates from 0 after every build
        EXPECT_EQ(slot.First(0.1), 25.0f) << round;  // then from the last raw sample
    }
}

TEST(TreeBuild, FunctionWithoutNodeClassIsRefusedByName) {
    // A function the language knows but no node family provides.
    TestSlot slot(Channels());
    // The entry is written straight into a fixed array, so there must be room for one more.
    ASSERT_LT(slot.dictionary.functionCount, CFormulaDictionary::kFunctionCapacity);
    slot.dictionary.functions[slot.dictionary.functionCount++] = {u"unbuilt", 2, u"unbuilt(a, b)", u""};
    // The two operands match the declared count, which leaves the absent node class as the only
    // ground for refusal.
    const BuildStatus status = slot.Build(u"1 2 unbuilt ");
    EXPECT_FALSE(status.ok);
    EXPECT_NE(status.reason.find("the function unbuilt is not available"), std::string::npos) << status.reason;
    EXPECT_NE(dynamic_cast<COVoid*>(slot.worker.root.get()), nullptr);
}

}  // namespace
}  // namespace lyr::formula
