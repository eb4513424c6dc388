// The service registry: lookup order, properties, use counting, service objects, concurrency.

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/ServiceObjects.h>

#include "connector/testing/FrameworkTest.hpp"

namespace {

using namespace cppmicroservices;

struct Named {
    virtual ~Named() = default;
    virtual std::string name() const = 0;
};
// A second interface without operations, for registering one object under two interfaces and for
// looking up one that nobody registered.
struct Other {
    virtual ~Other() = default;
};

struct NamedImpl : Named, Other {
    explicit NamedImpl(std::string nArg) : n(std::move(nArg)) {}
    std::string name() const override { return n; }
    std::string n;
};

class Registry : public connector::testing::FrameworkTest {
  protected:
    // The returned registration may be dropped: that does not unregister the service, and several
    // tests rely on it.
    ServiceRegistration<Named> add(const std::string& name, const ServiceProperties& props = {}) {
        return context.RegisterService<Named>(std::make_shared<NamedImpl>(name), props);
    }

    // Keeps the order of the lookup, so tests can check ranking with it. The result of GetService
    // is used without a null check, so no other thread may unregister services meanwhile. Each
    // pointer is released at the end of its statement and leaves no use counted.
    std::vector<std::string> names(const std::string& filter = {}) {
        std::vector<std::string> result;
        for (const auto& ref : context.GetServiceReferences<Named>(filter)) {
            result.push_back(context.GetService(ref)->name());
        }
        return result;
    }
};

TEST_F(Registry, OrdersByRankingDescendingThenServiceIdAscending) {
    add("a");
    add("b", {{Constants::SERVICE_RANKING, Any(5)}});
    add("c");
    add("d", {{Constants::SERVICE_RANKING, Any(-1)}});
    add("e", {{Constants::SERVICE_RANKING, Any(5)}});
    // A ranking that is no int counts as 0 rather than failing every lookup.
    add("f", {{Constants::SERVICE_RANKING, Any(std::string("9"))}});
    // b and e share ranking 5 and b has the lower id; a, c and f count as 0 and follow in order of
    // registration; d, at -1, comes last.
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "e", "a", "c", "f", "d"}));

    // The single lookup gives the first entry of the list above.
    auto first = context.GetServiceReference<Named>();
    ASSERT_TRUE(first);
    EXPECT_EQ(context.GetService(first)->name(), "b");
    EXPECT_EQ(first.GetInterfaceId(), us_service_interface_iid<Named>());
    // NamedImpl derives from Other, but add() registers it as Named, and the registered interfaces
    // decide what a lookup finds.
    EXPECT_FALSE(context.GetServiceReference<Other>());
}

TEST_F(Registry, RegistryPropertiesAndCaseInsensitiveKeys) {
    auto reg = context.RegisterService<Named, Other>(std::make_shared<NamedImpl>("x"),
                                                     {{"Colour", Any(std::string("red"))}});
    auto ref = reg.GetReference<Named>();
    EXPECT_EQ(ref.GetProperty("colour").ToString(), "red");
    EXPECT_EQ(ref.GetProperty("COLOUR").ToString(), "red");
    // The id is held as a long, which is why the attempt to override it below uses 99L.
    EXPECT_EQ(ref.GetProperty(Constants::SERVICE_ID).Type(), typeid(long));
    EXPECT_EQ(ref.GetProperty("Service.Scope").ToString(), "singleton");
    // Interfaces are listed in the order of the template arguments, with no space after the comma.
    EXPECT_EQ(
        ref.GetProperty("objectClass").ToString(),
        "[" + us_service_interface_iid<Named>() + "," + us_service_interface_iid<Other>() + "]");
    EXPECT_TRUE(ref.IsConvertibleTo(us_service_interface_iid<Other>()));
    // A reference converts to another interface when the same service is registered under it as
    // well.
    EXPECT_TRUE(ServiceReference<Other>(ref));

    // SetProperties replaces the user's keys and keeps the registry's.
    const Any id = ref.GetProperty(Constants::SERVICE_ID);
    // colour is not in the new set and disappears; service.id belongs to the registry, so the 99
    // is ignored.
    reg.SetProperties({{"size", Any(3)}, {"service.id", Any(99L)}});
    EXPECT_TRUE(ref.GetProperty("colour").Empty());
    EXPECT_EQ(ref.GetProperty("SIZE").ToString(), "3");
    EXPECT_EQ(ref.GetProperty(Constants::SERVICE_ID), id);
    EXPECT_EQ(names("(size=3)"), std::vector<std::string>{"x"});

    // A new ranking reorders at once.
    add("y", {{Constants::SERVICE_RANKING, Any(1)}});
    // x lost nothing here: its last SetProperties gave no ranking, so it counts as 0 and y, at 1,
    // goes first. With 2 it moves ahead of y again.
    EXPECT_EQ(names(), (std::vector<std::string>{"y", "x"}));
    reg.SetProperties({{Constants::SERVICE_RANKING, Any(2)}});
    EXPECT_EQ(names(), (std::vector<std::string>{"x", "y"}));
}

