/*
 * Stresses one connector from many threads at once and then checks what the race left behind. Each
 * client thread draws operations from its own seeded generator, keeps the futures it gets and
 * counts unexpected exceptions, while a plug-in answering from its own thread stretches the starts
 * and stops. Once the workers are joined, a closing shutdown, start and shutdown bring the
 * connector to rest; only then are the futures, failure counts and recorded state transitions
 * examined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reliability/ReliabilityFixture.hpp"

namespace connector::test {
namespace {

// A number from the environment, or `fallback` when the variable is unset or empty.
std::uint64_t option(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const auto value = std::strtoull(text, &end, 10);
    // Parsing stops at the first character that is not part of the number: "12x" leaves `end` at
    // the x and is refused. ADD_FAILURE marks the test failed without leaving it, so the run goes
    // on with the fallback.
    if (end == nullptr || *end != '\0') {
        ADD_FAILURE() << name << " must be a decimal number, not \"" << text << "\"";
        return fallback;
    }
    return value;
}

// Releases every waiting thread at once, when the last of them arrives.
class StartLine {
  public:
    // `count` must equal the number of threads that will call arriveAndWait; with fewer arrivals
    // the others wait forever.
    explicit StartLine(std::size_t count) : remaining_(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // With a count of 3, the first two arrivals leave 2 and 1 and wait; the third reaches 0,
        // wakes them and goes on without waiting itself.
        if (--remaining_ == 0) {
            released_.notify_all();
            return;
        }
        released_.wait(lock, [this] { return remaining_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::size_t remaining_;
};

// An extended plug-in that answers every asynchronous lifecycle later, from a thread of its own.
class LatePlugin : public lifecycle::ExtendedLifecyclePlugin {
  public:
    LatePlugin() : thread_([this] { answer(); }) {}
    ~LatePlugin() override {
        {
            // Setting the flag under the lock keeps it from slipping in between the thread's check
            // of the condition and its going to sleep, where the notification would be lost.
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        pending_.notify_all();
        thread_.join();
    }
    LatePlugin(const LatePlugin&) = delete;
    LatePlugin& operator=(const LatePlugin&) = delete;

    void connectorInitializing() override {}
    void connectorTerminating() override {}
    void connectorConfigurationChanging(const std::string&) override {}
    Future<void> preConnectorStarting() override { return later(); }
    Future<void> connectorStarting() override { return later(); }
    Future<void> postConnectorStarting() override { return later(); }
    Future<void> preConnectorStopping() override { return later(); }
    Future<void> connectorStopping() override { return later(); }
    std::string getDebugInfo() override { return "late plug-in"; }

  private:
    // The future has to be taken before the promise is moved into the queue. The caller gets it
    // still open, and answer() completes it afterwards.
    Future<void> later() {
        Promise<void> promise;
        auto future = promise.getFuture();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(promise));
        }
        pending_.notify_one();
        return future;
    }
    void answer() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            pending_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // An empty queue here means stopping_ is set. Promises still queued at destruction are
            // answered first, so no future handed out by later() is left open.
            if (queue_.empty()) {
                return;
            }
            Promise<void> promise = std::move(queue_.front());
            queue_.pop_front();
            // The lock is dropped while the value is set, because a call to later() made in the
            // meantime, even from this thread, needs the same mutex.
            lock.unlock();
            std::this_thread::yield();
            promise.setValue();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable pending_;
    std::deque<Promise<void>> queue_;
    bool stopping_ = false;
    // Declared last so that the mutex, condition, queue and flag exist before the thread starts
    // using them.
    std::thread thread_;
};

// Every transition the state machine allows, as (from, to).
bool allowedTransition(ConnectorState from, ConnectorState to) {
    using S = ConnectorState;
    if (to == S::Failed) {
        return true;  // a failing start or stop work, whatever the state
    }
    switch (to) {
        case S::Starting:
            // Stopping may turn straight into Starting, for a start that arrives before the stop
            // has finished.
            return from == S::Stopped || from == S::Stopping;
        case S::Running:
            return from == S::Starting;
        case S::Stopped:
            return from == S::Stopping;
        case S::Stopping:
            // This is also the only way out of Failed: Starting, Running and Stopped do not accept
            // it as their origin.
            return from != S::Stopped;
        default:
            return false;
    }
}

// Texts a future or call may fail with while clients race each other; anything else is a fault.
const std::set<std::string> expectedFailures = {
    "Can't start, Connector is not stopped.",
    "Services stopped before it fully started.",
    "Services started before it fully stopped.",
    "Connector must be running to generate a URL",
};

class Stress : public ReliabilityFixture {
  protected:
    // What one thread collects. Each worker writes only to its own Client, so no lock is needed
    // until the main thread reads them after the joins.
    struct Client {
        std::vector<Future<void>> futures;
        std::map<std::string, int> failures;  // unexpected failure text -> count
        std::map<int, int> operations;        // operation number -> count
    };

    // Keeps only texts outside expectedFailures, counted by text so that a repeated fault gives
    // one line in the end.
    void note(Client& client, const std::string& text) {
        if (expectedFailures.count(text) == 0) {
            ++client.failures[text];
        }
    }

    // One operation, chosen by `pick`, of the connector's whole interface.
    void run(Client& client, std::mt19937_64& random) {
        // Cases 0 to 25 plus the default for 26. A new operation needs this number, a case and the
        // count expected at the end of the test changed together.
        static constexpr int operationCount = 27;
        const int pick = static_cast<int>(random() % operationCount);
        ++client.operations[pick];
        // Drawn even for operations that ignore it. The number of draws depends on the pick alone
        // and never on timing, so a seed gives each thread the same sequence of operations again,
        // though not the same interleaving.
        const std::string profile = random() % 2 == 0 ? "loopbackHttps" : "loopbackHttp";
        ConnectorApi& api = *connector;
        try {
            switch (pick) {
                case 0:
                    // Futures are stored, not waited for, so the client moves straight on to its
                    // next operation. Their failures are read after the race; the catch below sees
                    // only what a call throws directly.
                    client.futures.push_back(api.startAsync());
                    break;
                case 1:
                    api.ensureServiceOn();
                    break;
                case 2:
                    client.futures.push_back(api.ensureServiceOnAsync());
                    break;
                case 3:
                    client.futures.push_back(api.waitForRunning());
                    break;
                case 4:
                    (void)api.getState();
                    break;
                case 5:
                    (void)api.isRunning();
                    break;
                case 6:
                    (void)api.getHostInfo();
                    break;
                case 7:
                    (void)api.getHostName();
                    break;
                case 8:
                    (void)api.getUrl(std::u16string(u"/page"));
                    break;
                case 9:
                    (void)api.getUrl(std::string("https://127.0.0.1:31515/a?b=1"));
                    break;
                case 10:
                    (void)api.getUrlWithoutNonce(std::u16string(u"/plain"));
                    break;
                case 11:
                    (void)api.getUrlWithoutNonce(std::string("/plain"));
                    break;
                case 12:
                    (void)api.applyNonce(std::u16string(u"https://127.0.0.1:31515/x"), false);
                    break;
                case 13:
                    (void)api.applyNonce(std::string("https://127.0.0.1:31515/x"), true);
                    break;
                case 14:
                    (void)api.generateNonce();
                    break;
                case 15:
                    api.setConfig("contextRoot", std::u16string(random() % 2 == 0 ? u"/ctx" : u""));
                    break;
                case 16:
                    (void)api.getConfig("contextRoot");
                    break;
                case 17:
                    (void)api.getAllConfig();
                    break;
                case 18:
                    (void)api.addStaticContentOnPath("docs", u"/srv/docs", true, false, true);
                    break;
                case 19:
                    (void)api.addStaticContentOnPath("docs", u"/srv/docs");
                    break;
                case 20:
                    client.futures.push_back(api.startConnectionProfile(profile));
                    break;
                case 21:
                    client.futures.push_back(api.stopConnectionProfile(profile));
                    break;
                case 22:
                    (void)api.isConnectionProfileRunning(profile);
                    break;
                case 23:
                    api.setDeploymentSelection({{"environment", {"desktop", random() % 2 == 0}}});
                    break;
                case 24:
                    client.futures.push_back(api.flushWorkQueue());
                    break;
                case 25:
                    client.futures.push_back(api.shutdown());
                    break;
                default:
                    api.setConfig("autostartEnabled", random() % 2 == 0);
                    break;
            }
        } catch (const std::exception& e) {
            note(client, e.what());
        }
    }
};

// Clients released together issue a seeded random mix of every operation; the run ends, every
// future completes, the state machine moves only along its transitions, and a last shutdown
// ends in Stopped. CONNECTOR_STRESS_SEED, _THREADS, _OPERATIONS (per thread) and
// _BOUND_SECONDS change the run.
TEST_F(Stress, ClientsRacingEveryOperationLoseNothing) {
    const std::uint64_t seed = option("CONNECTOR_STRESS_SEED", std::random_device{}());
    const auto threads = static_cast<std::size_t>(option("CONNECTOR_STRESS_THREADS", 16));
    const auto operations = option("CONNECTOR_STRESS_OPERATIONS", 150);
    const auto bound = std::chrono::seconds(option("CONNECTOR_STRESS_BOUND_SECONDS", 100));
    // Printed and flushed before the race, so the seed is known even if the run ends in the abort
    // below.
    std::cout << "stress seed " << seed << " (CONNECTOR_STRESS_SEED=" << seed << "), " << threads
              << " threads x " << operations << " operations" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("CONNECTOR_STRESS_SEED=" + std::to_string(seed));

    auto late = std::make_shared<LatePlugin>();
    registerService<lifecycle::ExtendedLifecyclePlugin>(late);
    makeConnector();
    // None of the expected failure texts speaks of a timeout, so this limit is as long as the
    // bound of the run.
    connector->setEnsureServiceOnTimeout(
        std::chrono::duration_cast<std::chrono::milliseconds>(bound));
    std::mutex transitionsMutex;
    std::vector<std::pair<ConnectorState, ConnectorState>> transitions;
    connector->setStateObserver([&](ConnectorState from, ConnectorState to) {
        const std::lock_guard<std::mutex> lock(transitionsMutex);
        transitions.emplace_back(from, to);
    });

    // Sized once and never resized, because the workers hold on to their elements by index while
    // they run.
    std::vector<Client> clients(threads);
    StartLine line(threads);
    std::vector<std::thread> workers;
    // A std::thread can only be joined without a time limit; the future of a packaged task allows
    // a bounded wait.
    std::vector<std::future<void>> finished;
    for (std::size_t index = 0; index < threads; ++index) {
        std::packaged_task<void()> task([&, index] {
            // Neighbouring seeds give each thread its own sequence: seed 7 with three threads uses
            // 7, 8 and 9.
            std::mt19937_64 random(seed + index);
            line.arriveAndWait();
            for (std::uint64_t n = 0; n < operations; ++n) {
                run(clients[index], random);
            }
        });
        finished.push_back(task.get_future());
        workers.emplace_back(std::move(task));
    }
    for (auto& done : finished) {
        if (done.wait_for(bound) != std::future_status::ready) {
            // Threads stuck in the connector cannot be joined: report the seed and end here.
            std::cerr << "stress run did not finish within " << bound.count()
                      << " s: deadlock? CONNECTOR_STRESS_SEED=" << seed << std::endl;
            // Returning instead would destroy joinable threads, which ends the process as well,
            // but without the message above.
            std::abort();
        }
    }
    for (auto& worker : workers) {
        worker.join();
    }

    // Whatever the race left, a shutdown and a start settle every waiter still listed.
    auto stopped = connector->shutdown();
    // Here it only matters that the shutdown completes. The start and the last shutdown begin from
    // a settled connector and must also succeed.
    ASSERT_TRUE(settles(stopped));
    auto restarted = connector->startAsync();
    ASSERT_TRUE(settles(restarted));
    EXPECT_EQ(failureOf(restarted), "");
    auto last = connector->shutdown();
    ASSERT_TRUE(settles(last));
    EXPECT_EQ(failureOf(last), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);

    std::map<std::string, int> unexpected;
    std::map<int, int> issued;
    std::size_t futures = 0;
    for (auto& client : clients) {
        for (auto& future : client.futures) {
            ++futures;
            if (!settles(future)) {
                ++unexpected["a future never completed"];
                // An open future has no outcome to read yet, so it is counted and skipped.
                continue;
            }
            const std::string text = failureOf(future);
            if (!text.empty() && expectedFailures.count(text) == 0) {
                ++unexpected[text];
            }
        }
        for (const auto& [text, count] : client.failures) {
            unexpected[text] += count;
        }
        for (const auto& [operation, count] : client.operations) {
            issued[operation] += count;
        }
    }
    for (const auto& [text, count] : unexpected) {
        ADD_FAILURE() << count << " x unexpected outcome: " << text;
    }
    // With 1000 random picks among 27, the chance of missing any operation is around 1 in 10^15.
    // The default run makes 16 x 150 = 2400; a smaller run set through the environment skips the
    // check.
    if (threads * operations >= 1000) {
        EXPECT_EQ(issued.size(), 27u) << "every operation ran";
    }

    // The observer is still installed, so the list is read under its lock.
    const std::lock_guard<std::mutex> lock(transitionsMutex);
    ASSERT_FALSE(transitions.empty());
    EXPECT_EQ(transitions.front().first, ConnectorState::Stopped);
    for (std::size_t i = 0; i < transitions.size(); ++i) {
        const auto [from, to] = transitions[i];
        EXPECT_TRUE(allowedTransition(from, to))
            << "transition " << i << ": " << static_cast<int>(from) << " -> "
            << static_cast<int>(to);
        if (i > 0) {
            // Each transition must begin where the one before ended: after (Stopped, Starting)
            // only a pair starting with Starting fits. A lost or reordered report breaks the chain
            // even when each pair is allowed by itself.
            EXPECT_EQ(transitions[i - 1].second, from) << "transition " << i;
        }
    }
    std::cout << futures << " futures, " << transitions.size() << " transitions" << std::endl;
}

}  // namespace
}  // namespace connector::test
