// The bundle as a host loads it: its router answers at /api/todo, and its plug-in publishes the
// page it carries at /todo/ from memory.

#include <string>

#include <gtest/gtest.h>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ServiceReference.h>

#include "connector/http/RequestHandler.hpp"
#include "connector/http/StaticFileSet.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/testing/FrameworkTest.hpp"

namespace {

namespace http = connector::http;

// The constructor hands the bundle to the base fixture, whose `context` the test uses to look up
// the services the bundle registered.
class TodoBundle : public connector::testing::FrameworkTest {
  protected:
    TodoBundle() : FrameworkTest(connector::testing::FrameworkOptions().install(TODO_BUNDLE)) {}
};

TEST_F(TodoBundle, ItsRouterAnswersAndItsPluginPublishesThePageItCarries) {
    const auto handlerRef = context.GetServiceReference<http::RequestHandler>();
    // Stops the test here, since the lines below need a valid reference.
    ASSERT_TRUE(handlerRef);
    EXPECT_EQ(handlerRef.GetProperty(http::kHandlerPathProperty).ToString(), "/api/todo");
    http::HttpRequest request;
    request.method = "GET";
    request.target = request.path = "/api/todo";
    http::HttpResponse response;
    context.GetService(handlerRef)->handle(request, response);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[]");

    const auto pluginRef =
        context.GetServiceReference<connector::lifecycle::ExtendedLifecyclePlugin>();
    ASSERT_TRUE(pluginRef);
    const auto plugin = context.GetService(pluginRef);
    plugin->postConnectorStarting().get();
    // The second call must not publish the page again: the check for exactly one file set below
    // would then see two. Waiting with get() finishes one start before the next begins.
    plugin->postConnectorStarting().get();  // as at every start of the connector

    const auto sets = context.GetServiceReferences<http::StaticFileSet>();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].GetProperty(http::kStaticFilesPathProperty).ToString(), "/todo/");
    const auto page = context.GetService(sets[0]);
    // ASSERT rather than EXPECT, because the next line dereferences what find returns.
    ASSERT_NE(page->find("index.html"), nullptr);
    EXPECT_NE(page->find("index.html")->bytes.find("<title>Todo</title>"), std::string::npos);
    EXPECT_NE(page->find("todo.js"), nullptr);
    // Comes last because the checks above need the page while it is published.
    plugin->connectorStopping().get();
}

}  // namespace
