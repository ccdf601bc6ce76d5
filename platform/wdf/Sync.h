#pragma once
// The two lock kinds of a device: a wait lock (may block; passive level only) and a spin
// lock (short critical sections; may be taken at dispatch level). Both are BasicLockable.
#include <atomic>
#include <mutex>
#include <thread>

namespace wdf {

class WaitLock {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::mutex m_;
};

class SpinLock {
 public:
  void lock() {
    for (unsigned spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
      if (spins > 64) std::this_thread::yield();
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }
  bool try_lock() { return !flag_.test_and_set(std::memory_order_acquire); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace wdf
