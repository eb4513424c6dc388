#pragma once

// Thread helpers for tests that hold work back and let it go: nothing here sleeps, and both
// release what they hold when a test leaves early, so a failing test ends instead of hanging.

#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace connector::testing {

// Blocks those that pass it until opened; opens itself when destroyed.
class Gate {
  public:
    Gate() : opened_(promise_.get_future().share()) {}
    ~Gate() { open(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void open() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    void pass() const { opened_.wait(); }

  private:
    std::once_flag once_;
    std::promise<void> promise_;
    std::shared_future<void> opened_;
};

// Threads joined when the test ends (declare before the gates they wait for).
class Threads {
  public:
    Threads() = default;
    ~Threads() { joinAll(); }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    template <class F>
    void start(F&& function) {
        threads_.emplace_back(std::forward<F>(function));
    }
    void joinAll() {
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

  private:
    std::vector<std::thread> threads_;
};

}  // namespace connector::testing
