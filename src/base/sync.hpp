// A mutex and its scoped locks carrying the annotations clang's
// -Wthread-safety checks: which lock guards a field, which a function needs
// held or must not hold. Under GCC the annotations are empty.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define OVRIN_TRY_ACQUIRE(...) OVRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OVRIN_ASSERT_CAPABILITY(x) OVRIN_THREAD_ANNOTATION(assert_capability(x))
#define OVRIN_ACQUIRE_SHARED(...) OVRIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define OVRIN_RELEASE_SHARED(...) OVRIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define OVRIN_RELEASE_GENERIC(...) OVRIN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define OVRIN_REQUIRES_SHARED(...) OVRIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define OVRIN_PT_GUARDED_BY(x) OVRIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define OVRIN_RETURN_CAPABILITY(x) OVRIN_THREAD_ANNOTATION(lock_returned(x))
#define OVRIN_ACQUIRED_BEFORE(...) OVRIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

namespace ovrin::base {

class OVRIN_CAPABILITY("mutex") Mutex {
  public:
    void lock() OVRIN_ACQUIRE() { m_.lock(); }
    void unlock() OVRIN_RELEASE() { m_.unlock(); }
    bool try_lock() OVRIN_TRY_ACQUIRE(true) { return m_.try_lock(); }
    // For callbacks that a library makes from inside a call made under the
    // mutex, where the analysis cannot follow: states that it is held.
    void assertHeld() const OVRIN_ASSERT_CAPABILITY(this) {}

  private:
    friend class UniqueLock;
    std::mutex m_;
};

// A mutex that readers may share: writers take it alone (Lock), readers
// together (ReaderLock).
class OVRIN_CAPABILITY("mutex") SharedMutex {
  public:
    void lock() OVRIN_ACQUIRE() { m_.lock(); }
    void unlock() OVRIN_RELEASE() { m_.unlock(); }
    void lock_shared() OVRIN_ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() OVRIN_RELEASE_SHARED() { m_.unlock_shared(); }

  private:
    std::shared_mutex m_;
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

class OVRIN_SCOPED_CAPABILITY WriterLock {
  public:
    explicit WriterLock(SharedMutex& m) OVRIN_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriterLock() OVRIN_RELEASE() { m_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    SharedMutex& m_;
};

// Holds a SharedMutex shared with other readers for its scope.
class OVRIN_SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(SharedMutex& m) OVRIN_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~ReaderLock() OVRIN_RELEASE() { m_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    SharedMutex& m_;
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

    // Lets go early, or takes it again, within the scope.
    void unlock() OVRIN_RELEASE() { l_.unlock(); }
    void lock() OVRIN_ACQUIRE() { l_.lock(); }

    void wait(std::condition_variable& cv) { cv.wait(l_); }
    template <typename Clock, typename Dur>
    std::cv_status waitUntil(std::condition_variable& cv,
                             const std::chrono::time_point<Clock, Dur>& t) {
        return cv.wait_until(l_, t);
    }
    template <typename Rep, typename Period>
    std::cv_status waitFor(std::condition_variable& cv,
                           const std::chrono::duration<Rep, Period>& d) {
        return cv.wait_for(l_, d);
    }

  private:
    std::unique_lock<std::mutex> l_;
};

}  // namespace ovrin::base
