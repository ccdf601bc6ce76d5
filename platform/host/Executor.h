#pragma once
// Where the host link runs a program's handlers. A Dispatcher takes a task and arranges for it
// to run later on a thread the program chooses (for a program with an event loop: post it into
// the loop). It must not run the task inline: the link's reader threads call it, and a handler
// that sends a synchronous message would wait for a reply that only that reader can read.
//
// SerialExecutor is the default: one thread of its own running tasks in order. A synchronous
// send made from an executor's own thread keeps running that executor's queued tasks while it
// waits, as a window's thread goes on answering sent messages while its own send waits, so two
// programs that send to each other at the same time do not wait for each other until the
// timeout.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace lyr::host {

using Task = std::function<void()>;
using Dispatcher = std::function<void(Task)>;

class SerialExecutor {
public:
    SerialExecutor();
    // Runs no more tasks; waits for the one running, drops the rest. Never called from one of its
    // own tasks.
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void Post(Task task);
    Dispatcher AsDispatcher();

    // The executor whose thread is calling, or nullptr.
    static SerialExecutor* Current();
    // Runs at most one queued task, waiting for one until `deadline`; called only on this
    // executor's own thread (by a synchronous send that waits). False when none ran.
    bool RunOne(std::chrono::steady_clock::time_point deadline);

private:
    void Loop();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_queue;  // guarded by m_mutex
    bool m_stop = false;       // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace lyr::host
