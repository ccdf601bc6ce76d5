// The server's handler list: after Remove returns, a removed handler neither runs nor starts.

#include "platform/server/EventHandlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lyr::server {
namespace {

using namespace std::chrono_literals;

// A call in progress on another thread is waited for; none starts afterwards. Without the wait
// the owner of the handler's state could free it while the call still used it.
TEST(EventHandlers, RemoveWaitsForACallOnAnotherThread) {
    EventHandlers list;
    std::atomic<bool> entered{false}, finished{false};
    std::atomic<int> calls{0};
    const int cookie = list.Add(
        [&](ServerEvent, double) {
            ++calls;
            entered = true;
            std::this_thread::sleep_for(100ms);
            finished = true;
        },
        7);
    ASSERT_GT(cookie, 0);
    std::thread caller([&] { list.Call(ServerEvent::ChannelsChanged, 0); });
    while (!entered) std::this_thread::yield();
    list.Remove(7, cookie);
    EXPECT_TRUE(finished) << "Remove returned while the handler was still running";
    caller.join();
    list.Call(ServerEvent::ChannelsChanged, 0);
    EXPECT_EQ(calls, 1);
}

// A handler may remove itself and another owner's handlers from within its call without
// waiting for itself; the other owners' handlers stay.
TEST(EventHandlers, AHandlerRemovesItselfFromItsOwnCall) {
    EventHandlers list;
    int first = 0, second = 0, kept = 0;
    int self = -1;
    self = list.Add(
        [&](ServerEvent, double) {
            ++first;
            list.Remove(1, self);
            list.Remove(2);
        },
        1);
    list.Add([&](ServerEvent, double) { ++second; }, 2);
    list.Add([&](ServerEvent, double) { ++kept; }, 3);
    EXPECT_EQ(list.Add({}, 3), -1);
    list.Call(ServerEvent::StateChanged, 1);
    list.Call(ServerEvent::StateChanged, 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0) << "removed before its turn in the same round";
    EXPECT_EQ(kept, 2);
}

}  // namespace
}  // namespace lyr::server
