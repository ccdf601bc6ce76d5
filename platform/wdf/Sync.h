#pragma once
// The two lock kinds of a device: a wait lock (may block; passive level only) and a spin
// lock (short critical sections; may be taken at dispatch level). Both are BasicLockable.
#include <atomic>
#include <mutex>
#include <thread>

namespace lyr::wdf {

class WaitLock {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

class SpinLock {
public:
    void lock() {
        for (unsigned spins = 0; m_flag.test_and_set(std::memory_order_acquire); ++spins) {
            if (spins > 64) std::this_thread::yield();
        }
    }
    void unlock() { m_flag.clear(std::memory_order_release); }
    bool try_lock() { return !m_flag.test_and_set(std::memory_order_acquire); }

private:
    std::atomic_flag m_flag = ATOMIC_FLAG_INIT;
};

}  // namespace lyr::wdf
