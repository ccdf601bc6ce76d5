#pragma once
// One-shot timer whose callback runs at passive level on the timer's own thread. The
// callback may restart the timer. Stop(true) waits for a running callback to return.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace wdf {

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

  std::function<void()> callback_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;       // guarded by m_
  bool fireNow_ = false;       // guarded by m_
  bool running_ = false;       // guarded by m_: callback in progress
  bool quit_ = false;          // guarded by m_
  unsigned long firedCount_ = 0;  // guarded by m_
  std::chrono::steady_clock::time_point deadline_;  // guarded by m_
  std::chrono::milliseconds lastDue_{0};             // guarded by m_
  std::thread::id threadId_;
  std::thread thread_;
};

}  // namespace wdf
