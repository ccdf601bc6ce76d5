/*
 * Runs the exporter and importer against each other over DDS and checks samples and times, the
 * count of missing samples, and the ways a channel ends and returns. The importer's thread records
 * its events in a Seen, and the test thread waits on that record with a deadline instead of
 * sleeping. The callbacks hold a reference to the Seen, so each test declares it before the
 * importer and it is destroyed after it. Name matching is tested on its own, without DDS.
 */
#include "platform/server/dds/DdsBridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lyr::dds {
namespace {

// Every test process runs on the loopback configuration; channel names carry the process id,
// so tests that CTest runs side by side never see each other's channels. A process starved of
// CPU for longer than the liveliness lease sees its channels end and come back, with their
// description delivered again: the checks allow for that.
class DdsBridge : public ::testing::Test {
protected:
    // Has to be set before the first exporter or importer is created, since Cyclone DDS takes its
    // configuration from it; the child exporter inherits it too.
    static void SetUpTestSuite() { setenv("CYCLONEDDS_URI", "file://" LYR_DDS_LOOPBACK, 1); }

    std::string Name(const char* base) const { return std::string(base) + "_" + std::to_string(getpid()); }

    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<ChannelDescription> descriptions;
        std::vector<SampleBlock> blocks;
        std::vector<std::int64_t> gaps;
        // gone counts every event and goneIds each channel once, so a test can wait for a further
        // end or for the end of one particular channel.
        int gone = 0;
        std::set<std::int32_t> goneIds;
    };

    Importer::Events Recorder(Seen& seen) {
        Importer::Events e;
        e.described = [&seen](const ChannelDescription& d) {
            std::lock_guard lk(seen.m);
            seen.descriptions.push_back(d);
            seen.cv.notify_all();
        };
        e.block = [&seen](const SampleBlock& b, std::int64_t gap) {
            std::lock_guard lk(seen.m);
            seen.blocks.push_back(b);
            seen.gaps.push_back(gap);
            seen.cv.notify_all();
        };
        e.gone = [&seen](const std::string&, std::int32_t id) {
            std::lock_guard lk(seen.m);
            ++seen.gone;
            seen.goneIds.insert(id);
            seen.cv.notify_all();
        };
        return e;
    }

    // The predicate runs with seen.m held, so it reads the record directly and must not lock it.
    // It is checked before the first wait, so an event that came earlier is not missed.
    template <class Pred>
    bool WaitFor(Seen& seen, Pred pred, int ms = 5000) {
        std::unique_lock lk(seen.m);
        return seen.cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }

    // Times follow a 10000 Hz channel: Block(7, 3000, 1000) starts at 0.3 s and its values run
    // from 1500.0 in steps of 0.5. Halves of this size are exact in a float, so samples can be
    // compared for equality.
    static SampleBlock Block(std::int32_t id, std::int64_t index, int n) {
        SampleBlock b;
        b.id = id;
        b.firstIndex = index;
        b.start = static_cast<double>(index) / 10000.0;
        for (int i = 0; i < n; ++i) b.samples.push_back(static_cast<float>(index + i) * 0.5f);
        return b;
    }
};

TEST_F(DdsBridge, DescriptionsAndBlocksArriveWithTheirSamplesAndTimes) {
    Seen seen;
    auto importer = Importer::Create({Name("sine") + "*"}, "here", Recorder(seen));
    ASSERT_TRUE(importer.ok()) << importer.error().reason;
    // A history of all 20 blocks: this test is about what arrives, not about a reader that lags.
    auto exporter = Exporter::Create("there", 32);
    ASSERT_TRUE(exporter.ok()) << exporter.error().reason;
    ChannelDescription d{"", 7, Name("sine"), "В", 10000.0, -10.0f, 10.0f, 3};
    ASSERT_TRUE((*exporter)->Describe(d).ok());
    ChannelDescription other{"", 8, Name("other"), "V", 100.0, 0.0f, 1.0f, 0};
    ASSERT_TRUE((*exporter)->Describe(other).ok());
    ASSERT_TRUE(WaitFor(seen, [&] { return !seen.descriptions.empty(); }));
    // Only descriptions are kept for late joiners; a block published before the importer
    // subscribes could be missing from the 20.
    ASSERT_TRUE((*exporter)->WaitForSubscribers(1, 5000));
    for (int k = 0; k < 20; ++k) ASSERT_TRUE((*exporter)->Publish(Block(7, k * 1000, 1000)).ok());
    (void)(*exporter)->Publish(Block(8, 0, 10));  // not matched: never delivered
    ASSERT_TRUE(WaitFor(seen, [&] { return seen.blocks.size() == 20; }));

    std::lock_guard lk(seen.m);
    ASSERT_GE(seen.descriptions.size(), 1u);
    for (const ChannelDescription& got : seen.descriptions) {
        EXPECT_EQ(got.server, "there");
        EXPECT_EQ(got.id, 7);
        EXPECT_EQ(got.name, Name("sine"));
        EXPECT_EQ(got.units, "В");
        EXPECT_EQ(got.rate, 10000.0);
        EXPECT_EQ(got.group, 3);
    }
    for (int k = 0; k < 20; ++k) {
        const SampleBlock want = Block(7, k * 1000, 1000);
        EXPECT_EQ(seen.blocks[k].firstIndex, want.firstIndex);
        EXPECT_EQ(seen.blocks[k].start, want.start);
        EXPECT_EQ(seen.blocks[k].samples, want.samples);
        EXPECT_EQ(seen.gaps[k], 0);
    }
    EXPECT_EQ((*importer)->lostSamples(), 0);
}

