// Start and stop requests racing each other on two handles: every stop finishes, a start
// that meets a stop is refused or ended by it, and the streams end stopped.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "drivers/common/tests/DriverFixture.h"

namespace lyr::usbdaq::test {
namespace {

class StartStopRace : public DriverTest {
protected:
    void SetUp() override {
        usb::ModuleConfig c;
        c.packetRate = 20000;  // the input keeps its read waiting between packets
        Boot(c);
    }
};

TEST_F(StartStopRace, StopAlwaysFinishesAndLeavesTheStreamsStopped) {
    constexpr int kRounds = 300;
    std::mutex m;
    std::condition_variable cv;
    int finished = 0;
    std::atomic<int> refused{0};
    auto done = [&] {
        std::lock_guard lk(m);
        ++finished;
        cv.notify_all();
    };
    std::thread starter2([&] {
        for (int i = 0; i < kRounds; ++i) (void)Start(1);
        done();
    });
    std::thread starter([&] {
        for (int i = 0; i < kRounds; ++i) {
            for (std::uint16_t direction : {1, 0}) {
                const std::uint32_t r = Start(direction);
                EXPECT_TRUE(r == 0 || r == 1) << "start " << direction << " gave " << r;
                if (r == 1) ++refused;
            }
        }
        done();
    });
    std::thread stopper([&] {
        for (int i = 0; i < kRounds; ++i) EXPECT_EQ(Stop(static_cast<std::uint16_t>(i % 2)), 0u) << "round " << i;
        done();
    });
    {
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, std::chrono::seconds(120), [&] { return finished == 3; })) {
            // A stop that never returns holds the command lock for good: nothing can end
            // this process cleanly, so the failure is reported and the run ends here.
            std::fprintf(stderr, "start and stop requests are still waiting after 120 s\n");
            std::_Exit(1);
        }
    }
    starter.join();
    starter2.join();
    stopper.join();
    EXPECT_EQ(Stop(0), 0u);
    const DSP_PARAMS p = Get();
    EXPECT_EQ(p.adcRunning, 0);
    EXPECT_EQ(p.dacRunning, 0u);
    {
        std::lock_guard sl(ctx->stateLock);
        EXPECT_EQ(ctx->adcActive, 0);
        EXPECT_EQ(ctx->dacActive, 0);
    }
    EXPECT_FALSE(module->InputRunning());
    EXPECT_FALSE(module->OutputRunning());
    // Both directions start again once the storm is over.
    EXPECT_EQ(Start(1), 0u);
    EXPECT_EQ(Start(0), 0u);
    EXPECT_EQ(Stop(0), 0u);
}

}  // namespace
}  // namespace lyr::usbdaq::test
