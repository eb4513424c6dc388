// Nonces and sessions: once-only, expiry on an injected clock, bounds, racing redeemers, and
// their state carried to a later store.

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

// Exercises the token helpers and the nonce store with expectations set a second before an expiry
// and exactly at it. Time comes from a FakeClock whose lambda the store settings carry, so a test
// moves a store through hours by assigning one field, and two stores built from the same clock
// share its time. State passes from one store to the next as the string of exportState, handed to
// importState. The racing tests start their threads through a common gate and count the answers in
// atomics, which the main thread compares after the joins.
constexpr std::uint16_t kPort = 31515;  // the listener the sessions are opened on

// Time that moves only when a test assigns `at`. The settings hold a pointer to this object, so it
// has to outlive each store built from them and must not be copied or moved in between.
struct FakeClock {
    Clock::time_point at{Clock::duration(1000)};
    NonceSettings settings() {
        NonceSettings s;
        s.now = [this] { return at; };
        return s;
    }
};

// Runs `work` on `threads` threads that start it together, and waits for them.
template <class Work>
void together(int threads, Work work) {
    // Each worker counts itself in and spins until the count reaches `threads`, so none starts
    // `work` while another is still being created. All workers call the same `work` object, which
    // therefore has to bear concurrent calls.
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            work();
        });
    }
    // The workers hold references to this function's locals, so they have to be joined before it
    // returns.
    for (auto& w : workers) {
        w.join();
    }
}

TEST(Tokens, DigestsAreSha256OnEveryThread) {
    struct Row {
        const char* label;
        std::string token;
        const char* hex;
    };
    // The last message is 56 bytes long: with the padding byte and the 8-byte length it needs 65
    // bytes, one more than a SHA-256 block, so it exercises the second block.
    const std::vector<Row> rows = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    const auto hex = [](const detail::Digest& digest) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        // The byte is taken as unsigned so that the shift yields 0 to 15: 0xba gives index 11,
        // then 10, and prints "ba". A negative char would index before the table.
        for (const unsigned char byte : digest) {
            text += digits[byte >> 4];
            text += digits[byte & 0xf];
        }
        return text;
    };
    // Each thread digests every row twice, all of them through the one fetched algorithm.
    std::vector<std::future<std::vector<std::string>>> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        // The tasks refer to `rows` and `hex`, which are declared before the futures and so
        // outlive them. Futures from std::async wait in their destructors, so even a failed ASSERT
        // below leaves no task running on dead locals.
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
        // Two rounds over three rows make six digests. Index 4 is then row 4 % 3 = 1, "abc", in
        // the second round.
        ASSERT_EQ(seen.size(), 2 * rows.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i], rows[i % rows.size()].hex) << rows[i % rows.size()].label;
        }
    }
}

TEST(Tokens, AreUrlSafeLongAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto token = detail::randomToken();
        // Each character of a 64-letter alphabet carries 6 bits, and 44 * 6 = 264. That is 33
        // whole bytes, a multiple of three, so base64 needs no '=' padding.
        EXPECT_EQ(token.size(), 44u);  // 264 bits
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_"),
                  std::string::npos)
            << token;
        seen.insert(token);
    }
    // The set folds duplicates together, so any repeated token would leave fewer than 200.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(NonceStore, ANonceIsValidOnceAndOnlyIfIssuedHere) {
    NonceStore store;
    const auto nonce = store.issueNonce();
    // The near misses come before the real redemption, so its success also shows that a failed
    // attempt does not use the nonce up.
    EXPECT_FALSE(store.consumeNonce(""));
    EXPECT_FALSE(store.consumeNonce(nonce + "x"));
    EXPECT_FALSE(store.consumeNonce(nonce.substr(1)));
    EXPECT_TRUE(store.consumeNonce(nonce));
    EXPECT_FALSE(store.consumeNonce(nonce));
    // This nonce is fresh and unused in `store`, so the refusal can only come from `other` not
    // having issued it.
    NonceStore other;
    EXPECT_FALSE(other.consumeNonce(store.issueNonce()));
}

