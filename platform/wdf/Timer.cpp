#include "platform/wdf/Timer.h"

#include "platform/wdf/Level.h"

namespace wdf {

Timer::Timer(std::function<void()> callback) : callback_(std::move(callback)) {
  thread_ = std::thread([this] { Run(); });
}

Timer::~Timer() {
  {
    std::lock_guard lk(m_);
    quit_ = true;
    pending_ = false;
  }
  cv_.notify_all();
  thread_.join();
}

bool Timer::Start(std::chrono::milliseconds due) {
  std::lock_guard lk(m_);
  bool was = pending_;
  pending_ = true;
  lastDue_ = due;
  deadline_ = std::chrono::steady_clock::now() + due;
  cv_.notify_all();
  return was;
}

bool Timer::Stop(bool wait) {
  std::unique_lock lk(m_);
  bool was = pending_;
  pending_ = false;
  fireNow_ = false;
  cv_.notify_all();
  if (wait && std::this_thread::get_id() != threadId_) {
    cv_.wait(lk, [&] { return !running_; });
    // A callback that re-armed itself while we waited is cancelled too.
    pending_ = false;
  }
  return was;
}

bool Timer::Pending() const {
  std::lock_guard lk(m_);
  return pending_;
}

std::chrono::milliseconds Timer::LastDue() const {
  std::lock_guard lk(m_);
  return lastDue_;
}

bool Timer::FireNow() {
  std::unique_lock lk(m_);
  if (!pending_) return false;
  fireNow_ = true;
  unsigned long target = firedCount_ + 1;
  cv_.notify_all();
  cv_.wait(lk, [&] { return quit_ || (firedCount_ >= target && !running_); });
  return true;
}

void Timer::Run() {
  LevelScope passive(Level::Passive);
  std::unique_lock lk(m_);
  threadId_ = std::this_thread::get_id();
  for (;;) {
    if (quit_) return;
    if (!pending_) {
      cv_.wait(lk);
      continue;
    }
    if (!fireNow_ && std::chrono::steady_clock::now() < deadline_) {
      cv_.wait_until(lk, deadline_);
      continue;
    }
    pending_ = false;
    fireNow_ = false;
    running_ = true;
    lk.unlock();
    callback_();
    lk.lock();
    running_ = false;
    ++firedCount_;
    cv_.notify_all();
  }
}

}  // namespace wdf
