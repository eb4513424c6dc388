/*
 * Tests when the connector offers its context root as a service and what the service answers.
 * WatchingServer stands in for the HTTP server and looks the provider up at the moment it is told
 * to create or drop a profile, so its list shows the order of publishing against profile work. The
 * fixture sets the environment, registers that server, and only then makes the connector that the
 * tests start, reconfigure and stop. The last test works on PublishedContextRoot directly, with
 * several threads reading while one writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/PublishedContextRoot.hpp"

#include "connector/http/ContextRootProvider.hpp"
#include "support/FakeContainer.hpp"
#include "support/NetworkFixture.hpp"

namespace connector::test {
namespace {

// A server that notes, at each profile it is given or asked to drop, whether the connector's
// context root could be had then.
class WatchingServer : public FakeHttpServer {
  public:
    explicit WatchingServer(cppmicroservices::BundleContext context)
        : context_(std::move(context)) {}

    http::ConnectionProfile createProfile(const http::ConnectionProfile& profile) override {
        // The root is noted before the call is passed on, so the entry shows the state on arrival,
        // even if the base class then fails.
        seen.push_back("create " + profile.name + " " + root());
        return FakeHttpServer::createProfile(profile);
    }
    void destroyProfile(const std::string& name) override {
        seen.push_back("destroy " + name + " " + root());
        FakeHttpServer::destroyProfile(name);
    }

    // Entries read like "create loopbackHttps '/app'", and tests compare the complete list in
    // order.
    std::vector<std::string> seen;

  private:
    // The quotes separate a provider that answers with an empty root, noted as '', from no
    // provider at all, noted as none. The lookup is repeated at each call because the service
    // comes and goes with start and stop.
    std::string root() {
        const auto reference = context_.GetServiceReference<http::ContextRootProvider>();
        return reference ? "'" + context_.GetService(reference)->contextRoot() + "'" : "none";
    }
    cppmicroservices::BundleContext context_;
};

class ContextRootProvider : public NetworkFixture {
  protected:
    // The variables are set before any start, because a start takes its root from them: "app/" is
    // answered as "/app". The server is registered and the containers are installed before a test
    // can call start().
    void SetUp() override {
        NetworkFixture::SetUp();
        environment.set("QX_CERTFILE", "/certs/my.pem");
        environment.set("QX_CONNECTOR_CONTEXT_ROOT", "app/");
        watching = std::make_shared<WatchingServer>(context);
        registerService<http::HttpServer>(watching);
        makeConnector();
        containers.installOn(*connector);
    }

    // The registered provider's answer, or "none".
    std::string published() {
        const auto reference = context.GetServiceReference<http::ContextRootProvider>();
        return reference ? context.GetService(reference)->contextRoot() : "none";
    }

    // An ASSERT in a helper returns from the helper only; the test body goes on after a failed
    // start, with the failure recorded.
    void start() {
        auto started = connector->startAsync();
        ASSERT_EQ(failureOf(started), "");
    }
    void stop() {
        auto stopped = connector->shutdown();
        ASSERT_EQ(failureOf(stopped), "");
    }

    FakeContainerFactory containers;
    std::shared_ptr<WatchingServer> watching;
};

// The provider must be registered before the first profile call of a start and withdrawn after the
// last one of a stop. The three noted entries show it present at both edges, and published() shows
// it absent outside them.
TEST_F(ContextRootProvider, IsThereExactlyWhileTheServerHoldsProfiles) {
    EXPECT_EQ(published(), "none") << "before the first start";
    start();
    stop();
    EXPECT_EQ(published(), "none") << "after the stop";
    // Activation drops a profile of the same name before it creates one.
    const std::vector<std::string> expected = {"destroy loopbackHttps '/app'",
                                               "create loopbackHttps '/app'",
                                               "destroy loopbackHttps '/app'"};
    EXPECT_EQ(watching->seen, expected);
}

TEST_F(ContextRootProvider, AnswersEveryChangeOfTheStoreAtOnce) {
    start();
    EXPECT_EQ(published(), "/app");
    // The root is normalised on this path too, so "/x/y/" is answered without its final slash and
    // "/" becomes the empty root.
    connector->setConfig("contextRoot", std::u16string(u"/x/y/"));
    EXPECT_EQ(published(), "/x/y");
    // A blank is refused with an exception here, whereas the same fault in the environment
    // variable leaves the root empty and lets the build go on.
    EXPECT_THROW(connector->setConfig("contextRoot", std::u16string(u"/a b")),
                 std::invalid_argument);
    EXPECT_EQ(published(), "/x/y") << "a refused root changes nothing";
    connector->setConfig("contextRoot", std::u16string(u"/"));
    EXPECT_EQ(published(), "");
}

// A root set at run time lasts until the stop; the second start reads the variable again, so "/x"
// gives way to "/app".
TEST_F(ContextRootProvider, TheNextStartAnswersTheEnvironmentsRootAgain) {
    start();
    connector->setConfig("contextRoot", std::u16string(u"/x"));
    stop();
    start();
    EXPECT_EQ(published(), "/app");
}

// Request threads read the root while the connector changes it: each answer is one of the roots
// published, whole, and the last one set is what every reader then sees. Run under
// ThreadSanitizer, the reads race with no write.
TEST(PublishedContextRoot, ReadersSeeWholeRootsWhileItChanges) {
    detail::PublishedContextRoot published;
    EXPECT_EQ(published.contextRoot(), "");
    // The lengths differ on purpose: swapping a short root for a long one changes pointer, size
    // and contents, so a half-written value is unlikely to equal an entry. The empty root is both
    // the initial value and an entry, so a read before the first set is valid too.
    const std::vector<std::string> roots = {"/app", "/a-much-longer-context-root-than-fits-inline",
                                            "", "/app"};
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> readers;
    readers.reserve(4);
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            // The loop tests its condition last, so each reader reads at least once even if the
            // writer has finished before the thread gets going.
            do {
                const std::string root = published.contextRoot();
                if (root != "" && root != roots[0] && root != roots[1] && root != "/last") {
                    odd.fetch_add(1);
                }
            } while (!done.load());
        });
    }
    for (int round = 0; round < 2000; ++round) {
        // Cycles through the four roots: round 5 sets entry 5 % 4 = 1, the long one.
        published.set(roots[static_cast<std::size_t>(round) % roots.size()]);
    }
    published.set("/last");
    done.store(true);
    // Joining comes before the checks, so the count is final, and before the locals captured by
    // reference go out of scope. Destroying a thread that is still joinable would end the process.
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(published.contextRoot(), "/last");
}

}  // namespace
}  // namespace connector::test