TEST(NonceStore, NoncesExpireAfterTheirLifetime) {
    FakeClock clock;
    auto settings = clock.settings();
    settings.nonceLifetime = 60s;
    NonceStore store(settings);
    // Checking a nonce consumes it, so each side of the boundary needs its own. Both are issued at
    // the same instant: one is redeemed at 59 s, the other refused at exactly 60 s, since the
    // lifetime excludes its end.
    const auto early = store.issueNonce();
    const auto late = store.issueNonce();
    clock.at += 59s;
    EXPECT_TRUE(store.consumeNonce(early));
    clock.at += 1s;
    EXPECT_FALSE(store.consumeNonce(late));
}

TEST(NonceStore, SessionsLastTheirLifetime) {
    FakeClock clock;
    auto settings = clock.settings();
    // Ten minutes is far below the default idle time-out of two hours, so it is the lifetime that
    // ends this session, although the checks below count as uses.
    settings.sessionLifetime = 10min;
    NonceStore store(settings);
    const auto session = store.openSession(kPort);
    EXPECT_TRUE(store.isSession(session, kPort));
    EXPECT_TRUE(store.isSession(session, kPort));  // not consumed
    EXPECT_FALSE(store.isSession(session + "x", kPort));
    EXPECT_FALSE(store.isSession("", kPort));
    clock.at += 10min;
    EXPECT_FALSE(store.isSession(session, kPort));
}

// Defaults: two hours idle, twelve hours at most. Each use is a request of the session at that
// time after its opening.
TEST(NonceStore, SessionsEndWhenIdleAndAtTheirLifetimeHoweverBusy) {
    struct Case {
        const char* label;
        std::vector<Clock::duration> uses;
        Clock::duration checked;
        bool alive;
    };
    std::vector<Clock::duration> hourly;
    // Uses at 1 to 11 hours keep each gap below the two-hour idle time-out, which leaves the
    // twelve-hour lifetime as the only limit that can end the session.
    for (int hour = 1; hour < 12; ++hour) {
        hourly.emplace_back(std::chrono::hours(hour));
    }
    // Works on a copy, so each row gets the eleven hourly uses and its own last one. With that
    // last use at 12h - 1s the idle time alone would run to 14h - 1s, yet the session has to be
    // gone at 12h.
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
        const auto session = store.openSession(kPort);
        for (const auto use : c.uses) {
            // Uses are offsets from the opening, not from each other, so they have to be listed in
            // ascending order or the clock would run backwards.
            clock.at = opened + use;
            // Called for its effect: a check that succeeds starts the idle time again. In the last
            // row the use falls at exactly 2h, is refused, and so renews nothing.
            store.isSession(session, kPort);
        }
        clock.at = opened + c.checked;
        EXPECT_EQ(store.isSession(session, kPort), c.alive) << c.label;
    }
}

TEST(NonceStore, FullTablesDropExpiredThenOldestEntries) {
    FakeClock clock;
    auto settings = clock.settings();
    settings.maxNonces = 3;
    settings.maxSessions = 2;
    NonceStore store(settings);
    const auto first = store.issueNonce();
    // The step makes `first` strictly the oldest. Without it all four nonces would expire at the
    // same instant and the test could not say which one has to go.
    clock.at += 1s;
    const auto second = store.issueNonce();
    const auto third = store.issueNonce();
    const auto fourth = store.issueNonce();  // the oldest, first, makes room
    EXPECT_FALSE(store.consumeNonce(first));
    EXPECT_TRUE(store.consumeNonce(second));
    EXPECT_TRUE(store.consumeNonce(third));
    EXPECT_TRUE(store.consumeNonce(fourth));

    // The same pattern with a bound of two: `a` is a second older than the others, so opening `c`
    // pushes it out.
    const auto a = store.openSession(kPort);
    clock.at += 1s;
    const auto b = store.openSession(kPort);
    const auto c = store.openSession(kPort);
    EXPECT_FALSE(store.isSession(a, kPort));
    EXPECT_TRUE(store.isSession(b, kPort));
    EXPECT_TRUE(store.isSession(c, kPort));
}

