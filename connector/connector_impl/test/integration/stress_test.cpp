#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/core/sync/mutex.hpp"
#include "support/EndpointFixture.hpp"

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
    if (end == nullptr || *end != '\0') {
        ADD_FAILURE() << name << " must be a decimal number, not \"" << text << "\"";
        return fallback;
    }
    return value;
}

// Releases every waiting thread at once, when the last of them arrives.
class StartLine {
  public:
    explicit StartLine(std::size_t count) : remaining_(count) {}
    void arriveAndWait() {
        foundation::core::sync::UniqueLock lock(mutex_);
        if (--remaining_ == 0) {
            released_.notify_all();
            return;
        }
        while (remaining_ != 0) {
            released_.wait(lock);
        }
    }

  private:
    foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar released_;
    std::size_t remaining_ FOUNDATION_GUARDED_BY(mutex_);
};

// An extended plug-in that answers every asynchronous lifecycle later, from a thread of its own.
class LatePlugin : public lifecycle::ExtendedLifecyclePlugin {
  public:
    LatePlugin() : thread_([this] { answer(); }) {}
    ~LatePlugin() override {
        {
            const foundation::core::sync::LockGuard lock(mutex_);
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
    Future<void> later() {
        Promise<void> promise;
        auto future = promise.getFuture();
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            queue_.push_back(std::move(promise));
        }
        pending_.notify_one();
        return future;
    }
    void answer() {
        foundation::core::sync::UniqueLock lock(mutex_);
        for (;;) {
            while (!stopping_ && queue_.empty()) {
                pending_.wait(lock);
            }
            if (queue_.empty()) {
                return;
            }
            Promise<void> promise = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            std::this_thread::yield();
            promise.setValue();
            lock.lock();
        }
    }

    foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar pending_;
    std::deque<Promise<void>> queue_ FOUNDATION_GUARDED_BY(mutex_);
    bool stopping_ FOUNDATION_GUARDED_BY(mutex_) = false;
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
            return from == S::Stopped || from == S::Stopping;
        case S::Running:
            return from == S::Starting;
        case S::Stopped:
            return from == S::Stopping;
        case S::Stopping:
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
    // The sibling services come and go with the connector's bundles.
    "Nonce service is not running, not able to generate a nonce.",
    "StaticContentService not found, Connector has may not been started properly",
    // Found, then stopped with its bundle before the call reached it.
    "The static content service is not active",
};

// Drives one stress run against a connector: the client threads, and alongside them, started with
// them, the extra threads a test gives (browsers fetching through the endpoint).
// While a client stops the running connector's only profile, it has no endpoint: URLs for it
// have no port, and the nonce service refuses them, naming the URL.
bool expectedFailure(const std::string& text) {
    return expectedFailures.count(text) != 0 ||
           text.rfind("Cannot apply a nonce to the URL 'http://127.0.0.1:0/", 0) == 0;
}

class StressRun {
  public:
    struct Options {
        std::uint64_t seed;
        std::size_t threads;
        std::uint64_t operations;
        std::chrono::seconds bound;
    };
    // A thread that runs beside the clients, until `clientsDone`; `seed` is its own.
    using Alongside = std::function<void(std::uint64_t seed, const std::atomic<bool>& clientsDone)>;

    StressRun(ConnectorImpl& connector, std::vector<std::string> profiles,
              std::u16string staticPath)
        : connector_(connector),
          profiles_(std::move(profiles)),
          staticPath_(std::move(staticPath)) {}

    static Options options(std::uint64_t defaultOperations = 150) {
        // A fixed seed by default, so that every run of the suite issues the same mix; "random"
        // asks for a fresh one.
        const char* seedText = std::getenv("CONNECTOR_STRESS_SEED");
        const bool fresh = seedText != nullptr && std::string_view(seedText) == "random";
        const std::uint64_t seed =
            fresh ? std::random_device{}() : option("CONNECTOR_STRESS_SEED", 20261223);
        const auto threads = static_cast<std::size_t>(option("CONNECTOR_STRESS_THREADS", 16));
        const auto operations = option("CONNECTOR_STRESS_OPERATIONS", defaultOperations);
        const auto bound = std::chrono::seconds(option("CONNECTOR_STRESS_BOUND_SECONDS", 100));
        std::cout << "stress seed " << seed << " (CONNECTOR_STRESS_SEED=" << seed << "), "
                  << threads << " threads x " << operations << " operations" << std::endl;
        ::testing::Test::RecordProperty("seed", std::to_string(seed));
        return {seed, threads, operations, bound};
    }

