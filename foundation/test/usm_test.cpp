/*
 * Checks a process-wide registry that owns type-erased objects, each stored under an id together
 * with its type. An object travels with its deleter in an entry_ptr to findOrInsert, and is
 * destroyed by teardown or at exit, newest first. The deleters write to a journal or to standard
 * error, which shows when each object went and in what order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/sync/mutex.hpp"
#include "foundation/usm/usm.hpp"

namespace {

namespace usm = foundation::usm;

// Writes its name into a shared journal when destroyed.
struct Tracked {
    std::string name;
    // Not owned; the journal must outlive the object, because the deleter writes to it.
    std::vector<std::string>* journal;
};

struct TrackedDeleter {
    // The journal is written here and not by a destructor of Tracked, so the tests also show that
    // the deleter survives the conversion to an untyped entry.
    void operator()(Tracked* t) const {
        t->journal->push_back(t->name);
        delete t;
    }
};

using TrackedPtr = std::unique_ptr<Tracked, TrackedDeleter>;

TrackedPtr tracked(const std::string& name, std::vector<std::string>& journal) {
    return TrackedPtr(new Tracked{name, &journal});
}

class Usm : public ::testing::Test {
  protected:
    // Runs when the locals of the test body are gone, so a test whose entries point to a local
    // journal calls teardown itself first.
    void TearDown() override { usm::teardown(); }
};

TEST_F(Usm, IdsAreFreshAndEntriesAreFoundByIdAndType) {
    const auto a = usm::getNextID(typeid(Tracked));
    const auto b = usm::getNextID(typeid(Tracked));
    EXPECT_NE(a, b);
    EXPECT_TRUE(usm::isRequiredContextActive());

    std::vector<std::string> journal;
    EXPECT_EQ(usm::find(a, typeid(Tracked)), nullptr);
    void* stored = usm::findOrInsert(a, typeid(Tracked), usm::make_entry(tracked("a", journal)));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(usm::find(a, typeid(Tracked)), stored);
    EXPECT_EQ(usm::find<Tracked>(a)->name, "a");
    // The type is part of the lookup: a known id with another type finds nothing, just like an id
    // without an entry.
    EXPECT_EQ(usm::find(a, typeid(int)), nullptr);
    EXPECT_EQ(usm::find(b, typeid(Tracked)), nullptr);

    auto other = usm::make_entry(std::make_unique<int>(1));
    // The id already belongs to a Tracked, so the call throws, and it does so before taking
    // ownership: `other` is still full afterwards.
    EXPECT_THROW(usm::findOrInsert(a, typeid(int), std::move(other)), std::invalid_argument);
    EXPECT_TRUE(other);
    // An empty entry is refused although nothing is stored under `b`.
    EXPECT_THROW(usm::findOrInsert(b, typeid(int), usm::entry_ptr()), std::invalid_argument);
    EXPECT_TRUE(journal.empty());
    usm::teardown();
    EXPECT_EQ(journal, std::vector<std::string>{"a"});
}

TEST_F(Usm, FindOrInsertTakesOwnershipOnlyWhenItInserts) {
    std::vector<std::string> journal;
    const auto id = usm::getNextID(typeid(Tracked));
    auto first = usm::make_entry(tracked("first", journal));
    // Noted before the move, which leaves `first` empty, so that the stored address can be
    // compared.
    void* const firstObject = first.get();
    EXPECT_EQ(usm::findOrInsert(id, typeid(Tracked), std::move(first)), firstObject);
    EXPECT_FALSE(first);

    auto second = usm::make_entry(tracked("second", journal));
    // std::move only permits the transfer. As the id is occupied, the call returns the object
    // already stored and leaves `second` untouched.
    EXPECT_EQ(usm::findOrInsert(id, typeid(Tracked), std::move(second)), firstObject);
    ASSERT_TRUE(second);  // still the caller's
    second.reset();
    EXPECT_EQ(journal, std::vector<std::string>{"second"});

    usm::teardown();
    EXPECT_EQ(journal, (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(usm::find(id, typeid(Tracked)), nullptr);
}

TEST_F(Usm, TeardownDestroysNewestFirstAndLeavesTheRegistryUsable) {
    std::vector<std::string> journal;
    for (const char* name : {"one", "two", "three"}) {
        usm::findOrInsert(usm::getNextID(typeid(Tracked)), typeid(Tracked),
                          usm::make_entry(tracked(name, journal)));
    }
    usm::teardown();
    EXPECT_EQ(journal, (std::vector<std::string>{"three", "two", "one"}));

    // Teardown is not final: the registry reports itself active again and accepts new entries.
    EXPECT_TRUE(usm::isRequiredContextActive());
    const auto id = usm::getNextID(typeid(Tracked));
    EXPECT_NE(usm::findOrInsert(id, typeid(Tracked), usm::make_entry(tracked("four", journal))),
              nullptr);
    usm::teardown();
    EXPECT_EQ(journal.back(), "four");
}

// Calls into the registry from its own destruction.
struct Reentrant {
    usm::id_type survivorId;
    usm::id_type lateId;
    std::vector<std::string>* journal;
    // The three results start at the opposite of what the test expects, so a deleter that never
    // ran would not go unnoticed.
    bool sawActive = true;
    bool survivorFound = false;
    void* lateResult = reinterpret_cast<void*>(1);
};

TEST_F(Usm, EntryDestructorMayCallTheRegistry) {
    std::vector<std::string> journal;
    const auto survivorId = usm::getNextID(typeid(Tracked));
    usm::findOrInsert(survivorId, typeid(Tracked), usm::make_entry(tracked("survivor", journal)));

    Reentrant probe{survivorId, usm::getNextID(typeid(Tracked)), &journal};
    // The probe lives on the stack, so its deleter records what it sees and deletes nothing.
    auto entry = usm::entry_ptr(&probe, [](void* p) {
        auto& r = *static_cast<Reentrant*>(p);
        r.sawActive = usm::isRequiredContextActive();
        r.survivorFound = usm::find(r.survivorId, typeid(Tracked)) != nullptr;
        auto late = usm::make_entry(tracked("late", *r.journal));
        // While teardown runs, an insert is declined with a null result instead of an exception,
        // and the entry stays with the caller.
        r.lateResult = usm::findOrInsert(r.lateId, typeid(Tracked), std::move(late));
        // `late` was not taken over and is destroyed here.
    });
    // Inserted after the survivor and therefore destroyed before it, which is why the deleter can
    // still find the survivor.
    usm::findOrInsert(usm::getNextID(typeid(Reentrant)), typeid(Reentrant), std::move(entry));

    usm::teardown();
    EXPECT_FALSE(probe.sawActive);
    EXPECT_TRUE(probe.survivorFound);  // older entries are still there while newer ones go
    EXPECT_EQ(probe.lateResult, nullptr);
    EXPECT_EQ(journal, (std::vector<std::string>{"late", "survivor"}));
    EXPECT_TRUE(usm::isRequiredContextActive());
}

TEST_F(Usm, ConcurrentInsertsUnderOneIdKeepExactlyOneEntry) {
    constexpr int kThreads = 8;
    std::vector<std::string> journal;
    foundation::core::sync::Mutex journalLock;
    struct Counted {
        std::vector<std::string>* journal;
        foundation::core::sync::Mutex* lock;
    };
    const auto id = usm::getNextID(typeid(Counted));
    std::promise<void> go;
    // One shared signal releases all threads. Each builds its entry before waiting, so the calls
    // to findOrInsert start close together.
    const std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<void*>> results;
    results.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            auto entry = usm::entry_ptr(new Counted{&journal, &journalLock}, [](void* p) {
                auto* c = static_cast<Counted*>(p);
                {
                    // Losing entries may be destroyed on several threads at once, so writes to the
                    // journal need the lock.
                    foundation::core::sync::LockGuard guard(*c->lock);
                    c->journal->push_back("gone");
                }
                delete c;
            });
            start.wait();
            return usm::findOrInsert(id, typeid(Counted), std::move(entry));
        }));
    }
    go.set_value();
    void* const winner = results.front().get();
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i].get(), winner);
    }
    // A losing entry dies as its lambda returns, before its future becomes ready. After all the
    // get() calls, 8 - 1 = 7 have been recorded and no thread is still writing.
    EXPECT_EQ(journal.size(), static_cast<std::size_t>(kThreads - 1));
    usm::teardown();
    EXPECT_EQ(journal.size(), static_cast<std::size_t>(kThreads));
}

TEST(UsmDeathTest, EntriesLeftAtExitAreDestroyedNewestFirst) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            for (const char* name : {"older", "newer"}) {
                // The entry points to a string literal, so the deleter prints it and frees
                // nothing; the cast only makes the pointer fit.
                auto entry = usm::entry_ptr(const_cast<char*>(name), [](void* p) {
                    // The registry must count as inactive while exit destroys its entries: an
                    // ":active" inside the brackets would keep the output from matching the
                    // pattern.
                    const bool active = usm::isRequiredContextActive();
                    std::fprintf(stderr, "[%s%s]", static_cast<const char*>(p),
                                 active ? ":active" : "");
                    std::fflush(stderr);
                });
                usm::findOrInsert(usm::getNextID(typeid(char)), typeid(char), std::move(entry));
            }
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the child runs its exit handlers on purpose.
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[newer\\]\\[older\\]");
}

}  // namespace