// A token is the session of the port it was opened on, before and after a restart: another
// listener refuses it without ending it.
TEST(NonceStore, ASessionIsAdmittedOnlyOnTheListenerItWasOpenedOn) {
    FakeClock clock;
    NonceStore before(clock.settings());
    const auto session = before.openSession(kPort);
    EXPECT_FALSE(before.isSession(session, kPort + 1));
    EXPECT_FALSE(before.isSession(session, 0));
    // Asked after the two refusals, so it also shows that a check on the wrong port leaves the
    // session in place.
    EXPECT_TRUE(before.isSession(session, kPort));

    NonceStore after(clock.settings());
    // Both stores read the same clock and no time passes in between, so the refusal below comes
    // from the port that travelled with the entry, not from expiry.
    ASSERT_TRUE(after.importState(before.exportState()));
    EXPECT_FALSE(after.isSession(session, kPort + 1));
    EXPECT_TRUE(after.isSession(session, kPort));
}

// One entry carried from a store to one made later: `away` passes between the export and the
// import, then each use is a request at that time after the import, and the entry is checked at
// `checked` after it. Defaults: nonces live a minute, sessions two hours idle, twelve at most.
TEST(NonceStore, ImportedEntriesEndAtTheirOwnTime) {
    enum class Kind { nonce, consumedNonce, session };
    struct Case {
        const char* label;
        Kind kind;
        Clock::duration away;
        std::vector<Clock::duration> uses;
        Clock::duration checked;
        bool admitted;
    };
    // Eleven uses after half an hour away put the last one 11h 30min after the opening. Its idle
    // time would run to 13h 30min, so the end expected at 11h 30min after the import is the
    // lifetime: 30min + 11h 30min = 12h.
    const auto hourly = [](int hours) {
        std::vector<Clock::duration> uses;
        for (int hour = 1; hour <= hours; ++hour) {
            uses.emplace_back(std::chrono::hours(hour));
        }
        return uses;
    };
    const Case cases[] = {
        {"a session, right after the restart", Kind::session, 1min, {}, 0s, true},
        {"a session idle since before the restart, just short of its idle time-out",
         Kind::session,
         1h,
         {},
         1h - 1s,
         true},
        {"a session idle since before the restart, at its idle time-out",
         Kind::session,
         1h,
         {},
         1h,
         false},
        {"a session whose idle time ran out while the endpoint was down",
         Kind::session,
         2h,
         {},
         0s,
         false},
        {"a request after the restart starts its idle time again",
         Kind::session,
         1h,
         {30min},
         2h + 30min - 1s,
         true},
        {"idle for two hours after the last request",
         Kind::session,
         1h,
         {30min},
         2h + 30min,
         false},
        {"in use every hour, just before its lifetime since its opening", Kind::session, 30min,
         hourly(11), 11h + 30min - 1s, true},
        {"in use every hour, at its lifetime since its opening", Kind::session, 30min, hourly(11),
         11h + 30min, false},
        {"a nonce within its lifetime", Kind::nonce, 30s, {}, 29s, true},
        {"a nonce that expired while the endpoint was down", Kind::nonce, 60s, {}, 0s, false},
        {"a nonce at its lifetime", Kind::nonce, 30s, {}, 30s, false},
        {"a consumed nonce stays consumed", Kind::consumedNonce, 0s, {}, 0s, false},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        NonceStore before(clock.settings());
        const bool session = c.kind == Kind::session;
        const auto token = session ? before.openSession(kPort) : before.issueNonce();
        if (c.kind == Kind::consumedNonce) {
            ASSERT_TRUE(before.consumeNonce(token));
        }
        const auto state = before.exportState();
        // The exported bytes must not contain the token itself, so reading the state does not
        // yield a usable session or nonce.
        EXPECT_EQ(state.find(token), std::string::npos) << c.label << ": the state holds a token";
        // Moved after the export and before the import, so the store that takes the state has to
        // count this time against the entry. One hour away leaves an unused session one of its two
        // idle hours.
        clock.at += c.away;
        NonceStore after(clock.settings());
        ASSERT_TRUE(after.importState(state)) << c.label;
        const auto imported = clock.at;
        for (const auto use : c.uses) {
            clock.at = imported + use;
            // Only session rows list uses. A nonce passed through here would not be renewed, as
            // redeeming is its one use.
            after.isSession(token, kPort);
        }
        clock.at = imported + c.checked;
        EXPECT_EQ(session ? after.isSession(token, kPort) : after.consumeNonce(token), c.admitted)
            << c.label;
    }
}

