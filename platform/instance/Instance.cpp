/*
 * Gives processes of one user three ways to coordinate by name: an exclusive lock, a counted
 * semaphore and a unique small number. The lock and the number both rest on LockFile, and the open
 * descriptor is the ownership, so closing it gives the lock up. Each factory checks the name first
 * and returns an object only once the resource is held. Moving an object hands the resource over
 * and leaves an empty source whose destructor does nothing.
 */
#include "platform/instance/Instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/host/HostProtocol.h"
#include "platform/host/RunFolder.h"
#include "platform/host/SysError.h"

namespace lyr::instance {

namespace {

// Names become part of a file path or a semaphore name, so the public functions that take one call
// this before building either.
Status CheckName(std::string_view name) {
    if (!host::IsValidEndpointName(name.data(), name.size()))
        return Error(ErrorCode::InvalidArgument, "'" + std::string(name) + "' is not a valid object name");
    return {};
}

// Opens and locks `path`; -1 with errno EWOULDBLOCK when someone else holds it.
int LockFile(const std::string& path) {
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and holding the
    // lock after this process ends. O_NOFOLLOW makes a symbolic link at the path an error.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // The lock belongs to this open of the file, so a second open conflicts even within the same
    // process. LOCK_NB reports that at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may change errno, and the callers tell a held lock from a real failure by it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Resetting to -1 makes a repeated call harmless and lets moved-from objects be destroyed.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);  // closing the last descriptor of the file releases the flock
    fd = -1;
}

// For example, "app" under uid 1000 gives "/app.1000". Open and Unlink must both build the name
// here to reach the same semaphore.
std::string SemName(std::string_view name) { return "/" + std::string(name) + "." + std::to_string(::geteuid()); }

}  // namespace

Result<NamedMutex> NamedMutex::TryAcquire(std::string_view name) {
    if (Status s = CheckName(name); !s) return s.error();
    Result<std::string> folder = host::RunFolder();
    if (!folder) return folder.error();
    // The file stays in the folder after release; only the lock on it counts, so a leftover file
    // does not make the name busy.
    std::string path = *folder + "/" + std::string(name) + ".lock";
    const int fd = LockFile(path);
    if (fd < 0) {
        if (errno == EWOULDBLOCK)
            return Error(ErrorCode::Busy, "'" + std::string(name) + "' is held by another instance");
        return Error(ErrorCode::Io, "cannot lock '" + path + "': " + host::ErrnoText(errno));
    }
    return NamedMutex(fd, std::move(path));
}

NamedMutex::NamedMutex(NamedMutex&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)), m_path(std::move(o.m_path)) {}
NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
    if (this != &o) {
        // The lock held so far is released before the other one is taken over.
        CloseFd(m_fd);
        m_fd = std::exchange(o.m_fd, -1);
        m_path = std::move(o.m_path);
    }
    return *this;
}
NamedMutex::~NamedMutex() { CloseFd(m_fd); }

Result<NamedSemaphore> NamedSemaphore::Open(std::string_view name, unsigned initial, unsigned maximum) {
    if (Status s = CheckName(name); !s) return s.error();
    if (maximum == 0 || initial > maximum || maximum > static_cast<unsigned>(SEM_VALUE_MAX))
        return Error(ErrorCode::InvalidArgument, "semaphore counts " + std::to_string(initial) + " of " +
                                                     std::to_string(maximum) + " are out of range");
    // Without O_EXCL an existing semaphore is opened with its current count, and initial and the
    // mode are ignored. The maximum is not stored in the semaphore but only in this object, so
    // programs sharing a name must pass the same one.
    sem_t* sem = ::sem_open(SemName(name).c_str(), O_CREAT, 0600, initial);
    if (sem == SEM_FAILED)
        return Error(ErrorCode::Io, "cannot open semaphore '" + std::string(name) + "': " + host::ErrnoText(errno));
    return NamedSemaphore(sem, maximum);
}

