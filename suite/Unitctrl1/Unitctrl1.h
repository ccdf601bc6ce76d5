#pragma once
// The unit control: the link through which a host program drives a dialog program. A host that
// starts a program puts its own endpoint name into the program's environment as LYR_UNIT_HOST;
// AttachWindow connects to that endpoint and offers the program's window (its endpoint name,
// Endpoint::Name()). While attached, the host's commands raise CommandArrived and are read with
// GetCommand, GetCommandText or GetCommandString; SendReply goes back to the host.
//
// Results are numbers, as the programs test them: 0 is success; see each operation.
//
// Threads: CommandArrived runs through the dispatcher set by SetDispatcher (for a program with an
// event loop: post the task into it), else on the control's own thread, one command at a time
// and with no lock of the control held. While it runs, the Get operations read that command
// (all three may be called for the same command); outside it they read the last one delivered.
// The other operations may be called from any thread; none blocks longer than its timeout when
// the host hangs, and a host that has gone makes them fail at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host/Executor.h"
#include "platform/host/Link.h"
#include "platform/host/UnitMessages.h"

namespace lyr::suite {

class CUnitctrl1 {
public:
    // Results of AttachWindow besides 0 (hosted).
    static constexpr int32_t kNoHost = 1;       // LYR_UNIT_HOST is not set or empty
    static constexpr int32_t kHostAbsent = 2;   // it names no reachable endpoint
    static constexpr int32_t kHostRefused = 3;  // the host refused, did not answer, or is another user's
    static constexpr int32_t kBadWindow = 4;    // the window is not an endpoint name
    // Results of the other operations besides 0.
    static constexpr int32_t kNotAttached = 1;  // no host link (never attached, detached, host gone)
    static constexpr int32_t kNoCommand = 2;    // no command has arrived yet
    static constexpr int32_t kSendFailed = 3;   // the host took no data within the timeout
    static constexpr int32_t kOtherWindow = 4;  // DetachWindow for a window that is not attached

    CUnitctrl1();
    // Detaches without waiting for the host. With a dispatcher of the program's, destroy the
    // control on that dispatcher's thread: tasks it has queued then find the control gone and
    // do nothing.
    ~CUnitctrl1();
    CUnitctrl1(const CUnitctrl1&) = delete;
    CUnitctrl1& operator=(const CUnitctrl1&) = delete;

    // Set before AttachWindow.
    void SetDispatcher(host::Dispatcher dispatch);
    // The event; its argument is the command's code.
    std::function<void(int32_t)> CommandArrived;
    // Called (through the dispatcher) when the host link ends without DetachWindow.
    std::function<void()> HostLost;

    int32_t AttachWindow(const std::string& window);
    int32_t DetachWindow(const std::string& window);
    int32_t GetCommand(int32_t* code, double* value);
    int32_t GetCommandText(int32_t* code, std::u16string* text, double* value);
    // The command's text as 8-bit text (UTF-8).
    int32_t GetCommandString(int32_t* code, std::string* text);
    // `value` may be null (no value travels, as in the keep-alive (0, none, 255)); it is not
    // changed.
    int32_t SendReply(int32_t first, float* value, int32_t last);

    bool IsAttached() const;

private:
    void OnCommand(host::UnitCommand command);

    std::unique_ptr<host::SerialExecutor> m_executor;  // only without a dispatcher of the program's
    host::Dispatcher m_dispatch;
    std::shared_ptr<int> m_alive;  // expires when the control is destroyed; queued tasks check it

    mutable std::mutex m_mutex;
    std::shared_ptr<host::Link> m_link;          // guarded by m_mutex
    std::string m_window;                        // guarded by m_mutex
    std::optional<host::UnitCommand> m_current;  // guarded by m_mutex
};

}  // namespace lyr::suite