// The taking store's settings hold for what it takes: its table bounds keep the entries that
// last longest, and its times cut the imported ones.
TEST(NonceStore, ImportedEntriesKeepTheTakingStoresBounds) {
    FakeClock clock;
    NonceStore before(clock.settings());
    std::vector<std::string> sessions;  // the first expires first
    std::vector<std::string> nonces;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(before.openSession(kPort));
        nonces.push_back(before.issueNonce());
        // Entries are made at 0, 1 and 2 seconds, so each expires a second after the one before it
        // and a table bound has a definite order to cut by. The export follows at 3 seconds.
        clock.at += 1s;
    }
    const auto state = before.exportState();

    struct Case {
        const char* label;
        std::size_t maxNonces;
        std::size_t maxSessions;
        Clock::duration idle;      // of the taking store
        Clock::duration lifetime;  // of its nonces
        Clock::duration checked;   // after the import
        std::vector<bool> sessionsAdmitted;
        std::vector<bool> noncesAdmitted;
    };
    // A shorter time of the taking store counts from the import: with ten minutes idle all three
    // sessions live until ten minutes after it, whatever their age. Nonces cut to 5 s end 5 s
    // after the import, where their own minute would have left them 57 to 59 s. In the ten-minute
    // rows the nonces are gone because that minute has long passed.
    const Case cases[] = {
        {"room for all", 8, 8, 2h, 60s, 0s, {true, true, true}, {true, true, true}},
        {"room for two sessions", 8, 2, 2h, 60s, 0s, {false, true, true}, {true, true, true}},
        {"room for one nonce", 1, 8, 2h, 60s, 0s, {true, true, true}, {false, false, true}},
        {"a shorter idle time-out, just before it",
         8,
         8,
         10min,
         60s,
         10min - 1s,
         {true, true, true},
         {false, false, false}},
        {"a shorter idle time-out, at it",
         8,
         8,
         10min,
         60s,
         10min,
         {false, false, false},
         {false, false, false}},
        {"a shorter nonce lifetime, at it",
         8,
         8,
         2h,
         5s,
         5s,
         {true, true, true},
         {false, false, false}},
    };
    const auto imported = clock.at;
    for (const auto& c : cases) {
        // The row before moved the clock on, so it is set back and every row imports at the same
        // instant, with the same time left on each entry.
        clock.at = imported;
        auto settings = clock.settings();
        settings.maxNonces = c.maxNonces;
        settings.maxSessions = c.maxSessions;
        // The rows keep times in the clock's unit so that seconds can be taken off them; going
        // back to the whole seconds of the settings needs an explicit cast.
        settings.sessionIdleTimeout = std::chrono::duration_cast<std::chrono::seconds>(c.idle);
        settings.nonceLifetime = std::chrono::duration_cast<std::chrono::seconds>(c.lifetime);
        NonceStore after(settings);
        ASSERT_TRUE(after.importState(state)) << c.label;
        clock.at = imported + c.checked;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            EXPECT_EQ(after.isSession(sessions[i], kPort), c.sessionsAdmitted[i])
                << c.label << ", session " << i;
            EXPECT_EQ(after.consumeNonce(nonces[i]), c.noncesAdmitted[i])
                << c.label << ", nonce " << i;
        }
    }
}

