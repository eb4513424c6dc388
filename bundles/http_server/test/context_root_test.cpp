// The context root as the filter reads it from the provider the connector registers: asked on
// every request, followed as providers come and go, and refused when it holds a character that
// a context root may not.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <cppmicroservices/Constants.h>

#include "TestSupport.hpp"
#include "chain/Filters.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "connector/testing/LogCapture.hpp"

namespace connector::http::server::test {
namespace {

using FakeProvider = FakeContextRootProvider;

// What the filter makes of a request for `path`.
struct Outcome {
    FilterResult result;
    std::string path;
    std::string contextRoot;
    int status;
};

Outcome run(ContextRootFilter& filter, const std::string& path) {
    HttpRequest request;
    request.path = path;
    HttpResponse response;
    const FilterResult result = filter.filter(request, response);
    return {result, request.path, request.contextRoot, response.status};
}

class ContextRoot : public testing::FrameworkTest {
  protected:
    cppmicroservices::ServiceRegistration<ContextRootProvider> registerProvider(
        const std::shared_ptr<FakeProvider>& one, int ranking = 0) {
        return context.RegisterService<ContextRootProvider>(
            one, {{cppmicroservices::Constants::SERVICE_RANKING, cppmicroservices::Any(ranking)}});
    }

    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>("/app");
};

TEST_F(ContextRoot, TheFilterStripsTheProvidersRoot) {
    auto registration = registerProvider(provider);
    ContextRootFilter filter(context);
    const Outcome page = run(filter, "/app/page.html");
    EXPECT_EQ(page.result, FilterResult::proceed);
    EXPECT_EQ(page.path, "/page.html");
    EXPECT_EQ(page.contextRoot, "/app");

    const Outcome root = run(filter, "/app");
    EXPECT_EQ(root.result, FilterResult::proceed);
    EXPECT_EQ(root.path, "/");

    for (const char* outside : {"/apple", "/page.html", "/"}) {
        SCOPED_TRACE(outside);
        const Outcome answer = run(filter, outside);
        EXPECT_EQ(answer.result, FilterResult::respond);
        EXPECT_EQ(answer.status, 404);
    }
}

// The provider sends no notice of a change: the next request sees it.
TEST_F(ContextRoot, AChangeIsSeenByTheNextRequest) {
    auto registration = registerProvider(provider);
    ContextRootFilter filter(context);
    EXPECT_EQ(run(filter, "/app/x").contextRoot, "/app");
    provider->set("/other");
    EXPECT_EQ(run(filter, "/other/x").contextRoot, "/other");
    provider->set("");
    const Outcome none = run(filter, "/x");
    EXPECT_EQ(none.result, FilterResult::proceed);
    EXPECT_EQ(none.path, "/x");
    EXPECT_EQ(none.contextRoot, "");
}

TEST_F(ContextRoot, ProvidersAreFollowedAsTheyComeAndGo) {
    ContextRootFilter filter(context);
    EXPECT_EQ(run(filter, "/app/x").path, "/app/x") << "no provider yet: no root";

    auto first = registerProvider(provider);
    EXPECT_EQ(run(filter, "/app/x").path, "/x") << "one registered later is picked up";

    const auto ranked = std::make_shared<FakeProvider>("/ranked");
    auto second = registerProvider(ranked, 10);
    EXPECT_EQ(run(filter, "/ranked/x").path, "/x") << "the higher ranked one is used";

    second.Unregister();
    EXPECT_EQ(run(filter, "/app/x").path, "/x") << "the one left takes over";

    first.Unregister();
    EXPECT_EQ(run(filter, "/app/x").path, "/app/x") << "none left: no root";
}

TEST(ContextRootAlone, IsEmptyWithoutAFramework) {
    ContextRootFilter filter{cppmicroservices::BundleContext()};
    const Outcome outcome = run(filter, "/page.html");
    EXPECT_EQ(outcome.result, FilterResult::proceed);
    EXPECT_EQ(outcome.path, "/page.html");
    EXPECT_EQ(outcome.contextRoot, "");
}

// A root that a context root may not hold (a connector of another build may hand one down) is
// said once, and nothing is served under it, not even at its decoded path. ';', ',' and '='
// would end or split the session cookie's Path.
TEST_F(ContextRoot, ARootThatAContextRootMayNotHoldIsLoggedOnceAndServesNothing) {
    struct Row {
        const char* label;
        const char* root;
        std::vector<const char*> paths;
    };
    const std::vector<Row> rows = {
        {"space", "/has space", {"/has space/page.html", "/has%20space/page.html", "/page.html"}},
        {"semicolon", "/x;Path=/y", {"/x;Path=/y", "/x;Path=/y/page.html", "/page.html"}},
        {"comma", "/a,b", {"/a,b/page.html", "/a%2Cb/page.html", "/page.html"}},
        {"equals", "/a=b", {"/a=b/page.html", "/page.html"}},
    };
    auto registration = registerProvider(provider);
    ContextRootFilter filter(context);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        provider->set(row.root);
        connector::testing::LogCapture logs;
        for (const char* path : row.paths) {
            SCOPED_TRACE(path);
            const Outcome outcome = run(filter, path);
            EXPECT_EQ(outcome.result, FilterResult::respond);
            EXPECT_EQ(outcome.status, 404);
            EXPECT_EQ(outcome.contextRoot, "");
        }
        EXPECT_EQ(
            logs.messages("connector::http", 256),
            std::vector<std::string>{std::string("Context root '") + row.root +
                                     "' holds a character outside "
                                     "[A-Za-z0-9-._~!$&'()*+:@/]: nothing is served under it"});
    }
}

// Requests read the root while its provider is registered and unregistered: each sees the
// provider's root or none, never a provider that is gone (ThreadSanitizer and AddressSanitizer
// check the rest).
TEST_F(ContextRoot, RequestsRunWhileTheProviderComesAndGoes) {
    ContextRootFilter filter(context);
    std::atomic<bool> done{false};
    std::promise<void> started;
    auto ready = started.get_future().share();
    std::vector<std::future<int>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::async(std::launch::async, [&, i] {
            int odd = 0;
            bool first = true;
            while (first || !done.load()) {
                const Outcome outcome = run(filter, "/app/x");
                odd += outcome.contextRoot != "/app" && outcome.path != "/app/x";
                if (first && i == 0) {
                    started.set_value();
                }
                first = false;
            }
            return odd;
        }));
    }
    ready.wait();
    for (int round = 0; round < 200; ++round) {
        auto registration = registerProvider(std::make_shared<FakeProvider>("/app"));
        registration.Unregister();
    }
    done = true;
    for (auto& reader : readers) {
        EXPECT_EQ(reader.get(), 0);
    }
}

}  // namespace
}  // namespace connector::http::server::test
