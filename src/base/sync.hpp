// A mutex and its scoped locks carrying the annotations clang's
// -Wthread-safety checks: which lock guards a field, which a function needs
// held or must not hold. Under GCC the annotations are empty.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define OVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OVRIN_THREAD_ANNOTATION(x)
#endif

#define OVRIN_CAPABILITY(x) OVRIN_THREAD_ANNOTATION(capability(x))
#define OVRIN_SCOPED_CAPABILITY OVRIN_THREAD_ANNOTATION(scoped_lockable)
#define OVRIN_GUARDED_BY(x) OVRIN_THREAD_ANNOTATION(guarded_by(x))
#define OVRIN_REQUIRES(...) OVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OVRIN_EXCLUDES(...) OVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OVRIN_ACQUIRE(...) OVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OVRIN_RELEASE(...) OVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OVRIN_ACQUIRED_BEFORE(...) OVRIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

namespace ovrin::base {

class OVRIN_CAPABILITY("mutex") Mutex {
  public:
    void lock() OVRIN_ACQUIRE() { m_.lock(); }
    void unlock() OVRIN_RELEASE() { m_.unlock(); }

  private:
    friend class UniqueLock;
    std::mutex m_;
};

// Holds a Mutex for its scope.
class OVRIN_SCOPED_CAPABILITY Lock {
  public:
    explicit Lock(Mutex& m) OVRIN_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~Lock() OVRIN_RELEASE() { m_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    Mutex& m_;
};

// Holds a Mutex for its scope and lets a condition variable release it while
// waiting. Conditions are tested in the caller's loop, where the analysis
// sees the lock held, rather than in a predicate lambda.
class OVRIN_SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& m) OVRIN_ACQUIRE(m) : l_(m.m_) {}
    ~UniqueLock() OVRIN_RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void wait(std::condition_variable& cv) { cv.wait(l_); }
    template <typename Clock, typename Dur>
    std::cv_status waitUntil(std::condition_variable& cv,
                             const std::chrono::time_point<Clock, Dur>& t) {
        return cv.wait_until(l_, t);
    }

  private:
    std::unique_lock<std::mutex> l_;
};

}  // namespace ovrin::base
