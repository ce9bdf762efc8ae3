#pragma once
// A mutex that clang's thread-safety analysis can follow. A member declared GUARDED_BY(mutex_)
// may be touched only while a MutexLock holds mutex_, and a function declared REQUIRES(mutex_)
// only called so; scripts/check-format runs clang-tidy with -Wthread-safety and fails on any
// breach. GCC, which builds the program, sees none of the attributes: the wrapper costs
// nothing over the std::mutex and std::unique_lock it holds.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FERNPASTE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FERNPASTE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FERNPASTE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FERNPASTE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FERNPASTE_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) FERNPASTE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) FERNPASTE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FERNPASTE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace fernpaste::base {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope. A wait on a condition variable lets the mutex go and takes it
// back before it returns, so to the analysis the mutex stays held. Write the condition as a
// loop around wait(): a predicate lambda would be checked on its own, without the lock.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void wait(std::condition_variable& condition) { condition.wait(lock_); }
    // False once the deadline has passed.
    template <class Clock, class Duration>
    bool waitUntil(std::condition_variable& condition,
                   const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace fernpaste::base
