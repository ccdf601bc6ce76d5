/*
 * Makes a process reachable through a socket and an announcement file in the run folder, and finds
 * and messages others the same way. Open prepares the socket, writes the announcement and starts
 * the accept thread last. Incoming links collect in m_accepted, while Send and Post go through
 * LinkTo, which keeps one outgoing link per target in m_out; m_mutex guards both, together with
 * the closed flag. Close undoes this in a fixed order. The free functions at the end need no
 * Endpoint: they read the announcements and use links of their own.
 */
#include "platform/host/Endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/host/RunFolder.h"
#include "platform/host/SysError.h"
#include "platform/text/TextUtf.h"

namespace lyr::host {

namespace {

constexpr std::string_view kSockSuffix = ".sock";
constexpr std::string_view kInfoSuffix = ".info";

bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Signal 0 sends nothing and only tests for existence; EPERM means the process exists but may not
// be signalled by this user. pid must be positive because kill takes 0 and negative values as
// groups of processes.
bool ProcessAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool IsValidProgram(const std::string& p) {
    return IsValidEndpointName(p.data(), p.size()) && p.find('.') == std::string::npos && p.size() <= 60;
}

// A caption is one line in the announcement: line breaks become blanks.
std::string CaptionLine(const std::u16string& caption) {
    // ReadInfo splits the file at line ends, so a caption "A\npid=1" left as it is would add a pid
    // line of its own.
    std::string s = Utf16ToUtf8(caption);
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::replace(s.begin(), s.end(), '\r', ' ');
    return s;
}

Result<EndpointInfo> ReadInfo(const std::string& folder, const std::string& name) {
    std::ifstream in(folder + "/" + name + std::string(kInfoSuffix));
    if (!in) return Error(ErrorCode::NotFound, "no announcement of '" + name + "'");
    EndpointInfo info;
    info.name = name;
    info.socketPath = folder + "/" + name + std::string(kSockSuffix);
    std::string line;
    bool havePid = false;
    while (std::getline(in, line)) {
        // Split at the first '=', so a caption may contain more of them: "caption=a=b" gives
        // "a=b".
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "program") {
            info.program = value;
        } else if (key == "pid") {
            char* end = nullptr;
            const long pid = std::strtol(value.c_str(), &end, 10);
            // The number must fill the whole value: "12x" stops at the x, and an empty value reads
            // as 0, so both are refused.
            havePid = end && *end == '\0' && pid > 0;
            info.pid = static_cast<pid_t>(pid);
        } else if (key == "hosted") {
            info.hosted = value == "1";
        } else if (key == "caption") {
            info.caption = Utf8ToUtf16Lossy(value);
        }
    }
    if (!havePid) return Error(ErrorCode::Format, "announcement of '" + name + "' has no process id");
    return info;
}

std::atomic<int> g_endpointsOpened{0};

}  // namespace