    void go(const Options& options, const std::vector<Alongside>& alongside = {});

  private:
    struct Client {
        std::vector<Future<void>> futures;
        std::map<std::string, int> failures;  // unexpected failure text -> count
        std::map<int, int> operations;        // operation number -> count
    };

    void note(Client& client, const std::string& text) {
        if (!expectedFailure(text)) {
            ++client.failures[text];
        }
    }

    // One operation, chosen by `pick`, of the connector's whole interface.
    void run(Client& client, std::mt19937_64& random) {
        static constexpr int operationCount = 27;
        const int pick = static_cast<int>(random() % operationCount);
        ++client.operations[pick];
        const std::string& profile = profiles_[random() % profiles_.size()];
        ConnectorApi& api = connector_;
        try {
            switch (pick) {
                case 0:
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
                    (void)api.addStaticContentOnPath("docs", staticPath_, true, false, true);
                    break;
                case 19:
                    (void)api.addStaticContentOnPath("docs", staticPath_);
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

    ConnectorImpl& connector_;
    std::vector<std::string> profiles_;
    std::u16string staticPath_;
};

void StressRun::go(const Options& options, const std::vector<Alongside>& alongside) {
    const std::uint64_t seed = options.seed;
    const std::size_t threads = options.threads;
    const std::uint64_t operations = options.operations;
    const std::chrono::seconds bound = options.bound;
    SCOPED_TRACE("CONNECTOR_STRESS_SEED=" + std::to_string(seed));
    ConnectorImpl* connector = &connector_;
    connector->setEnsureServiceOnTimeout(
        std::chrono::duration_cast<std::chrono::milliseconds>(bound));
    foundation::core::sync::Mutex transitionsMutex;
    std::vector<std::pair<ConnectorState, ConnectorState>> transitions;
    connector->setStateObserver([&](ConnectorState from, ConnectorState to) {
        const foundation::core::sync::LockGuard lock(transitionsMutex);
        transitions.emplace_back(from, to);
    });

    std::vector<Client> clients(threads);
    std::atomic<bool> clientsDone{false};
    StartLine line(threads + alongside.size());
    std::vector<std::thread> workers;
    std::vector<std::future<void>> finished;
    for (std::size_t index = 0; index < alongside.size(); ++index) {
        std::packaged_task<void()> task([&, index] {
            line.arriveAndWait();
            alongside[index](seed + threads + index, clientsDone);
        });
        finished.push_back(task.get_future());
        workers.emplace_back(std::move(task));
    }
    for (std::size_t index = 0; index < threads; ++index) {
        std::packaged_task<void()> task([&, index] {
            std::mt19937_64 random(seed + index);
            line.arriveAndWait();
            for (std::uint64_t n = 0; n < operations; ++n) {
                run(clients[index], random);
            }
        });
        finished.push_back(task.get_future());
        workers.emplace_back(std::move(task));
    }
    // Clients first: the threads alongside run until they are done.
    std::rotate(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(alongside.size()),
                finished.end());
    for (std::size_t index = 0; index < finished.size(); ++index) {
        if (index == threads) {
            clientsDone = true;
        }
        if (finished[index].wait_for(bound) != std::future_status::ready) {
            // Threads stuck in the connector cannot be joined: report the seed and end here.
            std::cerr << "stress run did not finish within " << bound.count()
                      << " s: deadlock? CONNECTOR_STRESS_SEED=" << seed << std::endl;
            std::abort();
        }
    }
    for (auto& worker : workers) {
        worker.join();
    }

    // Whatever the race left, a shutdown and a start settle every waiter still listed.
    auto stopped = connector->shutdown();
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
                continue;
            }
            const std::string text = failureOf(future);
            if (!text.empty() && !expectedFailure(text)) {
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
    if (threads * operations >= 1000) {
        EXPECT_EQ(issued.size(), 27u) << "every operation ran";
    }

    const foundation::core::sync::LockGuard lock(transitionsMutex);
    ASSERT_FALSE(transitions.empty());
    EXPECT_EQ(transitions.front().first, ConnectorState::Stopped);
    for (std::size_t i = 0; i < transitions.size(); ++i) {
        const auto [from, to] = transitions[i];
        EXPECT_TRUE(allowedTransition(from, to))
            << "transition " << i << ": " << static_cast<int>(from) << " -> "
            << static_cast<int>(to);
        if (i > 0) {
            EXPECT_EQ(transitions[i - 1].second, from) << "transition " << i;
        }
    }
    std::cout << futures << " futures, " << transitions.size() << " transitions" << std::endl;
}

// Clients released together issue a seeded random mix of every operation against plug-ins
// answering late on their own threads; the run ends, every future completes, the state machine
// moves only along its transitions, and a last shutdown ends in Stopped. CONNECTOR_STRESS_SEED,
// _THREADS, _OPERATIONS (per thread) and _BOUND_SECONDS change the run.
class Stress : public ReliabilityFixture {};

TEST_F(Stress, ClientsRacingEveryOperationLoseNothing) {
    const auto options = StressRun::options();
    auto late = std::make_shared<LatePlugin>();
    registerService<lifecycle::ExtendedLifecyclePlugin>(late);
    makeConnector();
    StressRun(*connector, {"loopbackHttps", "loopbackHttp"}, u"/srv/docs").go(options);
}

// The same run against the real endpoint bundles, while browsers fetch through the endpoint: a
// nonce URL from the connector, redeemed for a session, then the page. Whatever the connector
// is doing, a fetch ends in a page, a refusal or a closed port, never in another failure.
// CONNECTOR_STRESS_BROWSERS and _FETCHES (per browser) size the browsing.
class EndpointStress : public EndpointFixture {};

TEST_F(EndpointStress, ClientsAndBrowsersRacingTheRealEndpoint) {
    const auto options = StressRun::options(60);
    const auto browsers = static_cast<std::size_t>(option("CONNECTOR_STRESS_BROWSERS", 4));
    const auto fetches = option("CONNECTOR_STRESS_FETCHES", 40);
    const auto content = directory / "content";
    std::filesystem::create_directories(content);
    writeFile(content / "index.html", "<p>hello</p>\n");
    auto late = std::make_shared<LatePlugin>();
    context.RegisterService<lifecycle::ExtendedLifecyclePlugin>(late);
    makeConnector();

    foundation::core::sync::Mutex statusMutex;
    std::map<int, int> statuses;
    std::vector<StressRun::Alongside> alongside(
        browsers, [&](std::uint64_t, const std::atomic<bool>& done) {
            std::map<int, int> seen;
            for (std::uint64_t n = 0; n < fetches && !done;) {
                std::string url;
                try {
                    (void)connector->addStaticContentOnPath("docs", content.u16string());
                } catch (const std::exception&) {
                    // no static content service yet: the page is then not found
                }
                try {
                    url = connector->getUrl(std::string("/docs/index.html"));
                } catch (const std::exception&) {
                    ++seen[-1];  // not running
                    std::this_thread::yield();
                    continue;
                }
                const auto at = url.find("127.0.0.1:");
                const auto slash = url.find('/', at == std::string::npos ? 0 : at);
                if (at == std::string::npos || slash == std::string::npos) {
                    ++seen[-2];
                    continue;
                }
                const auto urlPort =
                    static_cast<std::uint16_t>(std::stoul(url.substr(at + 10, slash - at - 10)));
                const auto redeemed = httpsRequest(urlPort, url.substr(slash));
                ++seen[redeemed.status];
                if (redeemed.status == 0) {
                    continue;  // a closed port: only answered fetches count
                }
                ++n;
                const std::string* setCookie = http::findHeader(redeemed.headers, "Set-Cookie");
                if (redeemed.status == 303 && setCookie != nullptr) {
                    const auto page =
                        httpsRequest(urlPort, "/docs/index.html", {},
                                     {{"Cookie", setCookie->substr(0, setCookie->find(';'))}});
                    ++seen[page.status];
                }
            }
            const foundation::core::sync::LockGuard lock(statusMutex);
            for (const auto& [status, count] : seen) {
                statuses[status] += count;
            }
        });
    StressRun(*connector, {"randomLoopbackHttps"}, content.u16string()).go(options, alongside);

    // 0: the port was closed; -1: the connector was not running. Everything else is a page or
    // a refusal of the endpoint's own.
    const std::set<int> allowed = {-1, 0, 200, 303, 403, 404, 503};
    std::ostringstream seen;
    for (const auto& [status, count] : statuses) {
        seen << status << ": " << count << "  ";
        EXPECT_TRUE(allowed.count(status) != 0) << count << " fetches ended with " << status;
    }
    std::cout << "fetches by outcome: " << seen.str() << std::endl;
}

}  // namespace
}  // namespace connector::test