NamedSemaphore::NamedSemaphore(NamedSemaphore&& o) noexcept
    : m_sem(std::exchange(o.m_sem, nullptr)), m_maximum(o.m_maximum) {}
NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& o) noexcept {
    if (this != &o) {
        // Closes only this process's handle; the named semaphore and its count remain.
        if (m_sem) ::sem_close(m_sem);
        m_sem = std::exchange(o.m_sem, nullptr);
        m_maximum = o.m_maximum;
    }
    return *this;
}
NamedSemaphore::~NamedSemaphore() {
    if (m_sem) ::sem_close(m_sem);
}

Status NamedSemaphore::Release() {
    // The check and the post are two steps; two processes releasing at the very maximum could
    // pass it by one, which a count of running programs tolerates.
    Result<int> now = Count();
    if (!now) return now.error();
    // With a maximum of 3, a count of 2 may rise to 3, while a count of 3 gives Busy.
    if (static_cast<unsigned>(*now) >= m_maximum)
        return Error(ErrorCode::Busy, "semaphore is at its maximum of " + std::to_string(m_maximum));
    if (::sem_post(m_sem) != 0) return Error(ErrorCode::Io, std::string("cannot release: ") + host::ErrnoText(errno));
    return {};
}

Result<int> NamedSemaphore::Count() const {
    int value = 0;
    if (::sem_getvalue(m_sem, &value) != 0)
        return Error(ErrorCode::Io, std::string("cannot read the semaphore: ") + host::ErrnoText(errno));
    return value;
}

Status NamedSemaphore::Unlink(std::string_view name) {
    if (Status s = CheckName(name); !s) return s;
    // A name that does not exist counts as removed, so calling this twice succeeds. Handles
    // already open keep working on the old semaphore, and the next Open creates a new one.
    if (::sem_unlink(SemName(name).c_str()) != 0 && errno != ENOENT)
        return Error(ErrorCode::Io, "cannot remove semaphore '" + std::string(name) + "': " + host::ErrnoText(errno));
    return {};
}

Result<InstanceNumber> InstanceNumber::Acquire(std::string_view prefix) {
    if (Status s = CheckName(prefix); !s) return s.error();
    Result<std::string> folder = host::RunFolder();
    if (!folder) return folder.error();
    // Trying from 1 upwards gives the lowest free number: with 1 and 3 held, the result is 2. The
    // lock attempt is itself the test, so two processes starting together cannot both get the same
    // number.
    for (int n = 1; n <= kMaxInstances; ++n) {
        char file[16];
        // The width is a minimum: 7 gives "07.lock" and 100 gives "100.lock", which both fit in
        // the buffer.
        std::snprintf(file, sizeof file, "%02d.lock", n);
        const std::string path = *folder + "/" + std::string(prefix) + file;
        const int fd = LockFile(path);
        if (fd >= 0) return InstanceNumber(fd, n);
        // Only a held lock moves the search on. Another error ends it, so a failing folder is not
        // reported as all numbers being taken.
        if (errno != EWOULDBLOCK) return Error(ErrorCode::Io, "cannot lock '" + path + "': " + host::ErrnoText(errno));
    }
    return Error(ErrorCode::Busy, "all " + std::to_string(kMaxInstances) + " instance numbers are taken");
}

InstanceNumber::InstanceNumber(InstanceNumber&& o) noexcept
    : m_fd(std::exchange(o.m_fd, -1)), m_number(std::exchange(o.m_number, 0)) {}
InstanceNumber& InstanceNumber::operator=(InstanceNumber&& o) noexcept {
    if (this != &o) {
        CloseFd(m_fd);
        m_fd = std::exchange(o.m_fd, -1);
        // The source is left with number 0, which Acquire never hands out.
        m_number = std::exchange(o.m_number, 0);
    }
    return *this;
}
InstanceNumber::~InstanceNumber() { CloseFd(m_fd); }

}  // namespace lyr::instance