Result<std::unique_ptr<Endpoint>> Endpoint::Open(EndpointOptions options) {
    if (!IsValidProgram(options.program))
        return Error(ErrorCode::InvalidArgument, "program name '" + options.program + "' is not valid");
    Result<std::string> folder = RunFolder();
    if (!folder) return folder.error();

    // From here on an early return destroys ep, whose Close copes with an endpoint that has no
    // socket or thread yet.
    std::unique_ptr<Endpoint> ep(new Endpoint);
    ep->m_folder = *folder;
    ep->m_program = options.program;
    ep->m_name = options.program + "." + std::to_string(::getpid());
    // fetch_add returns the count before the addition: with process id 4711 the first endpoint is
    // "sigfilter.4711", while the second has n = 1 and becomes "sigfilter.4711.2".
    if (const int n = g_endpointsOpened.fetch_add(1); n > 0) ep->m_name += "." + std::to_string(n + 1);
    ep->m_socketPath = ep->m_folder + "/" + ep->m_name + std::string(kSockSuffix);
    ep->m_infoPath = ep->m_folder + "/" + ep->m_name + std::string(kInfoSuffix);
    ep->m_caption = std::move(options.caption);
    ep->m_handler = std::move(options.handler);
    ep->m_peerGone = std::move(options.peerGone);
    ep->m_helloTimeout = options.helloTimeout;
    ep->m_alive = std::make_shared<int>(0);
    if (options.dispatch) {
        ep->m_dispatch = std::move(options.dispatch);
    } else {
        ep->m_executor = std::make_unique<SerialExecutor>();
        // The dispatcher holds a plain pointer to the executor, so Close ends the links before it
        // destroys the executor.
        ep->m_dispatch = ep->m_executor->AsDispatcher();
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (ep->m_socketPath.size() >= sizeof addr.sun_path)
        return Error(ErrorCode::InvalidArgument, "socket path '" + ep->m_socketPath + "' is too long");
    std::memcpy(addr.sun_path, ep->m_socketPath.c_str(), ep->m_socketPath.size() + 1);
    ep->m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ep->m_listenFd < 0) return Error(ErrorCode::Io, std::string("cannot create a socket: ") + ErrnoText(errno));
    // The name holds this process's id, so a file of that name is left over from an ended process.
    ::unlink(ep->m_socketPath.c_str());
    // The mode is set before listen: until then a connection attempt is refused, so no peer gets
    // in under wider permissions.
    if (::bind(ep->m_listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(ep->m_socketPath.c_str(), 0600) != 0 || ::listen(ep->m_listenFd, 16) != 0) {
        const std::string why = ErrnoText(errno);
        ::close(ep->m_listenFd);
        // Keeps the Close in the destructor from closing this number again, which may by then
        // stand for another file.
        ep->m_listenFd = -1;
        ::unlink(ep->m_socketPath.c_str());
        return Error(ErrorCode::Io, "cannot listen at '" + ep->m_socketPath + "': " + why);
    }
    // Announced only once the socket listens, so whoever finds the file can connect.
    if (Status s = ep->WriteInfo(); !s) {
        ep->Close();
        return s.error();
    }
    // Started last, because AcceptLoop reads members set above. The raw pointer stays valid
    // because Close joins the thread before the object goes.
    ep->m_acceptThread = std::thread([raw = ep.get()] { raw->AcceptLoop(); });
    return ep;
}

Endpoint::~Endpoint() { Close(); }

LinkCallbacks Endpoint::Callbacks() {
    LinkCallbacks cb;
    cb.onMessage = m_handler;
    cb.dispatch = m_dispatch;
    cb.helloTimeout = m_helloTimeout;
    if (m_peerGone) {
        // Captures copies and not this, so a link may report its end late: once Close has reset
        // m_alive, the call does nothing. A peer without a name is not reported.
        cb.onClosed = [peerGone = m_peerGone, alive = std::weak_ptr<int>(m_alive)](const std::string& peer) {
            if (!alive.expired() && !peer.empty()) peerGone(peer);
        };
    }
    return cb;
}

void Endpoint::AcceptLoop() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                ::usleep(10000);  // out of resources for a moment; the listener itself is fine
                continue;
            }
            return;  // the listener was shut down by Close
        }
        // A peer of another user is refused here (Accept closes its socket).
        Result<std::shared_ptr<Link>> link = Link::Accept(fd, Callbacks());
        if (!link) continue;
        PruneClosed();
        std::lock_guard lock(m_mutex);
        // Close sets the flag and takes the list under this same lock; a link accepted after that
        // is ended here instead of being stored.
        if (m_closed) {
            (*link)->Close();
            return;
        }
        m_accepted.push_back(std::move(*link));
    }
}

// Runs after each accepted connection, so ended links are held only until the next peer arrives or
// Close runs.
void Endpoint::PruneClosed() {
    std::vector<std::shared_ptr<Link>> ended;
    {
        std::lock_guard lock(m_mutex);
        auto split = std::stable_partition(m_accepted.begin(), m_accepted.end(),
                                           [](const std::shared_ptr<Link>& l) { return l->IsOpen(); });
        ended.assign(std::make_move_iterator(split), std::make_move_iterator(m_accepted.end()));
        m_accepted.erase(split, m_accepted.end());
    }
    for (auto& l : ended) l->Close();
}

