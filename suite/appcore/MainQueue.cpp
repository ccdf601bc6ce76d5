/*
 * Queues calls under a mutex and wakes the Qt loop through an eventfd, writing once per batch:
 * m_woken stays set from the first Post until RunPending takes the queue.
 */
#include "suite/appcore/MainQueue.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace lyr::suite::appcore {

MainQueue::MainQueue() {
    m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_eventFd >= 0) {
        m_notifier = std::make_unique<QSocketNotifier>(m_eventFd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { RunPending(); });
    }
}

MainQueue::~MainQueue() {
    m_notifier.reset();
    if (m_eventFd >= 0) ::close(m_eventFd);
}

void MainQueue::Post(std::function<void()> call) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        wake = !m_woken;
        m_woken = true;
    }
    if (wake && m_eventFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_eventFd, &one, sizeof one);
    }
}

void MainQueue::RunPending() {
    // Drained before the swap: a Post after the swap writes anew, and draining later could swallow
    // that wake-up and leave its call waiting.
    if (m_eventFd >= 0) {
        uint64_t count = 0;
        (void)!::read(m_eventFd, &count, sizeof count);
    }
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard lock(m_mutex);
        calls.swap(m_calls);
        m_woken = false;
    }
    // Run unlocked, so a call may itself Post.
    for (auto& call : calls) call();
}

}  // namespace lyr::suite::appcore
