// The server service through real sockets on 127.0.0.1: profiles, ProfileEndpoint records, ports,
// and requests through the chain.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include "HttpServerImpl.hpp"
#include "TestSupport.hpp"
#include "connector/testing/ErrorText.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "net/ProfileListener.hpp"

namespace connector::http::server::test {
namespace {

// Runs an HttpServerImpl inside the test process and talks to it over loopback TCP, checking what
// the server reports against what a client sees. A profile has to be created before it is started;
// starting it yields the endpoint whose port the requests then go to. The fixture's filter map
// supplies the links that a profile's chain names, and its last link answers and leaves a copy of
// the request in `seen`, which is read once the reply has arrived. The closing tests build a
// server per table row instead, and their links log whether they ran on an I/O thread.
ConnectionProfile plainProfile(const std::string& name, std::uint16_t port = 0,
                               std::uint16_t attempts = 1) {
    ConnectionProfile profile;
    profile.name = name;
    profile.port = port;
    profile.portAttempts = attempts;
    profile.filterChain = Address("first", "second", "last");
    profile.interfaceMode = InterfaceMode::loopback;
    profile.scheme = Scheme::http;
    return profile;
}

// The answer is simply whether a TCP connect succeeds; no bytes are sent, and the socket's
// destructor closes the connection on return. Any Poco exception counts as "not accepting", so a
// refused connect after a profile is destroyed gives false.
bool accepts(std::uint16_t port) {
    try {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

// The links in `filters` capture `this` or nothing, and the map is filled in the constructor body,
// after `server` was built from the same shared pointer. That works because no profile is started
// before the body has run.
class Server : public ::testing::Test {
  protected:
    Server() {
        pass = std::make_shared<FunctionFilter>(
            [](HttpRequest&, HttpResponse&) { return FilterResult::proceed; });
        echo =
            std::make_shared<FunctionFilter>([this](HttpRequest& request, HttpResponse& response) {
                // Each request overwrites the copy, so `seen` describes the latest one. It is
                // written while the server runs the chain, so a test must have its reply in hand
                // before looking at it.
                seen = request;
                response.body = request.method + " " + request.path;
                response.headers.emplace_back("X-Query", request.query);
                return FilterResult::respond;
            });
        // The keys have to match the names in plainProfile's chain. Both `pass` links return
        // `proceed`, so a request reaches "last", which ends the chain with `respond`.
        filters->filters = {{"first", pass}, {"second", pass}, {"last", echo}};
    }

    // Needs a name this server does not hold yet, because createProfile refuses a duplicate. It
    // returns the port really bound, or 0 when no endpoint came back, which avoids calling front()
    // on an empty list.
    std::uint16_t start(const ConnectionProfile& profile) {
        server.createProfile(profile);
        const auto started = server.startProfile(profile.name);
        // EXPECT is needed here: gtest's ASSERT macros return without a value and do not compile
        // in a function that returns one.
        EXPECT_EQ(started.endpoints.size(), 1u);
        return started.endpoints.empty() ? 0 : started.endpoints.front().port;
    }

    std::shared_ptr<MapFilterSource> filters = std::make_shared<MapFilterSource>();
    // Must stay below `filters`: members are initialised in declaration order, and this
    // initialiser reads that pointer.
    HttpServerImpl server{filters};
    std::shared_ptr<RequestFilter> pass;
    std::shared_ptr<RequestFilter> echo;
    HttpRequest seen;
};

TEST_F(Server, ProfileLifecycleAndEndpointRecord) {
    ConnectionProfile profile = plainProfile("plain");
    // In loopback mode this entry does not keep the endpoint from opening; it is there to show
    // that the started record carries the list back unchanged.
    profile.interfacesBlacklist = {"eth9"};
    const auto created = server.createProfile(profile);
    EXPECT_EQ(created.name, "plain");
    EXPECT_TRUE(created.endpoints.empty());
    EXPECT_TRUE(server.getProfile("plain").endpoints.empty()) << "created, not started";

    const auto started = server.startProfile("plain");
    ASSERT_EQ(started.endpoints.size(), 1u);
    const ProfileEndpoint& reported = started.endpoints.front();
    // The profile asked for port 0, so the record has to hold the port the system picked, not the
    // one configured.
    EXPECT_NE(reported.port, 0);
    EXPECT_EQ(reported.address, "127.0.0.1");
    EXPECT_EQ(reported.url, "http://127.0.0.1:" + std::to_string(reported.port) + "/");
    EXPECT_EQ(reported.scheme, Scheme::http);
    EXPECT_EQ(reported.state, kEndpointRunning);
    EXPECT_FALSE(reported.hidden);
    EXPECT_EQ(reported.name, "plain");
    EXPECT_TRUE(reported.certificate.empty());
    EXPECT_EQ(reported.filterChain.names(), profile.filterChain.names());
    EXPECT_EQ(started.interfacesBlacklist, profile.interfacesBlacklist);

    const auto listed = server.getProfiles();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed.front().endpoints.size(), 1u);
    EXPECT_EQ(listed.front().endpoints.front().port, reported.port);
    EXPECT_EQ(server.startProfile("plain").endpoints.front().port, reported.port)
        << "starting again keeps the listener";

    const auto before = Poco::Timestamp();
    const Reply reply = request(reported.port, "GET", "/a%20b/c?x=1&y=%41");
    const auto after = Poco::Timestamp();
    EXPECT_EQ(reply.status, 200);
    {
        const std::string date = reply.response.get("Date", "");
        int zone = 0;
        Poco::DateTime parsed;
        ASSERT_TRUE(
            Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, date, parsed, zone))
            << "Date: " << date;
        EXPECT_EQ(zone, 0) << date;
        // The Date header carries whole seconds. A reply made at 12:00:05.700 says 12:00:05, which
        // is 0.7 s earlier than a `before` taken at that same moment, so one second of slack is
        // allowed on either side.
        const auto second = Poco::Timestamp::resolution();
        EXPECT_GE(parsed.timestamp(), before - second) << date;
        EXPECT_LE(parsed.timestamp(), after + second) << date;
    }
    // The path reaches the links percent-decoded, %20 having become a space, while the query is
    // handed over raw: %41 stays as it is and does not become "A". `target` keeps the whole
    // undecoded text.
    EXPECT_EQ(reply.body, "GET /a b/c");
    EXPECT_EQ(reply.response.get("X-Query"), "x=1&y=%41");
    EXPECT_EQ(reply.response.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(seen.target, "/a%20b/c?x=1&y=%41");
    EXPECT_EQ(seen.profile, "plain");
    EXPECT_FALSE(seen.secure);
    EXPECT_EQ(seen.localAddress, "127.0.0.1");
    EXPECT_EQ(seen.localPort, reported.port);
    ASSERT_NE(findHeader(seen.headers, "host"), nullptr);
    EXPECT_EQ(*findHeader(seen.headers, "host"), "127.0.0.1:" + std::to_string(reported.port));

    server.destroyProfile("plain");
    EXPECT_TRUE(server.getProfiles().empty());
    EXPECT_THROW(server.getProfile("plain"), std::out_of_range);
    // Destroying the profile must close its listening socket too, not just forget the record. The
    // port is still readable here because `reported` refers into `started`, the test's own copy.
    EXPECT_FALSE(accepts(reported.port));
    EXPECT_NO_THROW(server.destroyProfile("plain")) << "an unknown name is accepted";
    EXPECT_NO_THROW(server.destroyProfile("never"));

    // The connector's activation: destroy, create, start under the same name.
    server.destroyProfile("plain");
    EXPECT_NE(start(profile), 0);
}

TEST_F(Server, PortAttemptsSkipATakenPort) {
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t takenPort = taken.address().port();
    // Leaves room for the 20 attempts below the highest port number, 65535, so the range is not
    // cut short.
    ASSERT_LT(takenPort, 65000);

    // Twenty attempts cover takenPort to takenPort + 19. With 40000 taken, the ports that can
    // result are 40001 to 40019, which is what the two bounds below say.
    const std::uint16_t port = start(plainProfile("attempts", takenPort, 20));
    EXPECT_GT(port, takenPort);
    EXPECT_LT(port, takenPort + 20);
    // The record keeps the configured first port beside the bound one, so a caller can tell that
    // the server had to move on.
    EXPECT_EQ(server.getProfile("attempts").endpoints.front().requestedPort, takenPort);
    EXPECT_EQ(request(port, "GET", "/").status, 200);
}

TEST_F(Server, BindFailureNamesAddressAndPortsAndKeepsTheProfileStopped) {
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t takenPort = taken.address().port();

    server.createProfile(plainProfile("single", takenPort, 1));
    // One attempt leaves nothing to fall back on, so the start fails. The message must name the
    // profile, the address and the port, and the profile stays known with no endpoints.
    const std::string single = connector::testing::errorOf([&] { server.startProfile("single"); });
    EXPECT_NE(single.find("single"), std::string::npos) << single;
    EXPECT_NE(single.find("127.0.0.1"), std::string::npos) << single;
    EXPECT_NE(single.find("port " + std::to_string(takenPort)), std::string::npos) << single;
    EXPECT_TRUE(server.getProfile("single").endpoints.empty());

    // A range that runs off the end of the port numbers is cut there.
    Poco::Net::ServerSocket top;
    try {
        // The two false arguments turn off address and port reuse, so this socket holds 65535 for
        // itself. If something else on the machine has it, the bind throws and the rest of the
        // test is skipped.
        top.bind(Poco::Net::SocketAddress("127.0.0.1", 65535), false, false);
        top.listen();
    } catch (const Poco::Exception&) {
        GTEST_SKIP() << "port 65535 is in use here";
    }
    // Ten attempts from 65535 would run to 65544, which does not fit a 16-bit port. Wrapped round,
    // 65536 would become 0, the value that lets the system choose, so the range has to stop after
    // this one port.
    server.createProfile(plainProfile("top", 65535, 10));
    const std::string range = connector::testing::errorOf([&] { server.startProfile("top"); });
    EXPECT_NE(range.find("port 65535 tried"), std::string::npos) << range;
}

// localhost may resolve to ::1 first, so a loopback profile's port is ours there too, and a port
// whose IPv6 twin another socket holds counts as taken.
TEST_F(Server, LoopbackListensOnTheIpv6LoopbackWithTheSamePort) {
    Poco::Net::ServerSocket twinHeld;
    try {
        twinHeld.bind6(Poco::Net::SocketAddress("::1", 0), false, false, true);
        twinHeld.listen();
    } catch (const Poco::Exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::uint16_t held = twinHeld.address().port();
    const std::uint16_t port = start(plainProfile("twin", held, 20));
    ASSERT_NE(port, held) << "[::1]:" << held << " belongs to another socket";
    // The record gives the IPv4 address alone, although the profile listens on ::1 with the same
    // port, as the connection below shows.
    EXPECT_EQ(server.getProfile("twin").endpoints.front().address, "127.0.0.1");

    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("::1", port));
    socket.setReceiveTimeout(Poco::Timespan(30, 0));  // a safety net: the server answers at once
    // "Connection: close" matters: the loop below reads until receiveBytes returns 0, which
    // happens when the server closes. On a kept-alive connection it would sit until the receive
    // timeout.
    const std::string head = "GET /over-six HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) +
                             "\r\nConnection: close\r\n\r\n";
    socket.sendBytes(head.data(), static_cast<int>(head.size()));
    std::string reply;
    char buffer[4096];
    for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("GET /over-six"), std::string::npos) << reply;
    EXPECT_EQ(seen.localAddress, "::1");
    EXPECT_EQ(seen.localPort, port);
}

TEST_F(Server, PortZeroLetsTheSystemChooseEachTime) {
    const std::uint16_t first = start(plainProfile("one"));
    const std::uint16_t second = start(plainProfile("two"));
    EXPECT_NE(first, 0);
    EXPECT_NE(second, 0);
    // Both profiles run at the same time on the same address, so equal ports would mean that one
    // of them is not really listening.
    EXPECT_NE(first, second);
    EXPECT_EQ(server.getProfiles().size(), 2u);
    EXPECT_EQ(request(first, "GET", "/").status, 200);
    EXPECT_EQ(request(second, "GET", "/").status, 200);
}

TEST_F(Server, WildcardListensOnEveryInterface) {
    ConnectionProfile profile = plainProfile("wildcard");
    profile.interfaceMode = InterfaceMode::wildcard;
    const std::uint16_t port = start(profile);
    const ProfileEndpoint reported = server.getProfile("wildcard").endpoints.front();
    EXPECT_EQ(reported.address, "0.0.0.0");
    EXPECT_EQ(reported.url, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(request(port, "GET", "/").status, 200);
    EXPECT_EQ(seen.localAddress, "127.0.0.1") << "the address the connection came to";
}

TEST_F(Server, WildcardWithABlacklistListensOnTheOtherInterfacesOnly) {
    ConnectionProfile profile = plainProfile("listed");
    profile.interfaceMode = InterfaceMode::wildcard;
    profile.interfacesBlacklist = {"no-such-interface"};
    std::string loopbackName;
    // Passing true lists ignored interfaces as well. Every name that is not loopback goes on the
    // blacklist: with lo and eth0 it ends as {"no-such-interface", "eth0"}, leaving lo. The
    // made-up name shows that an entry matching nothing does no harm.
    for (const auto& record : server.getInterfaces(true)) {
        if (record.loopback) {
            loopbackName = record.name;
        } else {
            profile.interfacesBlacklist.push_back(record.name);
        }
    }
    ASSERT_FALSE(loopbackName.empty());
    server.createProfile(profile);
    const auto started = server.startProfile("listed");
    ASSERT_EQ(started.endpoints.size(), 1u) << "only the loopback interface is left";
    const ProfileEndpoint& reported = started.endpoints.front();
    EXPECT_EQ(reported.address, "127.0.0.1");
    EXPECT_EQ(reported.interfaceName, loopbackName);
    EXPECT_EQ(request(reported.port, "GET", "/").status, 200);

    ConnectionProfile none = profile;
    none.name = "none";
    // With the loopback name added, no interface is left to listen on. Creating the profile still
    // succeeds; it is the start that fails, and the message must name both the profile and the
    // blacklist.
    none.interfacesBlacklist.push_back(loopbackName);
    server.createProfile(none);
    const std::string text = connector::testing::errorOf([&] { server.startProfile("none"); });
    EXPECT_NE(text.find("'none'"), std::string::npos) << text;
    EXPECT_NE(text.find("blacklist"), std::string::npos) << text;
    EXPECT_TRUE(server.getProfile("none").endpoints.empty());
}

TEST_F(Server, NoopOpensNothing) {
    ConnectionProfile profile = plainProfile("noop");
    profile.interfaceMode = InterfaceMode::noop;
    profile.scheme = Scheme::https;  // as the catalogue has it; no certificate is needed
    // An empty chain and HTTPS without a certificate are each refused for a loopback profile, as
    // RefusesProfilesItCannotRunAndKeepsWhatItHeld shows. Noop mode accepts both since it opens no
    // endpoint.
    profile.filterChain = Address();
    server.createProfile(profile);
    EXPECT_TRUE(server.startProfile("noop").endpoints.empty());
    EXPECT_TRUE(server.getProfile("noop").endpoints.empty());
    server.destroyProfile("noop");
    EXPECT_THROW(server.getProfile("noop"), std::out_of_range);
}

TEST_F(Server, RefusesProfilesItCannotRunAndKeepsWhatItHeld) {
    server.createProfile(plainProfile("held"));
    struct Row {
        const char* label;
        ConnectionProfile profile;
        const char* named;  // text the message must hold
    };
    // The cast puts a bare number into the enum, as a caller reading stored settings could, so
    // createProfile has to check the value itself; the type does not keep it in range.
    auto withMode = [](int mode) {
        auto p = plainProfile("mode");
        p.interfaceMode = static_cast<InterfaceMode>(mode);
        return p;
    };
    auto withScheme = [](int scheme) {
        auto p = plainProfile("scheme");
        p.scheme = static_cast<Scheme>(scheme);
        return p;
    };
    auto https = plainProfile("secure");
    https.scheme = Scheme::https;
    auto noChain = plainProfile("chainless");
    noChain.filterChain = Address();
    const std::vector<Row> rows = {
        {"no name", plainProfile(""), "name"},
        {"a name held already", plainProfile("held"), "held"},
        {"interface mode 1", withMode(1), "mode"},
        {"scheme 7", withScheme(7), "scheme"},
        {"HTTPS without certificate", https, "secure"},
        {"no filter chain", noChain, "chainless"},
    };
    // Each row must already fail in createProfile, before any start. The count of one afterwards
    // shows that no refused profile was stored along the way.
    for (const auto& row : rows) {
        const std::string text =
            connector::testing::errorOf([&] { server.createProfile(row.profile); });
        EXPECT_NE(text.find(row.named), std::string::npos) << row.label << ": " << text;
    }
    const auto profiles = server.getProfiles();
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles.front().name, "held");
    EXPECT_THROW(server.startProfile("unknown"), std::out_of_range);
}

TEST_F(Server, WritesResponsesAsTheChainGivesThem) {
    // The process's own file: runs of other builds may share the temporary folder.
    const std::string path =
        ::testing::TempDir() + "/http_server_body_" + std::to_string(::getpid()) + ".txt";
    {
        // The inner block closes the stream, so all 100000 bytes are written out before the server
        // opens the file.
        std::ofstream file(path, std::ios::binary);
        file << std::string(100000, 'x');
    }
    // Takes the place of `echo` before the profile starts, so `seen` is not filled in this test.
    // The path is captured by reference and outlives the requests, which all finish within this
    // function.
    filters->filters["last"] =
        std::make_shared<FunctionFilter>([&path](HttpRequest& request, HttpResponse& response) {
            if (request.path == "/file") {
                response.file = path;
                response.body = "ignored";
            } else if (request.path == "/opened") {
                // The name is replaced once the file is open: what goes out is the open file.
                const std::string opened = path + ".opened";
                // The temporary stream is closed at the end of this statement, so the text is in
                // the file before the descriptor is opened. Each /opened request writes it anew,
                // which lets the later HEAD start from the same twenty bytes.
                std::ofstream(opened, std::ios::binary) << "0123456789abcdefghij";
                response.openFile.descriptor =
                    http::adoptDescriptor(::open(opened.c_str(), O_RDONLY | O_CLOEXEC));
                // Skipping ten bytes of "0123456789abcdefghij" and taking five gives "abcde", the
                // body the test expects.
                response.openFile.offset = 10;
                response.openFile.length = 5;
                // Names a file that does not exist. Had the server preferred it to the open
                // descriptor, the answer would be 500, as for /missing.
                response.file = path + ".missing";
                response.body = "ignored";
                const std::string next = path + ".next";
                std::ofstream(next, std::ios::binary) << "replaced, and longer than before";
                std::rename(next.c_str(), opened.c_str());
            } else if (request.path == "/missing") {
                response.file = path + ".missing";
            } else if (request.path == "/echo") {
                response.body = request.body;
            } else if (request.path == "/framed") {
                response.body = "abc";
                // Both headers contradict the three-byte body. A client that believed the length
                // of 10 would wait for seven bytes that never come, so the reply has to show
                // length 3 and no chunking.
                response.headers = {{"Content-Length", "10"}, {"Transfer-Encoding", "chunked"}};
            } else if (request.path == "/split") {
                // Written out as given, the CR LF would end the Location line and begin a forged
                // Set-Cookie header. The server must answer 500 with neither header in it; the
                // same goes for the space in a header name below.
                response.headers = {{"Location", "/x\r\nSet-Cookie: evil=1"}};
            } else if (request.path == "/badname") {
                response.headers = {{"Bad Name", "v"}};
            } else {
                response.status = 302;
                response.headers = {
                    {"Location", "/elsewhere"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
            }
            return FilterResult::respond;
        });
    const std::uint16_t port = start(plainProfile("writes"));

    const Reply file = request(port, "GET", "/file");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, std::string(100000, 'x'));
    EXPECT_EQ(file.response.getContentLength64(), 100000);

    // HEAD runs the same handler and reports the length a GET would have, but sends no body.
    const Reply head = request(port, "HEAD", "/file");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.response.getContentLength64(), 100000);

    const Reply opened = request(port, "GET", "/opened");
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.body, "abcde");
    EXPECT_EQ(opened.response.getContentLength64(), 5);
    const Reply openedHead = request(port, "HEAD", "/opened");
    EXPECT_TRUE(openedHead.body.empty());
    EXPECT_EQ(openedHead.response.getContentLength64(), 5);

