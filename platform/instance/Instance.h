#pragma once
// Named objects of the dialog programs, per user (the run folder, RunFolder.h, is the namespace):
//
// - NamedMutex: an exclusive flock() on "<name>.lock" in the run folder, held while the object
//   lives; the kernel releases it when the process ends in any way, so a crashed instance never
//   blocks the next start.
// - NamedSemaphore: a POSIX named semaphore "/<name>.<uid>" (the uid keeps users apart as a
//   desktop session would), opened or created with its initial count, released up to its maximum
//   and held open while the object lives.
// - InstanceNumber: the lowest n >= 1 whose "<prefix>%02d.lock" this process can lock
//   exclusively, held while the object lives. Numbers are reused only once their holder has
//   ended, so two running instances never share a number (and never one configuration file).

#include <semaphore.h>

#include <string>
#include <string_view>

#include "platform/base/Result.h"

namespace lyr::instance {

class NamedMutex {
public:
    // Busy when another process (or another NamedMutex of this one) holds it.
    static Result<NamedMutex> TryAcquire(std::string_view name);

    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    ~NamedMutex();

    const std::string& Path() const { return m_path; }

private:
    NamedMutex(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    std::string m_path;
};

class NamedSemaphore {
public:
    static Result<NamedSemaphore> Open(std::string_view name, unsigned initial, unsigned maximum);

    NamedSemaphore(NamedSemaphore&& other) noexcept;
    NamedSemaphore& operator=(NamedSemaphore&& other) noexcept;
    ~NamedSemaphore();  // closes the handle; the count stays, as for the other holders

    // Adds one; Busy (and the count unchanged) when that would pass the maximum.
    Status Release();
    Result<int> Count() const;
    // Removes the name (tests, and a set-up that wants to start from zero).
    static Status Unlink(std::string_view name);

private:
    NamedSemaphore(sem_t* sem, unsigned maximum) : m_sem(sem), m_maximum(maximum) {}
    sem_t* m_sem = nullptr;
    unsigned m_maximum = 0;
};

class InstanceNumber {
public:
    static constexpr int kMaxInstances = 100;

    // Busy when numbers 1..kMaxInstances are all taken.
    static Result<InstanceNumber> Acquire(std::string_view prefix);

    InstanceNumber(InstanceNumber&& other) noexcept;
    InstanceNumber& operator=(InstanceNumber&& other) noexcept;
    ~InstanceNumber();

    int Number() const { return m_number; }

private:
    InstanceNumber(int fd, int number) : m_fd(fd), m_number(number) {}
    int m_fd = -1;
    int m_number = 0;
};

}  // namespace lyr::instance
