/*
 * Connects a program's window to its host and carries commands in and replies out. AttachWindow
 * opens the link, whose callbacks run through a dispatcher; an incoming command is stored first
 * and then announced, and the Get operations copy it out. The mutex guards the link, the window
 * name and the current command, and is released before blocking sends and before the program's
 * callbacks. Detaching removes the link from the object before closing it, which is how a wanted
 * end is told from a lost host.
 */
#include "suite/Unitctrl1/Unitctrl1.h"

#include <chrono>
#include <cstdlib>

#include "platform/host/HostProtocol.h"
#include "platform/host/RunFolder.h"
#include "platform/text/TextUtf.h"

namespace lyr::suite {

namespace {
using namespace std::chrono_literals;
// AttachWindow passes this twice, for the connection and for the host's answer, so the two waits
// can add up to 6000 ms.
constexpr auto kAttachTimeout = 3000ms;
constexpr auto kDetachTimeout = 1000ms;
constexpr auto kReplyTimeout = 1000ms;
}  // namespace

// The integer's value is never read; only the lifetime of the shared object matters.
CUnitctrl1::CUnitctrl1() : m_alive(std::make_shared<int>(0)) {}

CUnitctrl1::~CUnitctrl1() {
    std::shared_ptr<host::Link> link;
    {
        std::lock_guard lock(m_mutex);
        link = std::move(m_link);
    }
    if (link) {
        // A host that takes no notice within the timeout learns it from the closed link.
        (void)link->Post(host::EncodeNamed(host::MessageType::UnitDetach, m_window), kDetachTimeout);
        link->Close();
    }
    m_alive.reset();     // tasks still queued in the program's dispatcher now do nothing
    m_executor.reset();  // stops the own thread before the members go
}

void CUnitctrl1::SetDispatcher(host::Dispatcher dispatch) { m_dispatch = std::move(dispatch); }

bool CUnitctrl1::IsAttached() const {
    std::lock_guard lock(m_mutex);
    return m_link && m_link->IsOpen();
}

int32_t CUnitctrl1::AttachWindow(const std::string& window) {
    // The window is checked before the environment, so a bad name gives kBadWindow whether or not
    // there is a host.
    if (!host::IsValidEndpointName(window.data(), window.size())) return kBadWindow;
    const char* hostName = std::getenv("LYR_UNIT_HOST");
    if (!hostName || !*hostName) return kNoHost;
    const std::string name = hostName;
    // Only a name inside the user's own run folder: the environment never chooses a path.
    if (!host::IsValidEndpointName(name.data(), name.size())) return kHostAbsent;
    Result<std::string> folder = host::RunFolder();
    if (!folder) return kHostAbsent;
    // With an open link nothing is connected again and m_window stays as it was.
    if (IsAttached()) return 0;

    // The own executor is made on first need and then kept: m_dispatch is set from here on, so
    // later attachments reuse the same thread.
    if (!m_dispatch) {
        m_executor = std::make_unique<host::SerialExecutor>();
        m_dispatch = m_executor->AsDispatcher();
    }
    host::LinkCallbacks callbacks;
    // The task holds only a weak reference. A strong one would keep the marker alive in the queue,
    // and the check for a destroyed control would never take effect.
    callbacks.dispatch = [dispatch = m_dispatch, alive = std::weak_ptr<int>(m_alive)](host::Task task) {
        dispatch([alive, task = std::move(task)] {
            if (!alive.expired()) task();
        });
    };
    callbacks.onMessage = [this](const host::Incoming& in) -> int64_t {
        // Other message types are ignored with answer 0; a command that cannot be decoded is
        // answered with 1.
        if (in.message.type != host::MessageType::UnitCommand) return 0;
        Result<host::UnitCommand> command = host::DecodeUnitCommand(in.message);
        if (!command) return 1;
        OnCommand(std::move(*command));
        return 0;
    };
    callbacks.onClosed = [this](const std::string&) {
        bool lost = false;
        {
            std::lock_guard lock(m_mutex);
            // DetachWindow and a refused attachment empty m_link before they close the link, so
            // their closing is not counted as a loss. A newer link that is open is left alone as
            // well.
            if (m_link && !m_link->IsOpen()) {
                lost = true;
                m_link.reset();  // the reader has ended; nothing is joined here
            }
        }
        // Called after the lock is released, so the handler may use the control, for example to
        // attach again.
        if (lost && HostLost) HostLost();
    };
    Result<std::shared_ptr<host::Link>> link =
        host::Link::Connect(*folder + "/" + name + ".sock", window, callbacks, kAttachTimeout);
    if (!link) return link.error().code == ErrorCode::Refused ? kHostRefused : kHostAbsent;
    // The host may send its first command as soon as it has accepted, before its answer reaches
    // us: the link is in place before the question, so a reply to that command finds it.
    std::shared_ptr<host::Link> attached = *link;
    {
        std::lock_guard lock(m_mutex);
        m_link = attached;
        m_window = window;
    }
    Result<int64_t> accepted = attached->Send(host::EncodeNamed(host::MessageType::UnitAttach, window), kAttachTimeout);
    if (!accepted || *accepted != 0) {
        {
            std::lock_guard lock(m_mutex);
            // The closing callback may already have cleared the member, so only the link made by
            // this call is removed.
            if (m_link == attached) m_link.reset();
        }
        attached->Close();
        return kHostRefused;
    }
    return 0;
}

int32_t CUnitctrl1::DetachWindow(const std::string& window) {
    std::shared_ptr<host::Link> link;
    {
        std::lock_guard lock(m_mutex);
        if (!m_link) return kNotAttached;
        if (window != m_window) return kOtherWindow;
        link = std::move(m_link);
    }
    // The link was taken out under the lock, so other threads already see the control as detached
    // while this waits. Any answer counts as success; its value is not examined.
    Result<int64_t> r = link->Send(host::EncodeNamed(host::MessageType::UnitDetach, window), kDetachTimeout);
    link->Close();
    return r ? 0 : kSendFailed;
}

void CUnitctrl1::OnCommand(host::UnitCommand command) {
    const int32_t code = command.code;
    {
        std::lock_guard lock(m_mutex);
        // Stored before the event is raised, so the handler reads this command. It stays until the
        // next one replaces it, even after a detach.
        m_current = std::move(command);
    }
    // The handler normally calls a Get operation, which locks the same non-recursive mutex;
    // holding it here would deadlock.
    if (CommandArrived) CommandArrived(code);
}

int32_t CUnitctrl1::GetCommand(int32_t* code, double* value) {
    std::lock_guard lock(m_mutex);
    if (!m_current) return kNoCommand;
    // Each output pointer may be null when the caller does not want that part.
    if (code) *code = m_current->code;
    if (value) *value = m_current->value;
    return 0;
}

int32_t CUnitctrl1::GetCommandText(int32_t* code, std::u16string* text, double* value) {
    std::lock_guard lock(m_mutex);
    if (!m_current) return kNoCommand;
    if (code) *code = m_current->code;
    if (text) *text = m_current->text;
    if (value) *value = m_current->value;
    return 0;
}

int32_t CUnitctrl1::GetCommandString(int32_t* code, std::string* text) {
    std::lock_guard lock(m_mutex);
    if (!m_current) return kNoCommand;
    if (code) *code = m_current->code;
    if (text) *text = Utf16ToUtf8(m_current->text);
    return 0;
}

int32_t CUnitctrl1::SendReply(int32_t first, float* value, int32_t last) {
    std::shared_ptr<host::Link> link;
    {
        std::lock_guard lock(m_mutex);
        // The copied pointer keeps the link object alive if another thread detaches during the
        // send.
        link = m_link;
    }
    if (!link || !link->IsOpen()) return kNotAttached;
    host::UnitReply reply;
    reply.first = first;
    // A null pointer leaves the value unset in the reply, which differs from sending 0.
    if (value) reply.value = *value;
    reply.last = last;
    return link->Post(host::EncodeUnitReply(reply), kReplyTimeout) ? 0 : kSendFailed;
}

}  // namespace lyr::suite
