#include <cmath>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "core_rig.h"
#include "sigfilter/FilterChain.h"

namespace lyr::sigfilter::app {
namespace {

using testing::CoreRig;

std::vector<std::byte> Bytes(const FilterImage& im) {
    std::vector<std::byte> b(kImageBytes);
    std::memcpy(b.data(), &im, kImageBytes);
    return b;
}

void WriteFile(const std::string& path, const std::vector<std::byte>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

FilterImage Saved(const std::string& name, int count) {
    FilterImage im;
    ResetImage(im);
    WriteText(im.programName, std::u16string(name.begin(), name.end()));
    im.count = count;
    im.mode[0] = 3;
    SetName(im, 0, u"из файла");
    return im;
}

// The image at the head of the table: offsets, defaults, and names that never run over their
// field, however long the text.
TEST(FilterImageRecord, DefaultsAndNamesCutToTheirField) {
    FilterImage im;
    ResetImage(im);
    EXPECT_EQ(Name(im, 0), u"Фильтр 1");
    EXPECT_EQ(Name(im, 99), u"Фильтр 100");
    EXPECT_EQ(im.inputId[42].get(), -1);
    EXPECT_EQ(im.count.get(), 0);
    const std::u16string longName(120, u'Я');
    im.exchangeTag = 7;
    im.count = 5;
    im.input[0] = 2;
    SetName(im, 99, longName);
    EXPECT_EQ(Name(im, 99), longName.substr(0, kMaxNameLength));
    EXPECT_EQ(im.names[99][kMaxNameLength].get(), 0);
    EXPECT_EQ(im.exchangeTag.get(), 7);
    EXPECT_EQ(im.count.get(), 5);
    EXPECT_EQ(im.input[0].get(), 2);
    // Little-endian on the wire: the count is at 20604.
    const auto b = Bytes(im);
    EXPECT_EQ(std::to_integer<int>(b[20604]), 5);
    EXPECT_EQ(std::to_integer<int>(b[20605]), 0);
}

TEST(FilterImageRecord, ImageOfThisProgramOnly) {
    const auto mine = Bytes(Saved("SigFilter", 3));
    EXPECT_TRUE(IsImageOf(mine, u"sigfilter"));
    EXPECT_FALSE(IsImageOf(Bytes(Saved("LYRFormula", 3)), u"sigfilter"));
    EXPECT_FALSE(IsImageOf(std::span(mine).first(kImageBytes - 1), u"sigfilter"));
    auto longer = mine;
    longer.push_back(std::byte{0});
    EXPECT_FALSE(IsImageOf(longer, u"sigfilter"));
}

// Files of the wrong size or of another program leave the defaults, the count at least 1; the
// program's own file is loaded (program name compared ignoring case); the file is saved at close.
TEST(FilterCoreFile, LoadsOnlyItsOwnImageAndSavesAtClose) {
    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
        int count, mode0;
    };
    auto mine = Bytes(Saved("SIGFILTER", 4));
    auto shorter = mine, longer = mine;
    shorter.pop_back();
    longer.push_back(std::byte{0});
    const Case cases[] = {
        {"own image", mine, 4, 3},
        {"24207 bytes", shorter, 1, 0},
        {"24209 bytes", longer, 1, 0},
        {"another program's", Bytes(Saved("LYRFormula", 4)), 1, 0},
    };
    for (const Case& c : cases) {
        CoreRig rig;
        WriteFile(FilterCore::ConfigPath(rig.options), c.bytes);
        rig.Start();
        EXPECT_EQ(rig.core->Count(), c.count) << c.what;
        EXPECT_EQ(rig.core->Image().mode[0].get(), c.mode0) << c.what;
        rig.core->SetName(1, u"сохранён");
        ASSERT_TRUE(rig.core->Close()) << c.what;
        std::ifstream f(rig.core->ConfigPath(), std::ios::binary);
        std::vector<char> saved((std::istreambuf_iterator<char>(f)), {});
        ASSERT_EQ(saved.size(), kImageBytes) << c.what;
        FilterImage im;
        std::memcpy(&im, saved.data(), kImageBytes);
        EXPECT_EQ(Name(im, 1), u"сохранён") << c.what;
        EXPECT_TRUE(IsImageOf(Bytes(im), u"sigfilter")) << c.what;
    }
}

// Instance 2 uses "filtr02.cfg"; "-z" and hosted mode neither read nor write the file.
TEST(FilterCoreFile, InstanceNumberNoFileAndHosted) {
    {
        CoreRig rig;
        rig.options.instance = 2;
        EXPECT_EQ(std::filesystem::path(FilterCore::ConfigPath(rig.options)).filename(), "filtr02.cfg");
        rig.options.instance = 1;
    }
    for (const bool hosted : {false, true}) {
        CoreRig rig;
        if (hosted)
            rig.host.attachResult = 0;
        else
            rig.options.noFile = true;
        const std::string path = FilterCore::ConfigPath(rig.options);
        WriteFile(path, Bytes(Saved("sigfilter", 4)));
        const auto before = std::filesystem::last_write_time(path);
        rig.Start();
        EXPECT_EQ(rig.core->Hosted(), hosted);
        EXPECT_EQ(rig.core->Count(), 0) << "the table starts empty";
        rig.core->ApplyCount(2);
        ASSERT_TRUE(rig.core->Close());
        EXPECT_EQ(std::filesystem::last_write_time(path), before);
        EXPECT_EQ(rig.host.detached, hosted ? 1 : 0);
    }
}

// The program's output equals the one-channel chain over the same input in the same blocks
// (what `lyrfilt run` computes), block for block.
TEST(FilterCoreRun, OutputIsTheChainOverTheInput) {
    CoreRig rig;
    rig.options.noFile = true;
    rig.sim->AdvanceTo(0.35);
    rig.Start();
    rig.core->ApplyCount(3);
    rig.core->SelectInput(0, 1);
    rig.core->SetMode(0, 3);
    rig.core->SetSwitch(0, Switch::LowPass, true);
    rig.core->SetCutoff(0, Switch::LowPass, 400);
    rig.core->SelectInput(1, 2);
    rig.core->SetSwitch(1, Switch::Envelope, true);
    rig.core->SetEnvelopeTime(1, 20);
    rig.core->SelectInput(2, 2);  // the same shape as filter 1 but another mode: alone
    ASSERT_TRUE(rig.WaitFor([&] { return rig.core->SetupDone() && rig.core->Image().lowPassState[0] == 2; }));
    // The events of the outputs' creation ask for one more setup; it restarts the block times at
    // the whole second, so the clock moves on only after it.
    rig.WaitFor([] { return false; }, 0.3);
    ASSERT_TRUE(rig.AdvanceTo(2.05)) << "the outputs stopped following the clock";
    ASSERT_TRUE(rig.WaitFor([&] { return rig.OutputTime(0) > 1.85 && rig.OutputTime(1) > 1.85; }));

    for (int row : {0, 1}) {
        const FilterImage im = rig.core->Image();
        FilterSettings s = Settings(im, row);
        const int input = im.input[row];
        const float fs = rig.control->GetChannelRate(input);
        FilterChain chain;
        ASSERT_TRUE(chain.SetupFilterChain(0, s, {fs, {rig.control->GetChannelUnits(input), 1, -1, 1}}));
        const std::size_t n = std::size_t(fs * 0.1 + 0.5);
        // The block times start at the whole second of the setup.
        for (double t = 0.0; t < 1.85; t += 0.1) {
            std::vector<float> x(n), y(n);
            ASSERT_EQ(rig.control->ReadChannelBlock(input, 0, t, int(n), x.data()), int(n));
            std::copy(x.begin(), x.end(), chain.InputBuffer().begin());
            const auto expected = chain.ProcessFilterBlock(0, s, n);
            ASSERT_EQ(rig.control->ReadChannelBlock(rig.core->OutputIndex(row), 0, t, int(n), y.data()), int(n));
            ASSERT_EQ(std::memcmp(y.data(), expected.data(), n * 4), 0) << "row " << row << " block at " << t;
        }
    }
}

// A filter set to its own output moves to the preceding channel at the next setup; its name
// follows when it was named after the input.
TEST(FilterCoreSetup, OwnOutputMovesToThePrecedingChannel) {
    CoreRig rig;
    rig.options.noFile = true;
    rig.Start();
    rig.core->ApplyCount(2);
    // Both outputs exist (after the count change's recreation): clock, three inputs, two outputs.
    ASSERT_TRUE(rig.WaitFor([&] { return rig.core->OutputIndex(1) == 5 && rig.control->GetChannelCount() == 6; }));
    rig.WaitFor([] { return false; }, 0.1);
    const int own = rig.core->OutputIndex(1);
    rig.core->SelectInput(1, own);
    rig.core->SetName(1, rig.control->GetChannelName(own) + u" фильтр");
    ASSERT_TRUE(rig.WaitFor([&] { return rig.core->Image().input[1].get() == own - 1; }))
        << rig.core->Image().input[1].get() << " own " << own << " count " << rig.control->GetChannelCount()
        << " running " << rig.core->RunningState();
    EXPECT_EQ(Name(rig.core->Image(), 1), rig.control->GetChannelName(own - 1) + u" фильтр");
}

// Renumbered inputs are followed by their ids once captured; a filter whose id is -1 keeps its
// index.
TEST(FilterCoreSetup, RenumberedInputsFollowTheirIds) {
    CoreRig rig;
    rig.options.noFile = true;
    rig.Start();
    rig.core->ApplyCount(2);
    rig.core->SelectInput(0, 3);  // U3
    ASSERT_TRUE(rig.WaitFor([&] { return rig.core->Image().inputId[0].get() != -1; }));
    rig.core->SelectInput(1, 3);  // id -1 until the next capture
    int32_t u1 = -1;
    ASSERT_EQ(rig.control->GetChannelId(1, &u1), 0);
    ASSERT_TRUE(rig.sim->RemoveChannelById(u1));  // U3 becomes channel 2
    ASSERT_TRUE(rig.WaitFor([&] { return rig.core->Image().input[0].get() == 2; }));
    EXPECT_EQ(rig.control->GetChannelName(rig.core->Image().input[0]), u"U3");
    EXPECT_EQ(rig.core->Image().input[1].get(), 3) << "kept its index (now the first output)";
}

// After TimeChanged with 100.0 every filter reads from 99.0 s on.
TEST(FilterCoreEvents, TimeChangedRestartsOneSecondBefore) {
    CoreRig rig;
    rig.options.noFile = true;
    rig.sim->AdvanceTo(2.0);
    rig.Start();
    rig.core->ApplyCount(2);
    ASSERT_TRUE(rig.WaitFor([&] { return rig.OutputTime(1) > 1.0; }));
    rig.sim->AdvanceTo(100.0);  // a clock jump: TimeChanged(100)
    ASSERT_TRUE(rig.WaitFor([&] { return rig.OutputTime(1) > 99.0; }));
    std::lock_guard lock(rig.recorder->mutex);
    double first = 1e9;
    for (const auto& [channel, t] : rig.recorder->reads)
        if (t > 50) first = std::min(first, t);
    EXPECT_DOUBLE_EQ(first, 99.0);
}

// Host commands go the edits' way: count, stages, the input by index (clamped), names by text
// (cut to a name's field); codes 1..9, negative and above 1009 change nothing.
TEST(FilterCoreHost, CommandsAndTheirBounds) {
    CoreRig rig;
    rig.options.noFile = true;
    rig.Start();
    rig.core->OnCommand(0, 250.0);
    EXPECT_EQ(rig.core->Count(), 100);
    rig.core->OnCommand(0, -3.0);
    EXPECT_EQ(rig.core->Count(), 1);
    rig.core->OnCommand(0, 3.0);
    rig.core->OnCommand(36, 1.0);
    EXPECT_EQ(rig.core->Image().envelopeState[2].get(), kStagePending);
    rig.core->OnCommand(1000, 2.0);
    EXPECT_EQ(rig.core->Image().input[99].get(), 2);
    rig.core->OnCommand(1000, 1e9);
    EXPECT_EQ(rig.core->Image().input[99].get(), rig.control->GetChannelCount() - 1);
    rig.core->OnCommand(12, 1.0);
    rig.core->OnCommand(13, 3.0);  // below Fs/10000 = 1 Hz? no: 3 Hz at 10 kHz stays
    EXPECT_FLOAT_EQ(rig.core->Image().highPassCutoff[0].get(), 3.0f);
    rig.core->OnCommand(13, 1e9);
    EXPECT_FLOAT_EQ(rig.core->Image().highPassCutoff[0].get(), 5000.0f);
    const FilterImage before = rig.core->Image();
    for (int code : {1, 5, 9, -10, -1, 1010, 5000}) rig.core->OnCommand(code, 1.0);
    const FilterImage after = rig.core->Image();
    EXPECT_EQ(std::memcmp(&before, &after, kImageBytes), 0);

    rig.host.commandCode = 1009;
    rig.host.commandText = std::string(120 * 2, 'x');
    rig.core->OnCommand(1009, 0.0);
    const FilterImage im = rig.core->Image();
    EXPECT_EQ(Name(im, 99).size(), kMaxNameLength);
    EXPECT_EQ(im.count.get(), 3);
    EXPECT_EQ(im.exchangeTag.get(), 0);
}

// Digit 8 answers with the output's id, and gives up with 0 after about 2 s when the outputs
// never appear.
TEST(FilterCoreHost, OutputIdWaitEnds) {
    CoreRig rig;
    rig.options.noFile = true;
    rig.Start();
    rig.core->ApplyCount(2);
    ASSERT_TRUE(rig.WaitFor([&] { return rig.core->OutputIndex(1) > 0; }));
    rig.core->OnCommand(28, 0.0);
    ASSERT_EQ(rig.host.replies.size(), 1u);
    int32_t id = 0;
    ASSERT_EQ(rig.control->GetOutputChannelId(1, &id), 0);
    EXPECT_EQ(std::get<2>(rig.host.replies[0]), id);

    rig.recorder->hideOutputIds = true;
    const auto start = std::chrono::steady_clock::now();
    rig.core->OnCommand(28, 0.0);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(rig.host.replies.size(), 2u);
    EXPECT_EQ(std::get<2>(rig.host.replies[1]), 0);
    EXPECT_GT(waited, 1.5);
    EXPECT_LT(waited, 4.0);
}

// Renaming on an input change: a name containing the old input's name follows the new one; an
// empty old name renames nothing (it is contained in every name).
TEST(FilterCoreEdits, RenamingFollowsTheInput) {
    auto channels = testing::Channels();
    channels[1].name = u"";
    CoreRig rig(channels);
    rig.options.noFile = true;
    rig.Start();
    rig.core->ApplyCount(2);
    rig.core->SelectInput(0, 1);
    rig.core->SetName(0, u"U1 фильтр");
    rig.core->SelectInput(0, 3);
    EXPECT_EQ(Name(rig.core->Image(), 0), u"U3 фильтр");
    rig.core->SelectInput(1, 2);  // the unnamed channel
    rig.core->SetName(1, u"фильтр");
    rig.core->SelectInput(1, 3);
    EXPECT_EQ(Name(rig.core->Image(), 1), u"фильтр");
    rig.core->SetName(0, std::u16string(98, u'ж') + u"U3");
    rig.core->SelectInput(0, 1);
    EXPECT_EQ(Name(rig.core->Image(), 0).size(), kMaxNameLength);
}

// An image from a host is checked, clamped as a copy and installed between two passes; one of
// another size or program is ignored. The image sent back carries the tag.
TEST(FilterCoreHost, ImageExchange) {
    CoreRig rig;
    rig.options.noFile = true;
    rig.Start();
    rig.core->ApplyCount(1);
    ASSERT_TRUE(rig.WaitFor([&] { return rig.core->SetupDone(); }));
    EXPECT_FALSE(rig.core->SendImage(5)) << "no partner";
    rig.host.partner = true;
    ASSERT_TRUE(rig.core->SendImage(5));
    ASSERT_EQ(rig.host.sent.size(), 1u);
    FilterImage im;
    std::memcpy(&im, rig.host.sent[0].data(), kImageBytes);
    EXPECT_EQ(im.exchangeTag.get(), 5);

    im.count = 500;
    im.mode[0] = 9;
    im.lowPassState[0] = kStageDesigned;
    im.lowPassCutoff[0] = std::nanf("");
    im.highPassState[0] = 7;
    for (auto& c : im.names[3]) c = u'Ж';  // no terminator
    EXPECT_EQ(rig.core->OnCopyData(std::span(rig.host.sent[0]).first(100)), 1);
    EXPECT_EQ(rig.core->Count(), 1);
    EXPECT_EQ(rig.core->OnCopyData(Bytes(im)), 1);
    const FilterImage got = rig.core->Image();
    EXPECT_EQ(got.count.get(), 100);
    EXPECT_EQ(got.mode[0].get(), 4);
    EXPECT_EQ(got.highPassState[0].get(), kStageOff);
    EXPECT_EQ(Name(got, 3).size(), kMaxNameLength);
    EXPECT_TRUE(rig.WaitFor([&] { return rig.core->Image().lowPassState[0].get() == kStageDesigned; }));
    EXPECT_TRUE(std::isfinite(rig.core->Image().lowPassCutoff[0].get()));
}

}  // namespace
}  // namespace lyr::sigfilter::app
