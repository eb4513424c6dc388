// Loads the example bundles beside the module, starts a connector on a port the system picks
// and checks them: the plug-in hears the lifecycles, the handler answers through the endpoint
// with a session and refuses without one, and so does the subscriber's channel; the todo bundle
// serves its page from inside its library and publishes what is added. Usage: outside_host
// <certificate folder> [--serve]; run from the folder that holds the plug-in directory. With
// --serve it checks nothing but prints a one-time link to the todo page, and another for each
// line it reads, until its input ends. Ends with "Outside
// host: connector stopped" and 0, or names the first check that failed and returns 1.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>

#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "foundation/cppmicroservices/Framework.hpp"

namespace {

// Must match the UTF-16 literal that main() puts into "connectionProfiles"; this narrow copy
// serves the running check and its message.
constexpr const char* kProfile = "randomLoopbackHttps";

// Headers the response lacks are left as empty strings, so a check can compare them without a
// separate test for presence.
struct Reply {
    int status = 0;
    std::string contentType;
    std::string allow;
    std::string location;
    std::string cookie;  // name=value of a Set-Cookie, if any
    std::string body;
};

Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           const std::string& cookie = {}, const std::string& contentType = {},
           const std::string& body = {}) {
    // Trust is not what is checked here; the example host's own tests check the certificate.
    static const Poco::Net::Context::Ptr tls = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
    Poco::Net::HTTPSClientSession session("127.0.0.1", port, tls);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost("127.0.0.1", port);
    if (!cookie.empty()) {
        request.set("Cookie", cookie);
    }
    if (!contentType.empty()) {
        request.setContentType(contentType);
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    Poco::StreamCopier::copyToString(in, reply.body);
    reply.status = static_cast<int>(response.getStatus());
    reply.contentType = response.get("Content-Type", "");
    reply.allow = response.get("Allow", "");
    reply.location = response.get("Location", "");
    std::vector<Poco::Net::HTTPCookie> cookies;
    response.getCookies(cookies);
    if (!cookies.empty()) {
        reply.cookie = cookies.front().getName() + "=" + cookies.front().getValue();
    }
    return reply;
}

// Throwing ends the run at the first failed check, and main() prints the text. Callers build the
// message even when the check holds, so it must be valid to evaluate in both cases.
void check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

std::string pathAndQuery(const std::string& url) {
    return Poco::URI(url).getPathAndQuery();
}

// The echo subscriber registers under the same interface, so the plug-in is told apart by the
// opening words of its debug text. Changing that text in RecordingPlugin breaks this lookup.
std::shared_ptr<connector::lifecycle::ExtendedLifecyclePlugin> examplePlugin(
    cppmicroservices::BundleContext& ctx) {
    for (const auto& ref :
         ctx.GetServiceReferences<connector::lifecycle::ExtendedLifecyclePlugin>()) {
        auto plugin = ctx.GetService(ref);
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        if (plugin && plugin->getDebugInfo().rfind("example plug-in heard:", 0) == 0) {
            return plugin;
        }
    }
    throw std::runtime_error("the example plug-in's service is not registered");
}

void checkHandler(connector::ConnectorApi& connector) {
    const std::uint16_t port = connector.getHostInfo().securePort;
    // Without a session the chain refuses before the handler is reached.
    const Reply stranger = send(port, "GET", "/api/items/1");
    check(stranger.status == 403,
          "without a session /api/items/1 gave " + std::to_string(stranger.status) + ", not 403");

    // The one-time link opens a session and leads back to the same target.
    const std::string link = pathAndQuery(connector.getUrl(std::string("/api/hello?name=outside")));
    const Reply redirect = send(port, "GET", link);
    check(redirect.status == 303 && !redirect.cookie.empty(),
          "the link gave " + std::to_string(redirect.status) + " without a session cookie");
    check(pathAndQuery(redirect.location) == "/api/hello?name=outside",
          "the link led to " + redirect.location);

    const Reply hello = send(port, "GET", "/api/hello?name=outside", redirect.cookie);
    check(hello.status == 200 && hello.contentType == "application/json" &&
              hello.body == "{\"message\":\"hello outside\"}",
          "/api/hello gave " + std::to_string(hello.status) + " " + hello.contentType + " " +
              hello.body);
    const Reply item = send(port, "GET", "/api/items/2", redirect.cookie);
    check(item.status == 200 && item.body == "{\"id\":\"2\",\"name\":\"second\"}",
          "/api/items/2 gave " + std::to_string(item.status) + " " + item.body);
    const Reply missing = send(port, "GET", "/api/items/9", redirect.cookie);
    check(missing.status == 404, "/api/items/9 gave " + std::to_string(missing.status));
    const Reply post = send(port, "POST", "/api/hello", redirect.cookie);
    check(post.status == 405 && post.allow == "GET, HEAD",
          "POST /api/hello gave " + std::to_string(post.status) + " Allow: " + post.allow);
    const Reply created = send(port, "POST", "/api/items", redirect.cookie, "application/json",
                               R"({"name":"third"})");
    check(created.status == 201 && created.body == R"({"id":"3","name":"third"})",
          "POST /api/items gave " + std::to_string(created.status) + " " + created.body);
    const Reply text = send(port, "POST", "/api/items", redirect.cookie, "text/plain", "third");
    check(text.status == 415, "POST /api/items as text gave " + std::to_string(text.status));
    const Reply head = send(port, "HEAD", "/api/items/1", redirect.cookie);
    check(head.status == 200 && head.body.empty(),
          "HEAD /api/items/1 gave " + std::to_string(head.status));
}

// The status of a messaging upgrade: 101 and the channel's answer to one request, or the
// refusal.
struct Upgrade {
    int status = 0;
    std::string answer;
};

// Opens the page channel with `cookie`, sends each of `envelopes`, and reads frames until one
// holds each of `awaited` (or the channel refuses, closes or stays silent for 30 s).
Upgrade exchange(std::uint16_t port, const std::string& cookie,
                 const std::vector<std::string>& envelopes,
                 const std::vector<std::string>& awaited) {
    static const Poco::Net::Context::Ptr tls = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
    Poco::Net::HTTPSClientSession session("127.0.0.1", port, tls);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request("GET", "/messaging/v1", Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost("127.0.0.1", port);
    request.set("Origin", "https://127.0.0.1:" + std::to_string(port));
    request.set("Sec-WebSocket-Protocol", "connector.v1");
    if (!cookie.empty()) {
        request.set("Cookie", cookie);
    }
    Poco::Net::HTTPResponse response;
    Upgrade upgrade;
    try {
        Poco::Net::WebSocket socket(session, request, response);
        socket.setReceiveTimeout(Poco::Timespan(30, 0));
        upgrade.status = static_cast<int>(response.getStatus());
        for (const auto& envelope : envelopes) {
            socket.sendFrame(envelope.data(), static_cast<int>(envelope.size()),
                             Poco::Net::WebSocket::FRAME_TEXT);
        }
        std::vector<std::string> missing = awaited;
        while (!missing.empty()) {
            char buffer[4096];
            int flags = 0;
            const int n = socket.receiveFrame(buffer, sizeof buffer, flags);
            if (n <= 0) {
                break;
            }
            const std::string frame(buffer, static_cast<std::size_t>(n));
            upgrade.answer += (upgrade.answer.empty() ? "" : "\n") + frame;
            missing.erase(std::remove_if(missing.begin(), missing.end(),
                                         [&](const std::string& text) {
                                             return frame.find(text) != std::string::npos;
                                         }),
                          missing.end());
        }
        socket.shutdown();
    } catch (const Poco::Net::WebSocketException&) {
        upgrade.status = static_cast<int>(response.getStatus());
    } catch (const Poco::TimeoutException&) {
        // What came is in the answer; the check names what did not.
    }
    return upgrade;
}

Upgrade requestEcho(std::uint16_t port, const std::string& cookie, const std::string& data) {
    return exchange(port, cookie,
                    {R"({"op":"request","channel":"hello.echo","id":7,"data":)" + data + "}"},
                    {R"("id":7)"});
}

// Obtains a session of its own through a fresh link, as each link works once. The reply must
// repeat id 7 and carry the data unchanged, which shows that the request reached EchoSubscriber's
// handler.
void checkSubscriber(connector::ConnectorApi& connector) {
    const std::uint16_t port = connector.getHostInfo().securePort;
    const Upgrade stranger = requestEcho(port, {}, "1");
    check(stranger.status == 403, "without a session the messaging upgrade gave " +
                                      std::to_string(stranger.status) + ", not 403");

    const Reply redirect =
        send(port, "GET", pathAndQuery(connector.getUrl(std::string("/api/hello"))));
    check(!redirect.cookie.empty(), "the link gave no session cookie");
    const Upgrade echo = requestEcho(port, redirect.cookie, R"({"say":"hi"})");
    check(echo.status == 101 && echo.answer == R"({"op":"reply","id":7,"data":{"say":"hi"}})",
          "a request on hello.echo gave " + std::to_string(echo.status) + " " + echo.answer);
}

// The todo bundle's page, served from the resources inside its library, its routes, and its
// channel: a todo added on "todo.add" is published on "todo.changed".
void checkTodo(connector::ConnectorApi& connector) {
    const auto beside = std::filesystem::path(TODO_BUNDLE_PATH).parent_path();
    check(!std::filesystem::exists(beside / "web") && !std::filesystem::exists(beside / "todo.js"),
          "the todo bundle's page lies beside its library in " + beside.string());
    const std::uint16_t port = connector.getHostInfo().securePort;
    const Reply redirect = send(port, "GET", pathAndQuery(connector.getUrl(std::string("/todo/"))));
    check(redirect.status == 303 && !redirect.cookie.empty(),
          "the one-time link to /todo/ gave " + std::to_string(redirect.status));
    const Reply page = send(port, "GET", "/todo/", redirect.cookie);
    check(page.status == 200 && page.contentType.rfind("text/html", 0) == 0 &&
              page.body.find("<title>Todo</title>") != std::string::npos,
          "/todo/ gave " + std::to_string(page.status) + " " + page.contentType);
    const Reply script = send(port, "GET", "/todo/todo.js", redirect.cookie);
    check(script.status == 200 && script.body.find("todo.changed") != std::string::npos,
          "/todo/todo.js gave " + std::to_string(script.status));
    const Reply folder = send(port, "GET", "/todo", redirect.cookie);
    check(folder.status == 301 && folder.location == "/todo/",
          "/todo gave " + std::to_string(folder.status) + " to " + folder.location);
    const Reply added =
        send(port, "POST", "/api/todo", redirect.cookie, "application/json", R"({"title":"milk"})");
    check(added.status == 201 && added.body.find(R"("title":"milk")") != std::string::npos,
          "POST /api/todo gave " + std::to_string(added.status) + " " + added.body);
    const Reply text =
        send(port, "POST", "/api/todo", redirect.cookie, "text/plain", R"({"title":"x"})");
    check(text.status == 415, "POST /api/todo as text gave " + std::to_string(text.status));
    // One socket keeps the order: subscribed before the todo is added.
    const Upgrade live =
        exchange(port, redirect.cookie,
                 {R"({"op":"subscribe","channel":"todo.changed"})",
                  R"({"op":"request","channel":"todo.add","id":9,"data":{"title":"bread"}})"},
                 {R"("channel":"todo.changed")", R"("id":9)"});
    check(live.status == 101 &&
              live.answer.find(R"("channel":"todo.changed")") != std::string::npos &&
              live.answer.find(R"("title":"bread")") != std::string::npos,
          "todo.add on the channel gave " + std::to_string(live.status) + " " + live.answer);
}

}  // namespace

int main(int argc, char** argv) {
    const bool serve = argc == 3 && std::string(argv[2]) == "--serve";
    if (argc != 2 && !serve) {
        std::cerr << "usage: outside_host <certificate folder> [--serve]" << std::endl;
        return 2;
    }
    const std::filesystem::path certificates = std::filesystem::absolute(argv[1]);
    auto fw = std::make_shared<cppmicroservices::Framework>(
        cppmicroservices::FrameworkFactory().NewFramework());
    fw->Start();
    foundation::cppmicroservices::setFramework(fw);
    auto ctx = fw->GetBundleContext();
    int status = 0;
    try {
        if (const std::string ds = DS_BUNDLE_PATH; !ds.empty()) {
            for (auto& b : ctx.InstallBundles(ds)) {
                b.Start();
            }
        }
        // Bundles of the host's own, started before the connector so that their services are
        // there when it starts.
        for (const char* file : {PLUGIN_BUNDLE_PATH, HANDLER_BUNDLE_PATH, SUBSCRIBER_BUNDLE_PATH,
                                 TODO_BUNDLE_PATH, MODULE_PATH}) {
            for (auto& b : ctx.InstallBundles(file)) {
                b.Start();
            }
        }
        auto factory =
            ctx.GetService(ctx.GetServiceReference<connector::detail::ConnectorFactory>());
        std::shared_ptr<connector::ConnectorApi> connector = factory->getConnector();
        connector->setConfig("connectionProfiles",
                             std::vector<std::u16string>{u"randomLoopbackHttps"});
        connector->setConfig("certificateLocation", (certificates / "cert.pem").u16string());
        connector->setConfig("pkeyLocation", (certificates / "key.p12").u16string());

        connector->ensureServiceOn();
        check(connector->isConnectionProfileRunning(kProfile),
              std::string("the profile ") + kProfile +
                  " is not running: no HTTP server (is the plug-in directory there?)");
        if (serve) {
            // For a browser: one one-time link per line read, until the input ends.
            std::string line;
            do {
                std::cout << "Todo page: " << connector->getUrl(std::string("/todo/")) << std::endl;
            } while (std::getline(std::cin, line));
        }
        auto plugin = examplePlugin(ctx);
        check(plugin->getDebugInfo().find(" connectorStarting") != std::string::npos,
              "the plug-in did not hear connectorStarting: " + plugin->getDebugInfo());
        if (!serve) {
            checkHandler(*connector);
            checkSubscriber(*connector);
            checkTodo(*connector);
        }

        // Stopping first lets the plug-in hear the stopping lifecycles before it is let go.
        connector->shutdown().get();
        check(plugin->getDebugInfo().find(" connectorStopping") != std::string::npos,
              "the plug-in did not hear connectorStopping: " + plugin->getDebugInfo());
        std::cout << plugin->getDebugInfo() << std::endl;
        plugin.reset();
        connector.reset();
        factory->shutdownOrLeak(30000);
    } catch (const std::exception& e) {
        std::cout << "Outside host: " << e.what() << std::endl;
        status = 1;
    }
    foundation::cppmicroservices::setFramework(nullptr);
    fw->Stop();
    fw->WaitForStop(std::chrono::milliseconds::zero());
    if (status == 0) {
        std::cout << "Outside host: connector stopped" << std::endl;
    }
    return status;
}