TEST(NonceStore, ImportTakesNothingFromBytesItDidNotExport) {
    FakeClock clock;
    NonceStore before(clock.settings());
    const auto session = before.openSession(kPort);
    const auto state = before.exportState();
    auto otherTag = state;
    otherTag[0] = 'x';
    struct Case {
        const char* label;
        std::string bytes;
    };
    // Each row spoils the state in one way: no bytes, a changed first byte, one byte less, one
    // byte more, or just the start up to one byte past the slash. The import has to report failure
    // and leave the session unknown.
    const Case cases[] = {
        {"nothing", ""},
        {"another tag", otherTag},
        {"cut short", state.substr(0, state.size() - 1)},
        {"a byte too many", state + "x"},
        {"the tag alone", state.substr(0, state.find('/') + 2)},
    };
    for (const auto& c : cases) {
        NonceStore after(clock.settings());
        EXPECT_FALSE(after.importState(c.bytes)) << c.label;
        EXPECT_FALSE(after.isSession(session, kPort)) << c.label;
    }
    // An entry the taking store has already is not replaced by the older one.
    NonceStore after(clock.settings());
    ASSERT_TRUE(after.importState(state));
    clock.at += 1h;
    EXPECT_TRUE(after.isSession(session, kPort));  // idle from here
    // The import succeeds although it has nothing to add. The use at 1h moved the expiry to 3h
    // after the opening, while the state still says 2h; the check at 3h - 1s would fail if the
    // older time had won.
    ASSERT_TRUE(after.importState(state));         // expires an hour earlier
    clock.at += 2h - 1s;
    EXPECT_TRUE(after.isSession(session, kPort));
}

TEST(NonceStore, RacingRedeemersOfOneNonceAdmitExactlyOne) {
    NonceStore store;
    constexpr int rounds = 50;
    constexpr int threads = 4;
    for (int round = 0; round < rounds; ++round) {
        const auto nonce = store.issueNonce();
        // Nonce and counter are new in each round, so one round's winner cannot affect the next.
        // Comparing with exactly 1 catches a double redemption as well as a nonce that nobody got.
        std::atomic<int> admitted{0};
        together(threads, [&] {
            if (store.consumeNonce(nonce)) {
                admitted.fetch_add(1);
            }
        });
        ASSERT_EQ(admitted.load(), 1) << "round " << round;
    }
}

// Checks of one session from many threads at once, as every I/O thread makes them: each sees it
// live and pushes its idle time on, and once it has expired each sees it gone and it is dropped.
TEST(NonceStore, ConcurrentChecksOfASessionPushItOnAndDropItOnceExpired) {
    FakeClock clock;
    auto settings = clock.settings();
    settings.sessionIdleTimeout = 1h;
    NonceStore store(settings);
    const auto session = store.openSession(kPort);
    const auto opened = clock.at;
    constexpr int threads = 4;
    constexpr int checks = 200;
    // Counts the checks of `port` answered true, all threads starting together.
    const auto race = [&](std::uint16_t port) {
        std::atomic<int> live{0};
        together(threads, [&] {
            for (int i = 0; i < checks; ++i) {
                live.fetch_add(store.isSession(session, port) ? 1 : 0);
            }
        });
        return live.load();
    };
    // The clock is a plain field that the racing threads read through the settings, so it is moved
    // only between races, when their threads have been joined.
    clock.at = opened + 30min;
    EXPECT_EQ(race(kPort), threads * checks);
    EXPECT_EQ(race(kPort + 1), 0);
    // Checks at 30 minutes moved the expiry to 90, so the session is alive at 89, and this check
    // moves it on to 149. One hour later is exactly that limit, and all 800 checks have to fail.
    clock.at = opened + 89min;  // idle since the checks at 30 minutes, not since its opening
    EXPECT_TRUE(store.isSession(session, kPort));
    clock.at += 1h;
    EXPECT_EQ(race(kPort), 0);
    // Turning the clock back to before minute 149 tells the two outcomes apart: an entry merely
    // refused as expired would be admitted again here.
    clock.at = opened + 90min;  // before its expiry again: it was dropped, not just refused
    EXPECT_FALSE(store.isSession(session, kPort));
}

}  // namespace
}  // namespace connector::nonce