// Writes a temporary file and renames it over the old one, which stays if a step fails.
// ListEndpoints passes over the temporary, as "x.info.tmp" does not end in ".info".
Status Endpoint::WriteInfo() {
    std::ostringstream text;
    {
        std::lock_guard lock(m_mutex);
        text << "program=" << m_program << "\npid=" << ::getpid() << "\nhosted=" << (m_hosted ? 1 : 0)
             << "\ncaption=" << CaptionLine(m_caption) << "\n";
    }
    const std::string tmp = m_infoPath + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error(ErrorCode::Io, "cannot write '" + tmp + "': " + ErrnoText(errno));
    const std::string s = text.str();
    // A short write counts as a failure, so a cut-off text does not replace the announcement.
    const bool written = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), m_infoPath.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return Error(ErrorCode::Io, "cannot announce '" + m_name + "' in '" + m_folder + "'");
    }
    return {};
}

// The lock is dropped before WriteInfo, which takes the same mutex itself. If writing fails,
// m_caption keeps the new text and the next successful write announces it.
Status Endpoint::SetCaption(std::u16string caption) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return Error(ErrorCode::Closed, "endpoint '" + m_name + "' is closed");
        m_caption = std::move(caption);
    }
    return WriteInfo();
}

Status Endpoint::SetHosted(bool hosted) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return Error(ErrorCode::Closed, "endpoint '" + m_name + "' is closed");
        m_hosted = hosted;
    }
    return WriteInfo();
}

Result<std::shared_ptr<Link>> Endpoint::LinkTo(const std::string& target, std::chrono::milliseconds timeout) {
    if (!IsValidEndpointName(target.data(), target.size()))
        return Error(ErrorCode::InvalidArgument, "'" + target + "' is not an endpoint name");
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return Error(ErrorCode::Closed, "endpoint '" + m_name + "' is closed");
        auto it = m_out.find(target);
        if (it != m_out.end() && it->second->IsOpen()) return it->second;
    }
    // Connecting may take up to the timeout, so it is done without the lock; that is why m_closed
    // and the slot are examined again below.
    Result<std::shared_ptr<Link>> made =
        Link::Connect(m_folder + "/" + target + std::string(kSockSuffix), m_name, Callbacks(), timeout);
    if (!made) return made.error();
    std::shared_ptr<Link> old;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            (*made)->Close();
            return Error(ErrorCode::Closed, "endpoint '" + m_name + "' is closed");
        }
        auto& slot = m_out[target];
        // If two threads connect to one target, the first to get here stores its link; the second
        // finds it open, returns it and closes its own.
        if (slot && slot->IsOpen()) {  // another thread connected meanwhile: use one link
            old = *made;
        } else {
            old = std::move(slot);
            slot = *made;
        }
        made = slot;
    }
    if (old) old->Close();
    return made;
}

// The timeout applies to connecting and then again to the exchange, so a call may take nearly
// twice as long.
Result<int64_t> Endpoint::Send(const std::string& target, const Message& message, std::chrono::milliseconds timeout) {
    Result<std::shared_ptr<Link>> link = LinkTo(target, timeout);
    if (!link) return link.error();
    return (*link)->Send(message, timeout);
}

Status Endpoint::Post(const std::string& target, const Message& message, std::chrono::milliseconds timeout) {
    Result<std::shared_ptr<Link>> link = LinkTo(target, timeout);
    if (!link) return link.error();
    return (*link)->Post(message, timeout);
}

void Endpoint::Forget(const std::string& target) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_out.find(target);
        if (it == m_out.end()) return;
        link = std::move(it->second);
        m_out.erase(it);
    }
    link->Close();
}