    EXPECT_EQ(request(port, "GET", "/missing").status, 500);
    EXPECT_EQ(request(port, "POST", "/echo", {}, "payload").body, "payload");
    // The server frames bodies itself, whatever the handler claims; the connection stays usable.
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    for (int i = 0; i < 2; ++i) {
        Poco::Net::HTTPRequest get("GET", "/framed", Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(get);
        Poco::Net::HTTPResponse framed;
        std::string body;
        Poco::StreamCopier::copyToString(session.receiveResponse(framed), body);
        EXPECT_EQ(body, "abc");
        EXPECT_EQ(framed.getContentLength64(), 3);
        EXPECT_FALSE(framed.getChunkedTransferEncoding());
    }
    for (const char* forged : {"/split", "/badname"}) {
        const Reply reply = request(port, "GET", forged);
        EXPECT_EQ(reply.status, 500) << forged;
        EXPECT_FALSE(reply.response.has("Set-Cookie")) << forged;
        EXPECT_FALSE(reply.response.has("Location")) << forged;
    }

    const Reply redirect = request(port, "GET", "/redirect");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.response.getReason(), "Found") << "the reason goes with the status";
    EXPECT_EQ(redirect.response.get("Location"), "/elsewhere");
    std::vector<Poco::Net::HTTPCookie> cookies;
    redirect.response.getCookies(cookies);
    EXPECT_EQ(cookies.size(), 2u) << "repeated headers are all sent";
    std::remove(path.c_str());
    // The ".next" file needs no removal, since each rename moved it onto this name.
    std::remove((path + ".opened").c_str());
}

TEST_F(Server, RefusesMalformedAndOversizedRequests) {
    // Starts from the current settings and changes one value, because setSettings takes the whole
    // set and the other limits should keep their values.
    ServerSettings settings = server.settings();
    settings.maxBodyBytes = 1000;
    server.setSettings(settings);
    const std::uint16_t port = start(plainProfile("limits"));

    // The limit is inclusive: with maxBodyBytes at 1000, a body of 1000 bytes passes and one of
    // 1001 gets 413.
    EXPECT_EQ(request(port, "POST", "/", {}, std::string(1000, 'b')).status, 200);
    EXPECT_EQ(request(port, "POST", "/", {}, std::string(1001, 'b')).status, 413);
    // "%zz" is not a hex escape, and the next line's %00 decodes to a NUL, which would end a path
    // early in C string calls. The two targets after them do not begin with "/", and that form is
    // refused as well.
    EXPECT_EQ(request(port, "GET", "/bad%zzescape").status, 400);
    EXPECT_EQ(request(port, "GET", "/nul%00byte").status, 400);
    EXPECT_EQ(request(port, "GET", "*").status, 400);
    EXPECT_EQ(request(port, "GET", "http://127.0.0.1/absolute").status, 400);
    // This value, the 150 headers and the 20000-character target each go past a limit the test
    // leaves at its default. These answer 400; 413 is for the body alone.
    EXPECT_EQ(request(port, "GET", "/", {{"X-Big", std::string(9000, 'h')}}).status, 400);
    HeaderList many;
    for (int i = 0; i < 150; ++i) {
        many.emplace_back("X-Header-" + std::to_string(i), "v");
    }
    EXPECT_EQ(request(port, "GET", "/", many).status, 400);
    EXPECT_EQ(request(port, "GET", "/" + std::string(20000, 'u')).status, 400);
    EXPECT_EQ(request(port, "GET", "/after").status, 200) << "the server is still there";
}

TEST_F(Server, RequestTimeoutIsASetting) {
    EXPECT_THROW(server.setRequestTimeoutMs(0), std::invalid_argument);
    server.setRequestTimeoutMs(1234);
    EXPECT_EQ(server.getRequestTimeoutMs(), 1234u);
    EXPECT_EQ(server.settings().requestTimeoutMs, 1234u);
    EXPECT_FALSE(server.getServerName().empty());
}

TEST_F(Server, HandlerPoolSettingsAreCheckedAndNamed) {
    struct Row {
        const char* label;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(ServerSettings&);
        const char* named;  // empty: accepted
    };
    const std::vector<Row> rows = {
        {"a negative minimum", [](ServerSettings& s) { s.minThreads = -1; }, "minThreads"},
        {"a negative queue", [](ServerSettings& s) { s.maxQueuedRequests = -1; },
         "maxQueuedRequests"},
        {"no queue", [](ServerSettings& s) { s.maxQueuedRequests = 0; }, ""},
        {"a minimum above the maximum, which is capped",
         [](ServerSettings& s) { s.minThreads = s.maxThreads + 1; }, ""},
    };
    const ServerSettings before = server.settings();
    for (const auto& row : rows) {
        ServerSettings settings = before;
        row.change(settings);
        // An empty `named` marks a row the server must accept. The old settings are put back at
        // once, so each row begins from `before`.
        if (*row.named == '\0') {
            EXPECT_NO_THROW(server.setSettings(settings)) << row.label;
            server.setSettings(before);
            continue;
        }
        try {
            server.setSettings(settings);
            // Reached only when setSettings did not throw, which is itself the failure.
            ADD_FAILURE() << row.label << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(row.named), std::string::npos)
                << row.label << ": " << e.what();
        }
        // A refused set must leave the earlier values in force, not take over part of the new
        // ones.
        EXPECT_EQ(server.settings().minThreads, before.minThreads) << row.label;
        EXPECT_EQ(server.settings().maxQueuedRequests, before.maxQueuedRequests) << row.label;
    }
}

