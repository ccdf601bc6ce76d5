/*
 * Drives the formula core from start to shutdown and checks what reaches the simulated server, the
 * configuration file and the host. Most tests write a file, build the core with Make and call
 * StartProcessing, which reads the file and starts a worker for each slot in use. A later edit
 * takes two calls, SetFormula for the text and MarkChanged to offer it to the worker. Because
 * workers call back into the main thread, tests wait with RunUntil, RunFor or WaitOutput; a plain
 * sleep would leave those calls unserved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "formula/app/core/FormulaConfig.h"
#include "formula/app/core/tests/core_rig.h"
#include "platform/profile/Profile.h"

namespace lyr::formula::app::test {
namespace {

// Reads in binary so that a before and after comparison covers the exact bytes. A file that cannot
// be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The count and the number of formulas are independent: slots without a given formula keep the
// default "0". A failed assertion here leaves only this helper, and the calling test goes on.
void WriteConfig(const std::string& path, int count, const std::vector<std::u16string>& formulas) {
    auto image = DefaultConfig();
    image->channelCount = count;
    for (std::size_t s = 0; s < formulas.size(); ++s) {
        SlotTexts t = TextsOf(*image, static_cast<int>(s));
        t.formula = formulas[s];
        SetTexts(*image, static_cast<int>(s), t);
    }
    ASSERT_TRUE(SaveConfigFile(path, *image).ok());
}

// Recognises outputs by the start of their default name, so it only works while inputs are named
// differently and the test has not renamed its outputs.
int OutputCount(Rig& rig) {
    int outputs = 0;
    for (int j = 0; j < rig.control->GetChannelCount(); ++j)
        if (rig.control->GetChannelName(j).rfind(u"Канал", 0) == 0) ++outputs;
    return outputs;
}

TEST(FormulaCoreTest, GeneratorFormulaRunsOnTheServerClockAndShutdownSaves) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 2, {u"<time>", u"2 * 3"});
    FormulaCore& core = rig.Make();
    std::vector<std::pair<int, bool>> checks;
    // Connected before the start because the first checks are reported from within
    // StartProcessing; the size is asserted below before any event loop has run.
    QObject::connect(&core, &FormulaCore::formulaChecked, [&](int s, bool ok) { checks.emplace_back(s, ok); });
    ASSERT_TRUE(core.StartProcessing());
    EXPECT_EQ(core.SlotsInUse(), 2);
    EXPECT_EQ(core.RunningSlots(), 2);
    EXPECT_EQ(core.Channel(1).formula, u"2 * 3");
    ASSERT_GE(checks.size(), 2u);
    EXPECT_EQ(checks[0], std::make_pair(0, true));
    ASSERT_TRUE(rig.WaitOutput(1, 6.0f, 100));
    // <time> at block time t holds t + 0.1 k / n: it follows the server clock.
    ASSERT_TRUE(RunUntil([&] { return rig.LastBlock(0, 100).size() == 100; }));
    const int32_t ch = core.Channel(0).outputChannel;
    const double t = rig.control->GetChannelTime(ch) - server::SimServer::kTimeSlack;
    // At 1000 samples a second, sample 50 lies 0.05 s after the block's start.
    const auto block = rig.LastBlock(0, 100);
    EXPECT_NEAR(block[0], t, 1e-4);
    EXPECT_NEAR(block[50], t + 0.05, 1e-4);
    // The output's first block is the formula's too: a worker that computed before it took up
    // its formula published a block of zeros there.
    std::vector<float> firstBlock(100, -1.0f);
    // Walks forward from time 0 in steps of one block until a full block can be read, which finds
    // the oldest one the output still has.
    double start = 0.0;
    while (start < t + 0.05 && rig.control->ReadChannelBlock(ch, 0, start, 100, firstBlock.data()) != 100) start += 0.1;
    ASSERT_LT(start, t + 0.05);
    EXPECT_NEAR(firstBlock[0], start, 1e-4);
    EXPECT_NEAR(firstBlock[99], start + 0.099, 1e-4);
    EXPECT_EQ(core.Channel(0).outputRate, 1000);
    EXPECT_EQ(rig.control->GetChannelName(ch), u"Канал1");
    EXPECT_EQ(rig.control->GetChannelUnits(ch), u"мВ");
    EXPECT_FLOAT_EQ(rig.control->GetChannelMaxLevel(ch), 1000.0f);

    core.SetFormula(1, u"7");
    core.MarkChanged(1);
    ASSERT_TRUE(rig.WaitOutput(1, 7.0f, 100));
    core.Close();
    EXPECT_TRUE(core.IsClosed());
    // Closing has to take the outputs off the server as well as save the count and the edited
    // formula, which are read back below.
    EXPECT_EQ(OutputCount(rig), 0);
    auto saved = profile::ProfileFile::Open(rig.ConfigPath());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->GetString(u"LYRFormula.exe", u"Channel_qualtity", u"", 100), u"2");
    EXPECT_EQ(saved->GetString(u"LYRFormula.exe", u"1_Formula_line", u"", 1000), u"7");
}

// Slot 1 may depend on slot 0's output, giving 5 * 2 + 2 = 12 with U1 at 2. Slot 2 names its own
// output, and that must stay an error.
TEST(FormulaCoreTest, AFormulaReadsAnotherSlotsOutputButNeverItsOwn) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 3, {u"5", u"<Канал1> * 2 + <U1>", u"<Канал3>"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    // Slot 1 finds "Канал1" once the outputs' names are published and the tables rebuilt.
    ASSERT_TRUE(RunUntil([&] { return !core.Channel(1).error; })) << core.LastConversionError(1).reason;
    EXPECT_TRUE(core.Channel(2).error);  // its own output is not in its table
    ASSERT_TRUE(rig.WaitOutput(1, 12.0f, 100));
    const CFormulaDictionary& d = core.Dictionary(2);
    bool ownListed = false, otherListed = false;
    for (int i = 0; i < d.channelCount; ++i) {
        ownListed = ownListed || d.channels[i].name == u"Канал3";
        otherListed = otherListed || d.channels[i].name == u"Канал1";
    }
    EXPECT_FALSE(ownListed);
    EXPECT_TRUE(otherListed);
    // The slot's own output is missing from the channels a formula can name, but it is still
    // listed among the outputs, which are indexed by slot.
    EXPECT_EQ(d.outputs[2].name, u"Канал3");
}

TEST(FormulaCoreTest, FewerChannelsStopTheirWorkersAndTheirOutputsGo) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 5, {u"1", u"2", u"3", u"4", u"5"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    ASSERT_TRUE(rig.WaitOutput(4, 5.0f, 100));
    EXPECT_EQ(OutputCount(rig), 5);
    std::vector<std::pair<int, bool>> applied;
    QObject::connect(&core, &FormulaCore::channelsApplied, [&](int n, bool c) { applied.emplace_back(n, c); });
    core.ApplyCount(3);
    EXPECT_EQ(core.SlotsInUse(), 3);
    EXPECT_EQ(core.CountField(), 3);
    EXPECT_EQ(OutputCount(rig), 3);
    EXPECT_TRUE(core.Channel(3).stopRequest);
    EXPECT_TRUE(core.Channel(4).stopRequest);
    ASSERT_TRUE(rig.WaitOutput(2, 3.0f, 100));
    // Gives the stopped workers time to finish a pass already under way; otherwise a last block
    // could arrive after the count is taken.
    RunFor(50);
    const int64_t before = core.BlocksWritten(3);
    // Ten more blocks become due, so a worker still running on slot 3 would raise its count.
    rig.sim->Advance(1.0);
    RunFor(50);
    EXPECT_EQ(core.BlocksWritten(3), before);  // slot 3's worker has ended
    // Applying the same count again still sends the signal, but with false, because nothing
    // changed.
    core.ApplyCount(3);
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0], std::make_pair(3, true));
    EXPECT_EQ(applied[1], std::make_pair(3, false));
}

TEST(FormulaCoreTest, ShrinkingAndGrowingQuicklyNeverPutsTwoWorkersOnOneSlot) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 5, {u"1", u"2", u"3", u"4", u"5"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    ASSERT_TRUE(rig.WaitOutput(4, 5.0f, 100));
    // No event is handled between the two applies: the old workers of slots 3 and 4 are still
    // in their loops when the count grows again. A second thread started on such a slot would
    // replace a running std::thread (the process ends) and share the tree (ThreadSanitizer).
    core.ApplyCount(3);
    core.ApplyCount(5);
    EXPECT_EQ(core.RunningSlots(), 5);
    core.SetFormula(4, u"9");
    core.MarkChanged(4);
    // Slot 4 must run the new formula, while slot 3, below, must still have its 4 from before the
    // shrink.
    ASSERT_TRUE(rig.WaitOutput(4, 9.0f, 100));
    ASSERT_TRUE(rig.WaitOutput(3, 4.0f, 100));
}

TEST(FormulaCoreTest, AServerAheadGivesBlocksBackToBack) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 1, {u"<U1>"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    ASSERT_TRUE(RunUntil([&] { return core.BlocksWritten(0) >= 1; }));
    RunFor(60);  // the worker has caught up and polls
    const int64_t before = core.BlocksWritten(0);
    // Two seconds are 20 blocks of 0.1 s, all due at once.
    rig.sim->Advance(2.0);
    // 20 blocks at one poll of 20 ms each would take 400 ms; back to back they take far less.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunUntil([&] { return core.BlocksWritten(0) >= before + 20; }, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    RunFor(60);
    // The exact number shows that catching up neither skips a block nor writes one twice.
    EXPECT_EQ(core.BlocksWritten(0), before + 20);
}

TEST(FormulaCoreTest, BeforeTheServersFirstBlockNothingIsComputed) {
    Rig rig(TestChannels(), true, 0.0);
    WriteConfig(rig.ConfigPath(), 1, {u"<U1> + <time>"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    RunFor(60);
    EXPECT_EQ(core.BlocksWritten(0), 0);
    // The small excess over 0.1 s keeps rounding from leaving the block just short of complete.
    rig.sim->AdvanceTo(0.1 + 1e-6);  // block 0 is complete
    ASSERT_TRUE(RunUntil([&] { return core.BlocksWritten(0) == 1; }));
    const int32_t ch = core.Channel(0).outputChannel;
    EXPECT_NEAR(rig.control->GetChannelTime(ch), 0.0, 1e-6);
    const auto block = rig.LastBlock(0, 100);
    ASSERT_EQ(block.size(), 100u);
    // U1 adds 2 to the time, so the samples run from 2 + 0 to 2 + 0.099.
    EXPECT_NEAR(block[0], 2.0f, 1e-6);
    EXPECT_NEAR(block[99], 2.099f, 1e-5);
}

// A formula that fails to convert must not disturb the tree in use: the worker goes on with the
// last good one until a valid text arrives.
TEST(FormulaCoreTest, AFaultyChangeKeepsTheOldOutputAndACorrectionReplacesTheTree) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 1, {u"<U1> + 1"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    ASSERT_TRUE(rig.WaitOutput(0, 3.0f, 100));
    core.SetFormula(0, u"<U1> + ");
    core.MarkChanged(0);
    ASSERT_TRUE(RunUntil([&] { return core.Channel(0).error; }));
    EXPECT_FALSE(core.LastConversionError(0).reason.empty());
    const int64_t before = core.BlocksWritten(0);
    rig.sim->Advance(0.5);
    // Half a second is five blocks. They must still be written after the error, and with the old
    // result 2 + 1 = 3.
    ASSERT_TRUE(RunUntil([&] { return core.BlocksWritten(0) >= before + 5; }));
    EXPECT_EQ(rig.LastBlock(0, 100).front(), 3.0f);
    core.SetFormula(0, u"<U2> * <U1>");
    core.MarkChanged(0);
    ASSERT_TRUE(rig.WaitOutput(0, 6.0f, 100));
    EXPECT_FALSE(core.Channel(0).error);
}

TEST(FormulaCoreTest, AFormulaThatConvertsButCannotBuildShowsAsFaulty) {
    std::vector<server::ChannelConfig> channels = TestChannels();
    server::ChannelConfig slow = channels[0];
    slow.name = u"slow";
    slow.rate = 5.0f;  // a block of 0.5 samples: the tree is refused
    channels.push_back(slow);
    Rig rig(channels);
    WriteConfig(rig.ConfigPath(), 2, {u"<slow>", u"<U2>"});
    FormulaCore& core = rig.Make();
    std::vector<std::pair<int, bool>> checks;
    QObject::connect(&core, &FormulaCore::formulaChecked, [&](int s, bool ok) { checks.emplace_back(s, ok); });
    ASSERT_TRUE(core.StartProcessing());
    // Waits instead of checking at once, because this error appears only when the tree is built,
    // after the text itself has converted.
    ASSERT_TRUE(RunUntil([&] { return core.Channel(0).error; }));
    // Searches for the failed check because its position among the reports is not fixed.
    EXPECT_NE(std::find(checks.begin(), checks.end(), std::make_pair(0, false)), checks.end());
    EXPECT_FALSE(core.Channel(1).error);
    ASSERT_TRUE(rig.WaitOutput(1, 3.0f, 50));
}

TEST(FormulaCoreTest, ChannelTablesHoldAtMost400Entries) {
    std::vector<server::ChannelConfig> many;
    for (int i = 0; i < server::SimServer::kMaxInputs; ++i) {
        server::ChannelConfig c;
        // The letters repeat after 26 channels; the second character, 0x100 + i, is what keeps the
        // names distinct.
        c.name =
            u"C" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + std::u16string(1, char16_t(0x100 + i));
        c.rate = 100.0f;
        c.source.kind = server::SourceSpec::Kind::Const;
        many.push_back(c);
    }
    Rig rig(many);
    // A second control adds 200 outputs to push the server's total past the table's limit. The
    // check on GetChannelCount below makes sure the limit is really reached.
    auto other = rig.sim->OpenControl();
    ASSERT_EQ(other->CreateOutputChannels(200), 0);
    rig.options.noConfigFile = true;
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    ASSERT_GT(rig.control->GetChannelCount(), 400);
    EXPECT_EQ(core.Dictionary(0).channelCount, 400);
    // Position and server index agree at the last entry, so the table holds the first 400 channels
    // in server order.
    EXPECT_EQ(core.Dictionary(0).channels[399].serverIndex, 399);
}

TEST(FormulaCoreTest, MinusZLeavesTheFileAndStartsWithTheDefaultChannel) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 4, {u"1", u"2"});
    const std::string before = ReadFile(rig.ConfigPath());
    rig.options.noConfigFile = true;
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    EXPECT_EQ(core.SlotsInUse(), 1);
    EXPECT_EQ(core.Channel(0).formula, u"0");
    EXPECT_EQ(core.Channel(0).name, u"Канал1");
    EXPECT_GT(core.Channel(0).outputChannel, 0);
    // Edits a formula before closing, so that a save would change the file's bytes and be noticed.
    core.SetFormula(0, u"3");
    core.Close();
    EXPECT_EQ(ReadFile(rig.ConfigPath()), before);
}

TEST(FormulaCoreTest, ClosingBeforeProcessingStartedLeavesTheFile) {
    server::ChannelConfig slow;
    slow.name = u"slow";
    slow.rate = 50.0f;  // the clock follows the fastest input: below 100 Hz
    Rig rig({slow});
    WriteConfig(rig.ConfigPath(), 3, {u"1", u"2", u"3"});
    const std::string before = ReadFile(rig.ConfigPath());
    FormulaCore& core = rig.Make();
    bool closed = false;
    // Connected before the start so the signal cannot be missed. The failed start returns false,
    // and the test then runs the event loop until the core has closed.
    QObject::connect(&core, &FormulaCore::closed, [&] { closed = true; });
    EXPECT_FALSE(core.StartProcessing());
    ASSERT_TRUE(RunUntil([&] { return closed; }));
    EXPECT_EQ(ReadFile(rig.ConfigPath()), before);
    EXPECT_EQ(OutputCount(rig), 0);
}

TEST(FormulaCoreTest, ShutdownWhileWorkersWaitInTheirCycle) {
    Rig rig;
    // With no formulas given, all 50 slots run the default "0", which puts the largest number of
    // workers into the shutdown.
    WriteConfig(rig.ConfigPath(), 50, {});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    rig.sim->Advance(1.0);
    RunFor(30);
    // The main thread handles nothing for a while: every worker ends up waiting in its
    // synchronous cycle call, and the shutdown must let those calls go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    // Close occupies the main thread, the one that would serve the waiting calls. If it waited for
    // the workers without releasing them first, both sides would wait forever.
    core.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(core.IsClosed());
    RunFor(20);  // posted calls of the ended workers find a closed core
}

TEST(FormulaCoreTest, ClosingFromASignalOfAWorkersCycle) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 1, {u"1"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    ASSERT_TRUE(rig.WaitOutput(0, 1.0f, 100));
    // The check runs inside slot 0's cycle call, while its worker waits for it.
    QObject::connect(&core, &FormulaCore::formulaChecked, &core, [&] { core.Close(); });
    core.SetFormula(0, u"2");
    core.MarkChanged(0);
    // Waits for the closed state because the close begins inside a call that a worker is still
    // waiting on.
    ASSERT_TRUE(RunUntil([&] { return core.IsClosed(); }));
}

TEST(FormulaCoreTest, CancelChecksAtOnceWhileTheWorkerKeepsItsRecord) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 1, {u"4"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    ASSERT_TRUE(rig.WaitOutput(0, 4.0f, 100));
    core.SetFormula(0, u"4 +");
    core.MarkChanged(0);
    // No event is handled between MarkChanged and this call, so the error seen next comes from
    // this check on the main thread and not from the worker.
    core.RunCycleNow(0);
    EXPECT_TRUE(core.Channel(0).error);  // known at once
    core.SetFormula(0, u"8");
    core.MarkChanged(0);
    core.RunCycleNow(0);
    EXPECT_FALSE(core.Channel(0).error);
    // The immediate check reports the result but leaves the change pending; clearing the mark here
    // would keep the worker from ever taking the new formula.
    EXPECT_TRUE(core.Channel(0).changed);  // the worker takes it at its own cycle
    ASSERT_TRUE(rig.WaitOutput(0, 8.0f, 100));
    EXPECT_FALSE(core.Channel(0).changed);
}

// A command number is (slot + 1) * 10 + field, so 23 is slot 1, field 3. Fields 0 to 4 are name,
// units, maximum level, reference and formula; command 0 sets the count.
TEST(FormulaCoreTest, RemoteParameters) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 2, {u"1", u"2"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    int lists = 0;
    QObject::connect(&core, &FormulaCore::listChanged, [&] { ++lists; });
    core.RemoteCommand(23, 5.5, u"");
    EXPECT_EQ(core.Channel(1).reference, u"5.500000");
    core.RemoteCommand(22, -1.25, u"");
    EXPECT_EQ(core.Channel(1).maxLevel, u"-1.250000");
    core.RemoteCommand(21, 0, u"В");
    EXPECT_EQ(core.Channel(1).units, u"В");
    // An empty name becomes the plain default without a slot number, and an empty formula becomes
    // "0".
    core.RemoteCommand(20, 0, u"");
    EXPECT_EQ(core.Channel(1).name, u"Канал");
    core.RemoteCommand(14, 0, u"");
    EXPECT_EQ(core.Channel(0).formula, u"0");
    // One signal for each of the five accepted commands. The refused ones that follow must leave
    // this number unchanged.
    EXPECT_EQ(lists, 5);
    EXPECT_TRUE(core.Channel(0).changed);
    const SlotTexts before = core.Texts(1);
    core.RemoteCommand(25, 9, u"x");   // field 5: nothing
    core.RemoteCommand(34, 9, u"77");  // slot 2 is not in use
    core.RemoteCommand(5, 9, u"77");
    EXPECT_EQ(lists, 5);
    EXPECT_EQ(core.Texts(1).name, before.name);
    EXPECT_EQ(core.Channel(2).formula, u"0");
    // The count is cut to a whole number and then limited: 3.7 gives 3, 80 gives 50 and -3 gives
    // 1.
    core.RemoteCommand(0, 3.7, u"");
    EXPECT_EQ(core.SlotsInUse(), 3);
    EXPECT_EQ(core.CountField(), 3);
    core.RemoteCommand(0, 80, u"");
    EXPECT_EQ(core.SlotsInUse(), 50);
    core.RemoteCommand(0, -3, u"");
    EXPECT_EQ(core.SlotsInUse(), 1);
    // A level published from a remote command reaches the server.
    core.RemoteCommand(12, 250, u"");
    EXPECT_FLOAT_EQ(rig.control->GetChannelMaxLevel(core.Channel(0).outputChannel), 250.0f);
}

TEST(FormulaCoreTest, ImageExchangeWithTheHost) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 1, {u"1"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    QString shown;
    QObject::connect(&core, &FormulaCore::message, [&](const QString& m) { shown = m; });
    // Without a partner the caller gets its own value back together with the message; with one, as
    // below, it gets the partner's result.
    EXPECT_EQ(core.SendConfig(77), 77);  // no partner
    EXPECT_EQ(shown, "Can't send WM_COPYDATA");

    rig.host.partner = true;
    rig.host.sendResult = 5;
    EXPECT_EQ(core.SendConfig(0x0A0B0C0D), 5);
    ASSERT_EQ(rig.host.sent.size(), kConfigImageSize);
    EXPECT_EQ(rig.host.sentId, 1u);
    // The host value travels inside the image at offset 600, low byte first.
    EXPECT_EQ(std::to_integer<int>(rig.host.sent[600]), 0x0D);
    auto image = FromBytes(rig.host.sent);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ((*image)->channelCount, 1);

    // Change a formula and the count in the image and give it back.
    SlotTexts t = TextsOf(**image, 0);
    t.formula = u"<U1> * 10";
    SetTexts(**image, 0, t);
    (*image)->channelCount = 2;
    std::vector<std::byte> bytes = ToBytes(**image);
    std::vector<std::byte> wrongName = bytes;
    wrongName[2 * 12] = std::byte{'E'};  // "LYRFormula.Exe"
    EXPECT_FALSE(core.ReceiveConfig(wrongName));
    EXPECT_FALSE(core.ReceiveConfig(std::span(bytes).first(1000)));
    // A refused image must change nothing, so the count is still 1 although the image with the
    // wrong name carries 2.
    EXPECT_EQ(core.SlotsInUse(), 1);
    EXPECT_TRUE(core.ReceiveConfig(bytes));
    EXPECT_EQ(core.SlotsInUse(), 2);
    EXPECT_EQ(core.CountField(), 2);
    EXPECT_EQ(core.Channel(0).formula, u"<U1> * 10");
    // The received formulas are checked at once and run.
    ASSERT_TRUE(rig.WaitOutput(0, 20.0f, 100));
}

TEST(FormulaCoreTest, HostedModeNeitherReadsNorWritesTheFile) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 3, {u"1", u"2", u"3"});
    const std::string before = ReadFile(rig.ConfigPath());
    rig.host.attachResult = 0;
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    EXPECT_TRUE(core.IsHosted());
    // The file asks for three slots; a single one shows that it was not read.
    EXPECT_EQ(core.SlotsInUse(), 1);
    core.SetFormula(0, u"5");
    core.Close();
    // Attach and detach must pair up, once each over the core's life.
    EXPECT_EQ(rig.host.attached, 1);
    EXPECT_EQ(rig.host.detached, 1);
    EXPECT_EQ(ReadFile(rig.ConfigPath()), before);
}

TEST(FormulaCoreTest, ServerStateChangeResyncsEverySlotAndTicksArrive) {
    Rig rig;
    WriteConfig(rig.ConfigPath(), 2, {u"<U1>", u"1"});
    FormulaCore& core = rig.Make();
    ASSERT_TRUE(core.StartProcessing());
    ASSERT_TRUE(rig.WaitOutput(0, 2.0f, 100));
    std::vector<int> resynced;
    int ticks = 0;
    QObject::connect(&core, &FormulaCore::slotResynced, [&](int s) { resynced.push_back(s); });
    QObject::connect(&core, &FormulaCore::levelTick, [&] { ++ticks; });
    rig.sim->SetServerState(1);
    // Both conditions need the event loop. The list may grow past two entries, so only a lower
    // bound is tested.
    ASSERT_TRUE(RunUntil([&] { return resynced.size() >= 2 && ticks >= 2; }));
    ASSERT_TRUE(rig.WaitOutput(0, 2.0f, 100));
    // The level follows the slot's output, a constant 2 from U1, and must be right again after the
    // resync.
    EXPECT_NEAR(core.Level(0), 2.0f, 1e-5);
}

}  // namespace
}  // namespace lyr::formula::app::test