TEST_F(DdsBridge, AGapInTheSampleIndicesIsCountedNotFilled) {
    Seen seen;
    auto importer = Importer::Create({Name("gap")}, "here", Recorder(seen));
    ASSERT_TRUE(importer.ok());
    auto exporter = Exporter::Create("there");
    ASSERT_TRUE(exporter.ok());
    ASSERT_TRUE((*exporter)->Describe({"", 1, Name("gap"), "V", 1000.0, 0, 1, 0}).ok());
    ASSERT_TRUE(WaitFor(seen, [&] { return !seen.descriptions.empty(); }));
    ASSERT_TRUE((*exporter)->WaitForSubscribers(1, 5000));
    for (std::int64_t index : {0, 100, 300, 400}) ASSERT_TRUE((*exporter)->Publish(Block(1, index, 100)).ok());
    ASSERT_TRUE(WaitFor(seen, [&] { return seen.blocks.size() == 4; }));
    std::lock_guard lk(seen.m);
    // Each block has 100 samples: the second ends just before 200 and the third starts at 300, so
    // 100 are missing. The other blocks follow on directly.
    EXPECT_EQ(seen.gaps, (std::vector<std::int64_t>{0, 0, 100, 0}));
    EXPECT_EQ(seen.blocks[2].samples.size(), 100u);
    EXPECT_EQ(seen.blocks[2].firstIndex, 300);
    EXPECT_EQ((*importer)->lostSamples(), 100);
}

TEST_F(DdsBridge, ChannelsEndWhenRetiredOrWhenTheExporterStops) {
    Seen seen;
    auto importer = Importer::Create({Name("end") + "*"}, "here", Recorder(seen));
    ASSERT_TRUE(importer.ok());
    {
        auto exporter = Exporter::Create("there");
        ASSERT_TRUE(exporter.ok());
        ASSERT_TRUE((*exporter)->Describe({"", 1, Name("end") + "a", "V", 1000.0, 0, 1, 0}).ok());
        ASSERT_TRUE((*exporter)->Describe({"", 2, Name("end") + "b", "V", 1000.0, 0, 1, 0}).ok());
        // Both descriptions must have arrived first: a channel retired before the importer knew of
        // it might show no end.
        ASSERT_TRUE(WaitFor(seen, [&] { return seen.descriptions.size() >= 2; }));
        ASSERT_TRUE((*exporter)->Retire(1).ok());
        ASSERT_TRUE(WaitFor(seen, [&] { return seen.goneIds.count(1) == 1; }));
    }
    // The exporter was destroyed at the brace above, and that alone must end channel 2, which was
    // not retired.
    EXPECT_TRUE(WaitFor(seen, [&] { return seen.goneIds.count(2) == 1; }));
}

TEST_F(DdsBridge, AKilledExporterEndsItsChannelsAndAResumedOneComesBack) {
    Seen seen;
    auto importer = Importer::Create({Name("killed")}, "here", Recorder(seen));
    ASSERT_TRUE(importer.ok());
    auto startExporter = [this] {
        // Built before the fork: the importer's threads are already running, and the child of a
        // threaded process should do little more than exec.
        const std::string name = Name("killed");
        const pid_t child = fork();
        if (child == 0) {
            // A failed check ends the test early: the exporter goes with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl(LYR_DDS_EXPORT_CHILD, LYR_DDS_EXPORT_CHILD, name.c_str(), "5", static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    };
    const pid_t first = startExporter();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitFor(
        seen, [&] { return seen.blocks.size() >= 3; }, 10000));
    const auto counts = [&] {
        std::lock_guard lk(seen.m);
        return std::make_pair(seen.gone, seen.descriptions.size());
    };
    // A starved exporter may already have caused an end, so the kill has to raise this count, not
    // just make it nonzero.
    const int goneBefore = counts().first;
    // SIGKILL gives the exporter no chance to retire anything, so the end must come from the
    // importer finding no writer alive.
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    EXPECT_TRUE(WaitFor(
        seen, [&] { return seen.gone > goneBefore; }, 10000));

    // Taken before the second exporter starts, so a description beyond this number shows that the
    // channel came back.
    const std::size_t describedBefore = counts().second;
    const pid_t second = startExporter();
    ASSERT_GT(second, 0);
    EXPECT_TRUE(WaitFor(
        seen, [&] { return seen.descriptions.size() > describedBefore; }, 10000));
    const std::size_t before = [&] {
        std::lock_guard lk(seen.m);
        return seen.blocks.size();
    }();
    EXPECT_TRUE(WaitFor(
        seen, [&] { return seen.blocks.size() > before + 2; }, 10000));
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
}

TEST(DdsPatterns, ShellPatternsOverNames) {
    EXPECT_TRUE(MatchesAny({"U*"}, "U1"));
    EXPECT_TRUE(MatchesAny({"x", "acc?"}, "acc3"));
    // The question mark stands for exactly one character, so the two digits of acc10 do not fit.
    // An empty list matches nothing.
    EXPECT_FALSE(MatchesAny({"acc?"}, "acc10"));
    EXPECT_FALSE(MatchesAny({}, "U1"));
}

}  // namespace
}  // namespace lyr::dds
