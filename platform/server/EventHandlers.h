#pragma once
// A server's event handlers, added, removed and called from any thread.
//
// Contract of Remove: when it returns, none of the removed handlers runs any more, and none
// starts again. A call already running on another thread is waited for; a call running on the
// removing thread itself (a handler that unsubscribes from within its call) is not, so that a
// handler may remove itself or others without waiting for itself.
//
// A handler is called without any lock of this list held, so it may call back into the server,
// subscribe or unsubscribe. It must not wait for a thread that is removing handlers.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/server/DataServer.h"

namespace lyr::server {

class EventHandlers {
public:
    // The handler under a new cookie (> 0) for `owner`; -1 for an empty handler.
    int Add(ServerEventHandler handler, std::uint64_t owner = 0);
    // Removes `owner`'s handler `cookie`, or all of `owner`'s handlers when cookie < 0.
    void Remove(std::uint64_t owner, int cookie = -1);
    // Calls every handler present, in the order they were added.
    void Call(ServerEvent event, double arg);

private:
    struct Entry {
        std::uint64_t owner;
        int cookie;
        ServerEventHandler handler;
    };
    struct Running {
        std::thread::id thread;
        const Entry* entry;
    };

    std::mutex m_mutex;
    std::condition_variable m_callEnded;
    std::vector<std::shared_ptr<const Entry>> m_entries;  // guarded by m_mutex
    std::vector<Running> m_running;                       // guarded by m_mutex: calls in progress
    int m_nextCookie = 1;                                 // guarded by m_mutex
};

}  // namespace lyr::server
