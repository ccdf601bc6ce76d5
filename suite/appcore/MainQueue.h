#pragma once
// Calls posted from any thread to the thread that created the queue, run from its Qt event
// loop. The calls themselves travel under the queue's own mutex, so every handover between
// another thread and the main thread is ordered by it (also for ThreadSanitizer, which cannot
// see Qt's internal locking); Qt is only woken through an eventfd and a socket notifier.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;

namespace lyr::suite::appcore {

class MainQueue {
public:
    MainQueue();
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Any thread. Calls run in the order posted; calls still queued when the queue is
    // destroyed are dropped.
    void Post(std::function<void()> call);
    // Main thread: runs what is queued now (also called by the notifier).
    void RunPending();

private:
    int m_eventFd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_calls;  // guarded by m_mutex
    bool m_woken = false;                       // guarded by m_mutex: a wake-up is pending
};

}  // namespace lyr::suite::appcore
