/*
 * Runs a callback on a dedicated thread once a deadline passes. Callers only change the armed
 * state under the mutex and signal the condition variable; the Run loop, started by the
 * constructor, rechecks that state after a wake-up and calls back with the mutex released. Stop
 * and FireNow wait on the same condition variable for the loop to report the callback's end.
 */
#include "platform/wdf/Timer.h"

#include "platform/wdf/Level.h"

namespace lyr::wdf {

Timer::Timer(std::function<void()> callback) : m_callback(std::move(callback)) {
    m_thread = std::thread([this] { Run(); });
}

Timer::~Timer() {
    {
        std::lock_guard lk(m_mutex);
        m_quit = true;
        m_pending = false;
    }
    m_cv.notify_all();
    m_thread.join();
}

bool Timer::Start(std::chrono::milliseconds due) {
    std::lock_guard lk(m_mutex);
    bool was = m_pending;
    m_pending = true;
    m_lastDue = due;
    m_deadline = std::chrono::steady_clock::now() + due;
    m_cv.notify_all();
    return was;
}

bool Timer::Stop(bool wait) {
    std::unique_lock lk(m_mutex);
    bool was = m_pending;
    m_pending = false;
    m_fireNow = false;
    m_cv.notify_all();
    // The callback's own thread must not wait here, since m_running falls only after the callback
    // has returned.
    if (wait && std::this_thread::get_id() != m_threadId) {
        m_cv.wait(lk, [&] { return !m_running; });
        // A callback that re-armed itself while we waited is cancelled too.
        m_pending = false;
    }
    return was;
}

bool Timer::Pending() const {
    std::lock_guard lk(m_mutex);
    return m_pending;
}

std::chrono::milliseconds Timer::LastDue() const {
    std::lock_guard lk(m_mutex);
    return m_lastDue;
}

bool Timer::FireNow() {
    std::unique_lock lk(m_mutex);
    if (!m_pending) return false;
    m_fireNow = true;
    unsigned long target = m_firedCount + 1;
    m_cv.notify_all();
    m_cv.wait(lk, [&] { return m_quit || (m_firedCount >= target && !m_running); });
    return true;
}

void Timer::Run() {
    LevelScope passive(Level::Passive);
    std::unique_lock lk(m_mutex);
    m_threadId = std::this_thread::get_id();
    for (;;) {
        if (m_quit) return;
        if (!m_pending) {
            m_cv.wait(lk);
            continue;
        }
        if (!m_fireNow && std::chrono::steady_clock::now() < m_deadline) {
            m_cv.wait_until(lk, m_deadline);
            continue;
        }
        // Cleared before the callback, so that a Start made inside it stays armed for the next
        // round; the unlock below lets that Start take the mutex.
        m_pending = false;
        m_fireNow = false;
        m_running = true;
        lk.unlock();
        m_callback();
        lk.lock();
        m_running = false;
        ++m_firedCount;
        m_cv.notify_all();
    }
}

}  // namespace lyr::wdf
