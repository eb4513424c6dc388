// Nonces and sessions: once-only, expiry on an injected clock, bounds, and racing redeemers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NonceStore.hpp"
#include "Tokens.hpp"

namespace connector::nonce {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    Clock::time_point at{Clock::duration(1000)};
    NonceSettings settings() {
        NonceSettings s;
        s.now = [this] { return at; };
        return s;
    }
};

TEST(TokensTest, DigestsAreSha256OnEveryThread) {
    struct Row {
        const char* label;
        std::string token;
        const char* hex;
    };
    const std::vector<Row> rows = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    const auto hex = [](const detail::Digest& digest) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (const unsigned char byte : digest) {
            text += digits[byte >> 4];
            text += digits[byte & 0xf];
        }
        return text;
    };
    // Each thread digests every row twice, all of them through the one fetched algorithm.
    std::vector<std::future<std::vector<std::string>>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(std::async(std::launch::async, [&] {
            std::vector<std::string> seen;
            for (int round = 0; round < 2; ++round) {
                for (const auto& row : rows) {
                    seen.push_back(hex(detail::digestOf(row.token)));
                }
            }
            return seen;
        }));
    }
    for (auto& thread : threads) {
        const auto seen = thread.get();
        ASSERT_EQ(seen.size(), 2 * rows.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i], rows[i % rows.size()].hex) << rows[i % rows.size()].label;
        }
    }
}

TEST(TokensTest, AreUrlSafeLongAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto token = detail::randomToken();
        EXPECT_EQ(token.size(), 44u);  // 264 bits
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_"),
                  std::string::npos)
            << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(NonceStoreTest, ANonceIsValidOnceAndOnlyIfIssuedHere) {
    NonceStore store;
    const auto nonce = store.issueNonce();
    EXPECT_FALSE(store.consumeNonce(""));
    EXPECT_FALSE(store.consumeNonce(nonce + "x"));
    EXPECT_FALSE(store.consumeNonce(nonce.substr(1)));
    EXPECT_TRUE(store.consumeNonce(nonce));
    EXPECT_FALSE(store.consumeNonce(nonce));
    NonceStore other;
    EXPECT_FALSE(other.consumeNonce(store.issueNonce()));
}

TEST(NonceStoreTest, NoncesExpireAfterTheirLifetime) {
    FakeClock clock;
    auto settings = clock.settings();
    settings.nonceLifetime = 60s;
    NonceStore store(settings);
    const auto early = store.issueNonce();
    const auto late = store.issueNonce();
    clock.at += 59s;
    EXPECT_TRUE(store.consumeNonce(early));
    clock.at += 1s;
    EXPECT_FALSE(store.consumeNonce(late));
}

TEST(NonceStoreTest, SessionsLastTheirLifetime) {
    FakeClock clock;
    auto settings = clock.settings();
    settings.sessionLifetime = 10min;
    NonceStore store(settings);
    const auto session = store.openSession();
    EXPECT_TRUE(store.isSession(session));
    EXPECT_TRUE(store.isSession(session));  // not consumed
    EXPECT_FALSE(store.isSession(session + "x"));
    EXPECT_FALSE(store.isSession(""));
    clock.at += 10min;
    EXPECT_FALSE(store.isSession(session));
}

// Defaults: two hours idle, twelve hours at most. Each use is a request of the session at that
// time after its opening.
TEST(NonceStoreTest, SessionsEndWhenIdleAndAtTheirLifetimeHoweverBusy) {
    struct Case {
        const char* label;
        std::vector<Clock::duration> uses;
        Clock::duration checked;
        bool alive;
    };
    std::vector<Clock::duration> hourly;
    for (int hour = 1; hour < 12; ++hour) {
        hourly.push_back(std::chrono::hours(hour));
    }
    auto hourlyThen = [&](Clock::duration last) {
        auto uses = hourly;
        uses.push_back(last);
        return uses;
    };
    const Case cases[] = {
        {"unused, just before the idle time-out", {}, 2h - 1s, true},
        {"unused for the idle time-out", {}, 2h, false},
        {"a request starts the idle time again", {1h}, 3h - 1s, true},
        {"idle for two hours after the last request", {1h}, 3h, false},
        {"in use every hour, just before the lifetime", hourlyThen(12h - 2s), 12h - 1s, true},
        {"in use every hour, at the lifetime", hourlyThen(12h - 1s), 12h, false},
        {"a request after the end does not revive it", {2h}, 2h + 1s, false},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        NonceStore store(clock.settings());
        const auto opened = clock.at;
        const auto session = store.openSession();
        for (const auto use : c.uses) {
            clock.at = opened + use;
            store.isSession(session);
        }
        clock.at = opened + c.checked;
        EXPECT_EQ(store.isSession(session), c.alive) << c.label;
    }
}

TEST(NonceStoreTest, FullTablesDropExpiredThenOldestEntries) {
    FakeClock clock;
    auto settings = clock.settings();
    settings.maxNonces = 3;
    settings.maxSessions = 2;
    NonceStore store(settings);
    const auto first = store.issueNonce();
    clock.at += 1s;
    const auto second = store.issueNonce();
    const auto third = store.issueNonce();
    const auto fourth = store.issueNonce();  // the oldest, first, makes room
    EXPECT_FALSE(store.consumeNonce(first));
    EXPECT_TRUE(store.consumeNonce(second));
    EXPECT_TRUE(store.consumeNonce(third));
    EXPECT_TRUE(store.consumeNonce(fourth));

    const auto a = store.openSession();
    clock.at += 1s;
    const auto b = store.openSession();
    const auto c = store.openSession();
    EXPECT_FALSE(store.isSession(a));
    EXPECT_TRUE(store.isSession(b));
    EXPECT_TRUE(store.isSession(c));
}

TEST(NonceStoreTest, RacingRedeemersOfOneNonceAdmitExactlyOne) {
    NonceStore store;
    constexpr int rounds = 50;
    constexpr int threads = 4;
    for (int round = 0; round < rounds; ++round) {
        const auto nonce = store.issueNonce();
        std::atomic<int> ready{0};
        std::atomic<int> admitted{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < threads) {
                }
                if (store.consumeNonce(nonce)) {
                    admitted.fetch_add(1);
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
        ASSERT_EQ(admitted.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace connector::nonce