TEST_F(Registry, UnregisteredServiceLeavesFalseReferences) {
    auto reg = add("gone");
    auto ref = reg.GetReference();
    ASSERT_TRUE(ref);
    reg.Unregister();
    EXPECT_FALSE(ref);
    EXPECT_FALSE(reg);
    EXPECT_TRUE(names().empty());
    // A reference whose service is gone and one that never had a service are refused in the same
    // way.
    EXPECT_THROW(context.GetService(ref), std::invalid_argument);
    EXPECT_THROW(context.GetService(ServiceReference<Named>()), std::invalid_argument);
    // Using a spent registration is a logic_error, unlike the invalid_argument for a bad
    // reference.
    EXPECT_THROW(reg.Unregister(), std::logic_error);
    EXPECT_THROW(reg.SetProperties({}), std::logic_error);
}

TEST_F(Registry, UsingBundlesFollowTheHeldPointer) {
    auto ref = add("used").GetReference();
    EXPECT_TRUE(ref.GetUsingBundles().empty());
    {
        auto first = context.GetService(ref);
        auto second = context.GetService(ref);
        auto copy = first;
        // Three pointers are held, yet the bundle is listed once. It is the framework itself,
        // because the lookups go through the framework's context.
        ASSERT_EQ(ref.GetUsingBundles().size(), 1u);
        EXPECT_EQ(ref.GetUsingBundles().front(), *framework);
        first.reset();
        second.reset();
        EXPECT_EQ(ref.GetUsingBundles().size(), 1u);  // the copy still holds it
    }
    EXPECT_TRUE(ref.GetUsingBundles().empty());
}

TEST_F(Registry, ServiceObjectsHandOutCountedServices) {
    auto reg = add("objects");
    // moved takes over the reference to the service; objects is not used after the move.
    auto objects = context.GetServiceObjects(reg.GetReference());
    auto moved = std::move(objects);
    {
        auto service = moved.GetService();
        ASSERT_TRUE(service);
        EXPECT_EQ(service->name(), "objects");
        EXPECT_EQ(reg.GetReference().GetUsingBundles().size(), 1u);
    }
    EXPECT_TRUE(reg.GetReference().GetUsingBundles().empty());
    reg.Unregister();
    // After unregistering, this gives null where context.GetService would throw. An empty
    // reference is refused earlier, when the ServiceObjects would be made.
    EXPECT_FALSE(moved.GetService());
    EXPECT_THROW(context.GetServiceObjects(ServiceReference<Named>()), std::invalid_argument);
}

TEST_F(Registry, MalformedFilterInLookupThrows) {
    add("a");
    // The closing parenthesis is missing. A filter that cannot be parsed must throw, not pass for
    // one that matches nothing.
    EXPECT_THROW(context.GetServiceReferences<Named>("(name=a"), std::invalid_argument);
}

TEST_F(Registry, ContextOfAStoppedFrameworkIsInvalid) {
    // Waiting for the stop to finish comes before the checks, so they do not race with the
    // shutdown.
    framework->Stop();
    framework->WaitForStop(std::chrono::milliseconds::zero());
    EXPECT_FALSE(context);
    EXPECT_THROW(context.GetServiceReferences<Named>(), std::runtime_error);
    EXPECT_EQ(framework->GetState(), Bundle::STATE_RESOLVED);
}

TEST_F(Registry, ManyThreadsRegisterLookUpAndUnregister) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // A starting gate: the threads wait on it until all are created, so that their rounds overlap
    // as much as possible.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<int>> done;
    done.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it. The rest is taken by reference and
        // outlives the threads, which are waited for below.
        done.push_back(std::async(std::launch::async, [&, t] {
            start.wait();
            int seen = 0;
            for (int i = 0; i < kRounds; ++i) {
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                auto reg = context.RegisterService<Named>(std::make_shared<NamedImpl>(tag),
                                                          {{"tag", Any(tag)}});
                for (const auto& ref : context.GetServiceReferences<Named>()) {
                    try {
                        // Another thread can unregister the service at any moment after the
                        // lookup, so both null and invalid_argument are accepted here. Once held,
                        // the pointer keeps the object alive for name().
                        if (auto service = context.GetService(ref)) {
                            seen += service->name().empty() ? 0 : 1;
                        }
                    } catch (const std::invalid_argument&) {
                        // Unregistered by its thread since the lookup.
                    }
                    // May be called on a service that is already gone. It stands outside the try,
                    // so an exception here would end the thread's work and come out of f.get().
                    ref.GetUsingBundles();
                }
                // Tags such as "3-17" are unique to one thread and round, and this thread has not
                // unregistered its service yet, so exactly one match is expected.
                auto mine = context.GetServiceReferences<Named>("(tag=" + tag + ")");
                if (mine.size() == 1 && context.GetService(mine.front())->name() == tag) {
                    ++seen;
                }
                reg.SetProperties({{"tag", Any(tag)}, {"round", Any(i)}});
                // Each registration is used by the thread that made it, so no other thread can
                // have unregistered it first.
                reg.Unregister();
            }
            return seen;
        }));
    }
    // Opens the gate; without it the threads would keep waiting and f.get() would not return.
    go.set_value();
    for (auto& f : done) {
        // Each round counts its own service twice, once in the full list and once by tag, so 200
        // rounds give at least 400. Services of other threads seen on the way add more, hence no
        // exact number.
        EXPECT_GE(f.get(), 2 * kRounds);
    }
    EXPECT_TRUE(context.GetServiceReferences<Named>().empty());
}

}  // namespace
