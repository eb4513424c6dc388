// Code that breaks a declared lock rule, one way per SYNC_MISUSE value. It must never build:
// the tests that compile it pass only on the thread-safety analysis' own diagnostic.

#include "foundation/core/sync/mutex.hpp"

namespace {

class Counter {
  public:
    int read() {
#if SYNC_MISUSE == 1
        return value_;
#elif SYNC_MISUSE == 2
        return valueHeld();
#elif SYNC_MISUSE == 3
        const foundation::core::sync::LockGuard lock(mutex_);
        const foundation::core::sync::Unlocked unlocked(mutex_);
        return value_;
#else
        const foundation::core::sync::LockGuard lock(mutex_);
        return value_;
#endif
    }

  private:
    int valueHeld() FOUNDATION_REQUIRES(mutex_) {
        return value_;
    }

    foundation::core::sync::Mutex mutex_;
    int value_ FOUNDATION_GUARDED_BY(mutex_) = 0;
};

}  // namespace

int syncMisuse() {
    Counter counter;
    return counter.read();
}