// Only the first call does the work; a second one, even from another thread, returns at once and
// may do so before the first has finished.
void Endpoint::Close() {
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
        m_closed = true;
        links = std::move(m_accepted);
        for (auto& [name, l] : m_out) links.push_back(std::move(l));
        m_out.clear();
    }
    // The shutdown wakes a blocked accept4, and the descriptor is closed only after the join, so
    // the thread cannot call accept4 on a reused number.
    if (m_listenFd >= 0) ::shutdown(m_listenFd, SHUT_RDWR);
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;
    {
        // The accept thread may have added one more link before it saw the shutdown.
        std::lock_guard lock(m_mutex);
        for (auto& l : m_accepted) links.push_back(std::move(l));
        m_accepted.clear();
    }
    for (auto& l : links) l->Close();
    ::unlink(m_socketPath.c_str());
    ::unlink(m_infoPath.c_str());
    // From here on, peerGone tasks still waiting in the program's dispatcher do nothing.
    m_alive.reset();
    // The executor, if there is one, drops its queued tasks and waits for the running one.
    m_executor.reset();
}

Result<std::vector<EndpointInfo>> ListEndpoints() {
    Result<std::string> folder = RunFolder();
    if (!folder) return folder.error();
    DIR* dir = ::opendir(folder->c_str());
    if (!dir) return Error(ErrorCode::Io, "cannot read run folder '" + *folder + "': " + ErrnoText(errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string file = e->d_name;
        if (!EndsWith(file, kInfoSuffix)) continue;
        const std::string name = file.substr(0, file.size() - kInfoSuffix.size());
        if (IsValidEndpointName(name.data(), name.size())) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());

    std::vector<EndpointInfo> found;
    for (const std::string& name : names) {
        Result<EndpointInfo> info = ReadInfo(*folder, name);
        if (!info) continue;  // being rewritten or broken: not a running program's announcement
        struct stat st {};
        const bool socketThere = ::lstat(info->socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        if (!ProcessAlive(info->pid)) {
            ::unlink(info->socketPath.c_str());
            ::unlink((*folder + "/" + name + std::string(kInfoSuffix)).c_str());
            continue;
        }
        // A live process without its socket is left out, but its announcement stays: Close, for
        // one, removes the socket before the announcement.
        if (socketThere) found.push_back(std::move(*info));
    }
    return found;
}

Result<EndpointInfo> FindByCaption(std::u16string_view caption) {
    Result<std::vector<EndpointInfo>> all = ListEndpoints();
    if (!all) return all.error();
    for (EndpointInfo& info : *all)
        if (info.caption == caption) return std::move(info);
    return Error(ErrorCode::NotFound, "no running program has the caption '" + Utf16ToUtf8(caption) + "'");
}

// All names are tried before any caption, so a caption equal to another program's name does not
// win. Among equal captions the first in name order is taken.
Result<EndpointInfo> FindEndpoint(std::string_view nameOrCaption) {
    Result<std::vector<EndpointInfo>> all = ListEndpoints();
    if (!all) return all.error();
    for (EndpointInfo& info : *all)
        if (info.name == nameOrCaption) return std::move(info);
    const std::u16string caption = Utf8ToUtf16Lossy(nameOrCaption);
    for (EndpointInfo& info : *all)
        if (info.caption == caption) return std::move(info);
    return Error(ErrorCode::NotFound, "no running program is named or titled '" + std::string(nameOrCaption) + "'");
}

Result<int64_t> SendOnce(const EndpointInfo& target, const Message& message, std::chrono::milliseconds timeout) {
    Result<std::shared_ptr<Link>> link = Link::Connect(target.socketPath, "", LinkCallbacks{}, timeout);
    if (!link) return link.error();
    Result<int64_t> result = (*link)->Send(message, timeout);
    (*link)->Close();
    return result;
}

Result<int64_t> ActivateByCaption(std::u16string_view caption, std::chrono::milliseconds timeout) {
    Result<EndpointInfo> running = FindByCaption(caption);
    if (!running) return running.error();
    Message m;
    m.type = MessageType::Activate;
    return SendOnce(*running, m, timeout);
}

}  // namespace lyr::host
