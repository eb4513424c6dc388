#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/ShutdownHook.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "foundation/usm/usm.hpp"
#include "platform/ShutdownJoiner.hpp"

namespace connector::test {
namespace {

namespace usm = foundation::usm;

// A factory that only records what the exit hook asks of it.
class RecordingFactory : public detail::ConnectorFactory {
  public:
    std::shared_ptr<ConnectorApi> getConnector() override { return nullptr; }
    void startShutdown() override { record("startShutdown"); }
    void shutdownOrLeak(std::uint32_t timeoutMs) override {
        record("shutdownOrLeak " + std::to_string(timeoutMs));
    }
    void clearShutdown() override { record("clearShutdown"); }
    void leakConnector() override { record("leakConnector"); }

    std::vector<std::string> calls() const {
        const foundation::core::sync::LockGuard lock(mutex_);
        return calls_;
    }

  private:
    void record(std::string call) {
        const foundation::core::sync::LockGuard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable foundation::core::sync::Mutex mutex_;
    std::vector<std::string> calls_ FOUNDATION_GUARDED_BY(mutex_);
};

struct NotAJoiner {};

class ShutdownJoiner : public testing::FrameworkTest {
  protected:
    ShutdownJoiner() : FrameworkTest(testing::FrameworkOptions().processFramework()) {}

    void SetUp() override {
        FrameworkTest::SetUp();
        context.RegisterService<detail::ConnectorFactory>(factory);
    }

    std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
};

// Joiners the registry does not take over are freed without running the exit hook: it would
// call the factory (whose lock a constructing caller may hold) and use up its one run.
TEST_F(ShutdownJoiner, OneTheRegistryDoesNotTakeOverNeverRunsTheHook) {
    struct Row {
        const char* name;
        std::function<void()> attempt;
    };
    const Row rows[] = {
        {"idHeldByAnotherType",
         [] {
             const auto key = usm::getNextID(typeid(NotAJoiner));
             usm::findOrInsert(key, typeid(NotAJoiner), usm::entry_ptr(new NotAJoiner, [](void* p) {
                                   delete static_cast<NotAJoiner*>(p);
                               }));
             EXPECT_THROW(detail::registerUsmShutdownJoiner(key), std::invalid_argument);
         }},
        {"registryTearingDown",
         [] {
             // An entry whose destruction registers a joiner: the registry takes nothing over
             // while it is torn down.
             static usm::id_type joinerKey = 0;
             joinerKey = usm::getNextID(typeid(NotAJoiner));
             usm::findOrInsert(usm::getNextID(typeid(NotAJoiner)), typeid(NotAJoiner),
                               usm::entry_ptr(new NotAJoiner, [](void* p) {
                                   detail::registerUsmShutdownJoiner(joinerKey);
                                   delete static_cast<NotAJoiner*>(p);
                               }));
             usm::teardown();
         }},
    };
    for (const auto& row : rows) {
        row.attempt();
        EXPECT_TRUE(factory->calls().empty()) << row.name;
    }
    // The hook's one run is still there.
    joinShutdownOrLeak();
    EXPECT_EQ(factory->calls(), std::vector<std::string>{"shutdownOrLeak " +
                                                         std::to_string(getJoinShutdownTimeout())});
}

}  // namespace
}  // namespace connector::test
