#pragma once
// One-shot timer whose callback runs at passive level on the timer's own thread. The
// callback may restart the timer. Stop(true) waits for a running callback to return.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace lyr::wdf {

class Timer {
public:
    explicit Timer(std::function<void()> callback);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer to fire once after dueMs; re-arming replaces a pending due time.
    // Returns true when the timer was already pending.
    bool Start(std::chrono::milliseconds due);
    // Cancels a pending due time; with wait, also waits for a callback in progress (unless
    // called from that callback). Returns true when a pending due time was cancelled.
    bool Stop(bool wait);

    [[nodiscard]] bool Pending() const;
    [[nodiscard]] std::chrono::milliseconds LastDue() const;
    // Test seam: when pending, cancels the due time and runs the callback now on the timer's
    // thread, waiting for it. Returns false when nothing was pending.
    bool FireNow();

private:
    void Run();

    std::function<void()> m_callback;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_pending = false;                            // guarded by m_mutex
    bool m_fireNow = false;                            // guarded by m_mutex
    bool m_running = false;                            // guarded by m_mutex: callback in progress
    bool m_quit = false;                               // guarded by m_mutex
    unsigned long m_firedCount = 0;                    // guarded by m_mutex
    std::chrono::steady_clock::time_point m_deadline;  // guarded by m_mutex
    std::chrono::milliseconds m_lastDue{0};            // guarded by m_mutex
    std::thread::id m_threadId;
    std::thread m_thread;
};

}  // namespace lyr::wdf