TEST_F(Server, ListsInterfacesWithTheBlacklistApplied) {
    const auto all = server.getInterfaces(true);
    ASSERT_FALSE(all.empty());
    const auto loopback = std::find_if(all.begin(), all.end(), [](const InterfaceRecord& r) {
        return r.loopback && r.address == "127.0.0.1";
    });
    ASSERT_NE(loopback, all.end());
    EXPECT_FALSE(loopback->ignored);

    ConnectionProfile profile = plainProfile("blacklisting");
    profile.interfacesBlacklist = {loopback->name};
    // The profile is never started: its blacklist counts for the listing as soon as it is created.
    server.createProfile(profile);
    const auto marked = server.getInterfaces(true);
    EXPECT_EQ(marked.size(), all.size());
    for (const auto& record : marked) {
        // Matching goes by interface name, not address, so a second record of the same interface,
        // such as its IPv6 address, has to be marked too.
        EXPECT_EQ(record.ignored, record.name == loopback->name) << record.name;
    }
    const auto kept = server.getInterfaces(false);
    EXPECT_TRUE(std::none_of(kept.begin(), kept.end(),
                             [&](const InterfaceRecord& r) { return r.name == loopback->name; }));
}

// Where each link and handler ran: on the I/O thread that read the request, or elsewhere.
class ThreadLog {
  public:
    // Has to be called from inside the link or handler, because onIoThread() answers for the
    // calling thread. A name recorded twice keeps its last entry.
    void record(const std::string& name) {
        const foundation::core::sync::LockGuard lock(mutex_);
        onIo_[name] = ProfileListener::onIoThread();
    }
    // Returns the entries and leaves the map empty in one step under the lock, so no record can
    // fall between the copy and the clearing.
    std::map<std::string, bool> take() {
        const foundation::core::sync::LockGuard lock(mutex_);
        return std::exchange(onIo_, {});
    }

