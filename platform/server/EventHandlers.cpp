/*
 * Keeps a list of handlers that any thread may add to, remove from or call, with one mutex
 * guarding both the entries and the records of calls in progress. Call works on a copy of the list
 * and looks each entry up again just before running it, recording the call. Remove takes entries
 * off the list, then waits on m_callEnded until other threads' records of them are gone.
 */
#include "platform/server/EventHandlers.h"

#include <algorithm>

namespace lyr::server {

int EventHandlers::Add(ServerEventHandler handler, std::uint64_t owner) {
    if (!handler) return -1;
    std::lock_guard lock(m_mutex);
    const int cookie = m_nextCookie++;
    m_entries.push_back(std::make_shared<const Entry>(Entry{owner, cookie, std::move(handler)}));
    return cookie;
}

void EventHandlers::Remove(std::uint64_t owner, int cookie) {
    const auto removed = [&](const Entry& e) { return e.owner == owner && (cookie < 0 || e.cookie == cookie); };
    std::unique_lock lock(m_mutex);
    // Erasing comes before the wait and under the same lock, so Call either has its record in
    // m_running already or no longer finds the entry and skips it.
    std::erase_if(m_entries, [&](const auto& e) { return removed(*e); });
    const std::thread::id self = std::this_thread::get_id();
    m_callEnded.wait(lock, [&] {
        return std::none_of(m_running.begin(), m_running.end(),
                            [&](const Running& r) { return r.thread != self && removed(*r.entry); });
    });
}

void EventHandlers::Call(ServerEvent event, double arg) {
    std::vector<std::shared_ptr<const Entry>> list;
    {
        std::lock_guard lock(m_mutex);
        list = m_entries;
    }
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& e : list) {
        {
            // Removed since the list was taken: its remover may already have returned.
            std::lock_guard lock(m_mutex);
            if (std::find(m_entries.begin(), m_entries.end(), e) == m_entries.end()) continue;
            m_running.push_back({self, e.get()});
        }
        // Ends the call's record also when the handler throws.
        struct Ended {
            EventHandlers& list;
            const Entry* entry;
            std::thread::id thread;
            ~Ended() {
                {
                    std::lock_guard lock(list.m_mutex);
                    const auto it = std::find_if(list.m_running.begin(), list.m_running.end(), [&](const Running& r) {
                        return r.thread == thread && r.entry == entry;
                    });
                    // Erases one record, not every match: a handler that raises an event itself
                    // may be running twice on this thread, and its outer call is still in
                    // progress.
                    if (it != list.m_running.end()) list.m_running.erase(it);
                }
                list.m_callEnded.notify_all();
            }
        } ended{*this, e.get(), self};
        e->handler(event, arg);
    }
}

}  // namespace lyr::server
