#pragma once
// Lock contracts that clang's thread-safety analysis checks (-Wthread-safety, on for the
// signal processing and formula libraries when clang builds them, as the fuzz preset does);
// other compilers see plain declarations. `Mutex` is std::mutex declared as a capability, so
// that fields can name the lock that guards them.

#include <mutex>

#if defined(__clang__)
#define LYR_TSA(x) __attribute__((x))
#else
#define LYR_TSA(x)
#endif

#define LYR_CAPABILITY(name) LYR_TSA(capability(name))
#define LYR_SCOPED_CAPABILITY LYR_TSA(scoped_lockable)
#define LYR_GUARDED_BY(m) LYR_TSA(guarded_by(m))
#define LYR_REQUIRES(...) LYR_TSA(requires_capability(__VA_ARGS__))
#define LYR_EXCLUDES(...) LYR_TSA(locks_excluded(__VA_ARGS__))
#define LYR_ACQUIRE(...) LYR_TSA(acquire_capability(__VA_ARGS__))
#define LYR_RELEASE(...) LYR_TSA(release_capability(__VA_ARGS__))
#define LYR_RETURN_CAPABILITY(x) LYR_TSA(lock_returned(x))

namespace lyr::dsp {

class LYR_CAPABILITY("mutex") Mutex {
public:
    void lock() LYR_ACQUIRE() { m_m.lock(); }
    void unlock() LYR_RELEASE() { m_m.unlock(); }

private:
    std::mutex m_m;
};

class LYR_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) LYR_ACQUIRE(m) : m_m(m) { m_m.lock(); }
    ~MutexLock() LYR_RELEASE() { m_m.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_m;
};

}  // namespace lyr::dsp