  private:
    foundation::core::sync::Mutex mutex_;
    std::map<std::string, bool> onIo_ FOUNDATION_GUARDED_BY(mutex_);
};

// Chooses a handler, declared never to block or not, recording where it chose and where the
// handler ran.
class ChoosingLink : public RequestFilter, public HandlerSelector {
  public:
    ChoosingLink(ThreadLog& log, bool handlerNonBlocking)
        : log_(log), handlerNonBlocking_(handlerNonBlocking) {}
    // Satisfies the interface but records nothing, so if the server ran this instead of choose(),
    // the expected "choose" entry would be missing.
    FilterResult filter(HttpRequest&, HttpResponse&) override { return FilterResult::respond; }
    // Passes on the handler alone; the flag saying whether it may block is available only through
    // choose().
    std::shared_ptr<RequestHandler> select(HttpRequest& request, HttpResponse& response) override {
        return choose(request, response).handler;
    }
    Choice choose(HttpRequest&, HttpResponse&) override {
        log_.record("choose");
        // The handler captures `this`, so the link has to live until the handler has run; the
        // filter map holds it for that long.
        return {std::make_shared<FunctionHandler>(
                    [this](const HttpRequest& request, HttpResponse& response) {
                        log_.record("handle");
                        response.body = "handled " + request.body;
                    }),
                handlerNonBlocking_};
    }

