#pragma once

// A mutex whose lock rule the compiler checks. std::mutex carries no thread-safety attributes, so
// clang's -Wthread-safety cannot see what it guards; these thin wrappers add them and cost
// nothing over the standard types.
//
//   class Counter {
//       foundation::core::sync::Mutex mutex_;
//       int value_ FOUNDATION_GUARDED_BY(mutex_) = 0;
//     public:
//       void add() { foundation::core::sync::LockGuard lock(mutex_); ++value_; }
//   };
//
// - `Mutex` is a std::mutex with the capability attribute.
// - `LockGuard` holds it for a scope; `UniqueLock` may also unlock and lock again, and is what
//   `CondVar` waits on.
// - `Unlocked` releases a held mutex for a scope and takes it again on every way out, an
//   exception included, so that a handler around the scope holds the lock as the code after
//   the scope does. The analysis does not follow exceptions into handlers: what a handler
//   holds must be plain from the code.
// - `SharedMutex` is a reader-writer lock that prefers writers, held shared by `SharedLock` and
//   exclusively by `ExclusiveLock`.
// - `CondVar` waits without a predicate: the analysis cannot see that a lambda runs under the
//   lock, so callers loop (`while (!ready_) cv.wait(lock);`) and the guarded reads stay checked.
//
// Under compilers other than clang the attributes expand to nothing.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FOUNDATION_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FOUNDATION_THREAD_ANNOTATION(x)
#endif

#define FOUNDATION_CAPABILITY(x) FOUNDATION_THREAD_ANNOTATION(capability(x))
#define FOUNDATION_SCOPED_CAPABILITY FOUNDATION_THREAD_ANNOTATION(scoped_lockable)
#define FOUNDATION_GUARDED_BY(x) FOUNDATION_THREAD_ANNOTATION(guarded_by(x))
#define FOUNDATION_PT_GUARDED_BY(x) FOUNDATION_THREAD_ANNOTATION(pt_guarded_by(x))
#define FOUNDATION_ACQUIRED_BEFORE(...) FOUNDATION_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define FOUNDATION_ACQUIRED_AFTER(...) FOUNDATION_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define FOUNDATION_REQUIRES(...) FOUNDATION_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FOUNDATION_ACQUIRE(...) FOUNDATION_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FOUNDATION_RELEASE(...) FOUNDATION_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FOUNDATION_TRY_ACQUIRE(...) \
    FOUNDATION_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define FOUNDATION_EXCLUDES(...) FOUNDATION_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FOUNDATION_ASSERT_CAPABILITY(x) FOUNDATION_THREAD_ANNOTATION(assert_capability(x))
#define FOUNDATION_RETURN_CAPABILITY(x) FOUNDATION_THREAD_ANNOTATION(lock_returned(x))
#define FOUNDATION_NO_THREAD_SAFETY_ANALYSIS FOUNDATION_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace foundation::core::sync {

class FOUNDATION_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() FOUNDATION_ACQUIRE() { mutex_.lock(); }
    void unlock() FOUNDATION_RELEASE() { mutex_.unlock(); }
    bool try_lock() FOUNDATION_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // Tells the analysis that the caller holds the lock where it cannot follow, for example in
    // a callback that is only ever called under it.
    void assertHeld() const FOUNDATION_ASSERT_CAPABILITY(this) {}

  private:
    friend class UniqueLock;
    std::mutex mutex_;
};

class FOUNDATION_SCOPED_CAPABILITY LockGuard {
  public:
    explicit LockGuard(Mutex& mutex) FOUNDATION_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~LockGuard() FOUNDATION_RELEASE() { mutex_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    Mutex& mutex_;
};

class FOUNDATION_SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mutex) FOUNDATION_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() FOUNDATION_RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() FOUNDATION_ACQUIRE() { lock_.lock(); }
    void unlock() FOUNDATION_RELEASE() { lock_.unlock(); }

  private:
    friend class CondVar;
    std::unique_lock<std::mutex> lock_;
};

class FOUNDATION_SCOPED_CAPABILITY Unlocked {
  public:
    explicit Unlocked(Mutex& mutex) FOUNDATION_RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
    ~Unlocked() FOUNDATION_RELEASE() { mutex_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

  private:
    Mutex& mutex_;
};

class CondVar {
  public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(UniqueLock& lock) { cv_.wait(lock.lock_); }

    template <class Clock, class Duration>
    std::cv_status wait_until(UniqueLock& lock,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv_.wait_until(lock.lock_, deadline);
    }

    template <class Rep, class Period>
    std::cv_status wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
        return cv_.wait_for(lock.lock_, timeout);
    }

  private:
    std::condition_variable cv_;
};

// A reader-writer lock the analysis follows: many holders of the shared side (`SharedLock`), or
// one of the exclusive side (`ExclusiveLock`). Writers go first.
class FOUNDATION_CAPABILITY("mutex") SharedMutex {
  public:
    SharedMutex() {
        pthread_rwlockattr_t attributes;
        ::pthread_rwlockattr_init(&attributes);
        // Writers first: readers that never pause (request threads checking a table) must not
        // keep a writer waiting behind them.
        ::pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        ::pthread_rwlock_init(&lock_, &attributes);
        ::pthread_rwlockattr_destroy(&attributes);
    }
    ~SharedMutex() { ::pthread_rwlock_destroy(&lock_); }
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() FOUNDATION_ACQUIRE() { ::pthread_rwlock_wrlock(&lock_); }
    void unlock() FOUNDATION_RELEASE() { ::pthread_rwlock_unlock(&lock_); }
    void lockShared() FOUNDATION_THREAD_ANNOTATION(acquire_shared_capability()) {
        ::pthread_rwlock_rdlock(&lock_);
    }
    void unlockShared() FOUNDATION_THREAD_ANNOTATION(release_shared_capability()) {
        ::pthread_rwlock_unlock(&lock_);
    }

  private:
    pthread_rwlock_t lock_;
};

class FOUNDATION_SCOPED_CAPABILITY ExclusiveLock {
  public:
    explicit ExclusiveLock(SharedMutex& mutex) FOUNDATION_ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    ~ExclusiveLock() FOUNDATION_RELEASE() { mutex_.unlock(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  private:
    SharedMutex& mutex_;
};

class FOUNDATION_SCOPED_CAPABILITY SharedLock {
  public:
    explicit SharedLock(SharedMutex& mutex)
        FOUNDATION_THREAD_ANNOTATION(acquire_shared_capability(mutex))
        : mutex_(mutex) {
        mutex_.lockShared();
    }
    ~SharedLock() FOUNDATION_RELEASE() { mutex_.unlockShared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

  private:
    SharedMutex& mutex_;
};

}  // namespace foundation::core::sync
