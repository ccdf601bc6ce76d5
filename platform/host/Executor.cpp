/*
 * Runs posted tasks one after another on a thread of its own, fed through a queue under m_mutex;
 * RunOne lets a caller take and run one task from the same queue.
 */
#include "platform/host/Executor.h"

namespace lyr::host {

namespace {
thread_local SerialExecutor* t_current = nullptr;
}

SerialExecutor::SerialExecutor() : m_thread([this] { Loop(); }) {}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        // Waiting tasks are dropped, not run; the join below waits for the one running.
        m_queue.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void SerialExecutor::Post(Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stop) return;
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
}

Dispatcher SerialExecutor::AsDispatcher() {
    return [this](Task task) { Post(std::move(task)); };
}

// Null on a thread that is not an executor's own.
SerialExecutor* SerialExecutor::Current() { return t_current; }

bool SerialExecutor::RunOne(std::chrono::steady_clock::time_point deadline) {
    Task task;
    {
        std::unique_lock lock(m_mutex);
        if (!m_wake.wait_until(lock, deadline, [this] { return m_stop || !m_queue.empty(); })) return false;
        if (m_stop) return false;
        task = std::move(m_queue.front());
        m_queue.pop_front();
    }
    // Runs with the lock released, so the task itself may call Post or RunOne.
    task();
    return true;
}

void SerialExecutor::Loop() {
    t_current = this;
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
    }
}

}  // namespace lyr::host