  private:
    ThreadLog& log_;
    bool handlerNonBlocking_;
};

// Links declared never to block run on the I/O thread until the first one that is not; from
// there on the chain runs on the pool. A link that was not declared never runs on an I/O thread.
TEST(LinkThreads, DeclaredLinksRunOnTheIoThreadUntilOneThatMayBlock) {
    struct Row {
        const char* label;
        std::set<std::string> declared;  // of "first", "second", "last", "handler"
        bool chooses;                    // "last" chooses a handler; else it answers itself
        bool body;                       // a POST whose body is read after the choice
        // Compared as a whole map, so a link that never ran, or an extra one that did, fails the
        // row just as a wrong thread does.
        std::map<std::string, bool> onIo;
    };
    const std::set<std::string> all = {"first", "second", "last", "handler"};
    // With "second" undeclared, the chain moves to the pool there, and the choice and handler stay
    // on it although declared. A body changes that: after a choice made on the pool, reading the
    // body returns to the I/O thread, so a declared handler runs there.
    const std::vector<Row> rows = {
        {"every link and the handler declared",
         all,
         true,
         false,
         {{"first", true}, {"second", true}, {"choose", true}, {"handle", true}}},
        {"a link in the middle not declared",
         {"first", "last", "handler"},
         true,
         false,
         {{"first", true}, {"second", false}, {"choose", false}, {"handle", false}}},
        {"the handler not declared",
         {"first", "second", "last"},
         true,
         false,
         {{"first", true}, {"second", true}, {"choose", true}, {"handle", false}}},
        {"the choosing link not declared",
         {"first", "second", "handler"},
         true,
         false,
         {{"first", true}, {"second", true}, {"choose", false}, {"handle", false}}},
        {"nothing declared",
         {},
         true,
         false,
         {{"first", false}, {"second", false}, {"choose", false}, {"handle", false}}},
        // The body is read on the I/O thread between the choice and the handler.
        {"a body, the first link not declared",
         {"second", "last", "handler"},
         true,
         true,
         {{"first", false}, {"second", false}, {"choose", false}, {"handle", true}}},
        {"a body, the handler not declared",
         {"first", "second", "last"},
         true,
         true,
         {{"first", true}, {"second", true}, {"choose", true}, {"handle", false}}},
        // Without a link that chooses, the chain needs the body first and runs as a whole.
        {"no link chooses",
         all,
         false,
         false,
         {{"first", false}, {"second", false}, {"last", false}}},
    };
    for (const auto& row : rows) {
        // Declared first so that it is destroyed last: the links hold references to it, and the
        // server and filter map go before it.
        ThreadLog log;
        auto filters = std::make_shared<MapFilterSource>();
        for (const char* name : {"first", "second"}) {
            filters->filters[name] = std::make_shared<FunctionFilter>(
                [&log, name = std::string(name)](HttpRequest&, HttpResponse&) {
                    log.record(name);
                    return FilterResult::proceed;
                });
        }
        if (row.chooses) {
            // "handler" is not a link name, so its entry in `declared` reaches the server through
            // this flag and not through `nonBlocking`.
            filters->filters["last"] =
                std::make_shared<ChoosingLink>(log, row.declared.count("handler") != 0);
        } else {
            filters->filters["last"] =
                std::make_shared<FunctionFilter>([&log](HttpRequest&, HttpResponse& response) {
                    log.record("last");
                    response.body = "handled ";
                    return FilterResult::respond;
                });
        }
        filters->nonBlocking = row.declared;
        // A new server for each row allows the same profile name again and keeps one row's
        // declarations out of the next.
        HttpServerImpl server{filters};
        server.createProfile(plainProfile("plain"));
        const auto started = server.startProfile("plain");
        ASSERT_EQ(started.endpoints.size(), 1u) << row.label;
        const std::string body = row.body ? "the body" : "";
        const Reply reply =
            request(started.endpoints.front().port, row.body ? "POST" : "GET", "/x", {}, body);
        EXPECT_EQ(reply.status, 200) << row.label;
        // A chosen handler appends the request body, so "handled the body" proves that the body
        // was read before the handler ran. Without a body both branches answer "handled ".
        EXPECT_EQ(reply.body, row.chooses ? "handled " + body : "handled ") << row.label;
        EXPECT_EQ(log.take(), row.onIo) << row.label;
    }
}

}  // namespace
}  // namespace connector::http::server::test
