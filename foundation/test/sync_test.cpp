/*
 * Checks at run time how the lock types and the condition variable treat the mutex they are given.
 * A second thread probes whether the mutex is held, which shows when guards take it, give it up
 * and take it again. For the notified wait, Flag provides a handshake in both directions, so the
 * test does not depend on timing.
 */
#include "foundation/core/sync/mutex.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace guarded = foundation::core::sync;

namespace {

// Whether another thread can take `mutex` now; a thread may not try a mutex it holds itself.
bool freeForOthers(guarded::Mutex& mutex) {
    // std::launch::async matters: a deferred task would run inside get() on the calling thread,
    // which may hold the mutex. The probe gives back what it took, so asking changes nothing.
    return std::async(std::launch::async,
                      [&mutex] {
                          if (!mutex.try_lock()) {
                              return false;
                          }
                          mutex.unlock();
                          return true;
                      })
        .get();
}

TEST(Sync, ALockGuardHoldsTheMutexForItsScopeOnly) {
    guarded::Mutex mutex;
    {
        const guarded::LockGuard lock(mutex);
        EXPECT_FALSE(freeForOthers(mutex));
    }
    EXPECT_TRUE(freeForOthers(mutex));
}

TEST(Sync, AUniqueLockReleasesAndTakesTheMutexAgain) {
    guarded::Mutex mutex;
    {
        guarded::UniqueLock lock(mutex);
        EXPECT_FALSE(freeForOthers(mutex));
        lock.unlock();
        EXPECT_TRUE(freeForOthers(mutex));
        lock.lock();
        EXPECT_FALSE(freeForOthers(mutex));
    }
    EXPECT_TRUE(freeForOthers(mutex));
}

TEST(Sync, AnUnlockedScopeTakesTheMutexAgainOnEveryWayOut) {
    struct Case {
        const char* label;
        bool throws;
    };
    for (const Case& c : {Case{"normal exit", false}, Case{"exception", true}}) {
        SCOPED_TRACE(c.label);
        guarded::Mutex mutex;
        {
            const guarded::LockGuard lock(mutex);
            try {
                const guarded::Unlocked unlocked(mutex);
                EXPECT_TRUE(freeForOthers(mutex));
                if (c.throws) {
                    // Unwinding destroys `unlocked` before the handler is entered, and that is
                    // where the mutex is taken again.
                    throw std::runtime_error("left by exception");
                }
            } catch (const std::runtime_error&) {
                // A handler around the scope holds the lock again.
                EXPECT_FALSE(freeForOthers(mutex));
            }
            EXPECT_FALSE(freeForOthers(mutex));
        }
        EXPECT_TRUE(freeForOthers(mutex));
    }
}

class Flag {
  public:
    // Waits until set; returns with the lock released.
    void waitSet() {
        guarded::UniqueLock lock(mutex_);
        waiting_ = true;
        waitingCv_.notify_all();
        // The loop covers spurious wakeups, and also a set() that came before the wait, in which
        // case it does not wait at all.
        while (!set_) {
            cv_.wait(lock);
        }
    }
    // Returns once a waitSet has released the lock inside its wait.
    void awaitWaiter() {
        guarded::UniqueLock lock(mutex_);
        while (!waiting_) {
            waitingCv_.wait(lock);
        }
    }
    void set() {
        {
            const guarded::LockGuard lock(mutex_);
            set_ = true;
        }
        // Notified after the lock is released, so the woken thread need not wait for this one to
        // leave. No wakeup is lost, because `set_` changed under the mutex that the waiter holds
        // between its test and its wait.
        cv_.notify_one();
    }

  private:
    guarded::Mutex mutex_;
    guarded::CondVar cv_;
    guarded::CondVar waitingCv_;
    // Neither flag is ever cleared, so one Flag object serves a single handshake.
    bool waiting_ FOUNDATION_GUARDED_BY(mutex_) = false;
    bool set_ FOUNDATION_GUARDED_BY(mutex_) = false;
};

TEST(Sync, ACondVarWaitReleasesTheLockAndWakesOnNotify) {
    Flag flag;
    auto waiter = std::async(std::launch::async, [&flag] { flag.waitSet(); });
    // The waiter holds the lock from announcing itself until its wait releases it.
    flag.awaitWaiter();
    flag.set();
    waiter.get();
}

TEST(Sync, ACondVarTimedWaitReturnsTimeoutWithTheLockHeld) {
    struct Case {
        const char* label;
        std::cv_status (*wait)(guarded::CondVar&, guarded::UniqueLock&);
    };
    const Case cases[] = {
        {"wait_until a passed deadline",
         [](guarded::CondVar& cv, guarded::UniqueLock& lock) {
             // The deadline lies one second in the past, so the wait has to return by itself;
             // nothing here ever notifies.
             return cv.wait_until(lock, std::chrono::steady_clock::now() - std::chrono::seconds(1));
         }},
        {"wait_for no time",
         [](guarded::CondVar& cv, guarded::UniqueLock& lock) {
             return cv.wait_for(lock, std::chrono::milliseconds::zero());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        guarded::Mutex mutex;
        guarded::CondVar cv;
        guarded::UniqueLock lock(mutex);
        EXPECT_EQ(c.wait(cv, lock), std::cv_status::timeout);
        // A timeout must also take the mutex back, since `lock` still counts as its owner and will
        // unlock it at the end of the scope.
        EXPECT_FALSE(freeForOthers(mutex));
    }
}

}  // namespace
