// The example host end to end: started on free ports, reached with a real HTTP(S) client and
// with headless Chromium that trusts the generated certificate through its own NSS database.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevToolsPipe.hpp"
#include "HostProcess.hpp"
#include "connector/testing/EnvGuard.hpp"
#include "connector/testing/TempDir.hpp"
#include "connector/testing/WebSocketClient.hpp"

namespace connector::host_test {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using connector::testing::TempDir;

// A port that was free a moment ago: the system picks it, the socket is closed again.
std::uint16_t freePort() {
    // Port 0 makes the system choose. Nothing holds the number once the socket is destroyed, so a
    // test that needs the port really in use reads it from the link the host prints.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

// A file that cannot be opened reads as an empty string, so failure messages can append a log
// without checking first that it exists.
std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one request got back, copied out of the session so that it outlives the connection.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // The name must be given in lower case, as fetch stores it. A header that is absent reads as
    // "", which makes a comparison fail with a message instead of throwing.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

// One request on a connection of its own, so that nothing carries over between requests.
class Client {
  public:
    // For HTTPS the context trusts the given certificate alone: the last argument leaves out the
    // system's authorities, and strict verification makes a handshake with any other certificate
    // fail. The two empty strings are the client's own key and certificate, which it does not
    // present. For plain HTTP the path is unused and may be empty.
    Client(bool https, std::uint16_t port, const fs::path& trustedCertificate)
        : https_(https), port_(port) {
        if (https) {
            Poco::Net::initializeSSL();
            context_ = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                              trustedCertificate.string(),
                                              Poco::Net::Context::VERIFY_STRICT, 9, false);
        }
    }
    // Poco counts its SSL initialisations, so each HTTPS client gives back the one its constructor
    // took.
    ~Client() {
        if (https_) {
            Poco::Net::uninitializeSSL();
        }
    }

    // Sends one request and reads the whole answer. Redirects are not followed, so the tests see
    // the 303 itself with its Location and Set-Cookie headers.
    Reply fetch(const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                const std::string& method = "GET") {
        std::unique_ptr<Poco::Net::HTTPClientSession> session;
        if (https_) {
            session = std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", port_, context_);
        } else {
            session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port_);
        }
        Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
        // Set before the caller's headers, because request.set replaces a header of the same name:
        // a "Host" entry in `headers` thus takes the place of this one, which the tests for
        // foreign host names rely on.
        request.setHost("127.0.0.1", port_);
        for (const auto& [name, value] : headers) {
            request.set(name, value);
        }
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        // The body is a stream that belongs to the session, so it has to be copied into the reply
        // before the session is destroyed on return.
        auto& body = session->receiveResponse(response);
        Reply reply;
        reply.status = response.getStatus();
        // Header names are case-insensitive in HTTP, so they are folded here once. If a name comes
        // twice, the later value replaces the earlier.
        for (const auto& [name, value] : response) {
            reply.headers[Poco::toLower(name)] = value;
        }
        Poco::StreamCopier::copyToString(body, reply.body);
        return reply;
    }

  private:
    bool https_;
    std::uint16_t port_;
    Poco::Net::Context::Ptr context_;
};

// The target (path and query) of a link, and its port.
std::pair<std::string, std::uint16_t> splitLink(const std::string& link) {
    const auto authority = link.find("//") + 2;
    const auto slash = link.find('/', authority);
    const auto colon = link.rfind(':', slash);
    return {link.substr(slash),
            static_cast<std::uint16_t>(std::stoi(link.substr(colon + 1, slash - colon - 1)))};
}

// The session cookie ("name=value") that redeeming `link` sets.
std::string openSession(Client& client, const std::string& link) {
    // This spends the link, since its nonce works once: a test that needs the link's own redirect
    // must not have called this before.
    const auto redirect = client.fetch(splitLink(link).first);
    EXPECT_EQ(redirect.status, 303) << link;
    const auto setCookie = redirect.header("set-cookie");
    // Cuts the attributes off: "name=value; Path=/app; HttpOnly" becomes "name=value", the form a
    // Cookie header takes. Without a Set-Cookie header the result is empty.
    return setCookie.substr(0, setCookie.find(';'));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" stands
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Gives each test a directory of its own for certificates, records and browser data. Hosts started
// one after another in a test share the certificate folder. They also share the records file,
// which HostProcess truncates at each start, so a test with several runs has to read it before it
// starts the next host.
class ExampleHost : public ::testing::Test {
  protected:
    TempDir dir{"host-e2e"};
    fs::path certificates() const { return dir.path() / "certificates"; }
    fs::path records() const { return dir.path() / "records.log"; }

    std::unique_ptr<HostProcess> start(std::vector<std::string> args,
                                       const std::vector<std::string>& environment = {}) {
        // Put in front, so that a test's own arguments come later. The row that passes a second
        // --certificates counts on the later one being used.
        args.insert(args.begin(), {"--certificates", certificates().string()});
        return std::make_unique<HostProcess>(CONNECTOR_HOST_PATH, args, records(), environment);
    }

    void expectCleanStop(HostProcess& host) {
        // stop() sends SIGTERM and reads the output to its end, so the transcript is complete for
        // the next check. A host that merely died of the signal would give 128 + 15 = 143, not 0,
        // so this also proves that it handled the signal.
        EXPECT_EQ(host.stop(), 0) << host.transcript << readFile(records());
        EXPECT_THAT(host.transcript, HasSubstr("Connector stopped cleanly"));
    }
};

TEST_F(ExampleHost, HttpsLinkOpensThePageOnceAndTheEndpointRefusesStrangers) {
    const std::uint16_t port = freePort();
    auto host = start({"--port", std::to_string(port), "--context-root", "/app"});
    const std::string link = host->nextLink();
    // The port comes from the link and not from `port`, because the host moves on to another one
    // when the port it was given is in use.
    const auto [target, linkPort] = splitLink(link);
    ASSERT_THAT(link, StartsWith("https://127.0.0.1:")) << host->transcript;
    // Built only after the link was printed: the context loads cert.pem when it is made, and the
    // host generates that file.
    Client client(true, linkPort, certificates() / "cert.pem");

    // The link redirects to itself without the nonce and sets the session cookie.
    const auto redirect = client.fetch(target);
    ASSERT_EQ(redirect.status, 303) << redirect.body;
    EXPECT_EQ(redirect.header("location"), "/app/demo/");
    const auto setCookie = redirect.header("set-cookie");
    // Path follows --context-root, so the browser sends the cookie for this application's paths
    // only.
    for (const char* attribute : {"; Path=/app", "; HttpOnly", "; SameSite=Strict", "; Secure"}) {
        EXPECT_THAT(setCookie, HasSubstr(attribute));
    }
    // Only the name and value go back to the server, in the list form that fetch takes. The
    // requests below build on this one session.
    const std::vector<std::pair<std::string, std::string>> cookie{
        {"Cookie", setCookie.substr(0, setCookie.find(';'))}};

    // The page and its assets ride on the cookie.
    const auto bare = client.fetch("/app/demo", cookie);
    EXPECT_EQ(bare.status, 301);
    EXPECT_EQ(bare.header("location"), "/app/demo/");
    const auto page = client.fetch("/app/demo/", cookie);
    ASSERT_EQ(page.status, 200);
    // Both headers forbid framing: the policy for browsers that know frame-ancestors, the older
    // header for those that do not.
    EXPECT_EQ(page.header("content-security-policy"), "frame-ancestors 'none'");
    EXPECT_EQ(page.header("x-frame-options"), "DENY");
    // Another port's cookie of our name, sent first as browsers send a narrower Path first.
    EXPECT_EQ(client
                  .fetch("/app/demo/", {{"Cookie", "connector_session_" + std::to_string(linkPort) +
                                                       "=x; " + cookie.front().second}})
                  .status,
              200);
    EXPECT_THAT(page.body, HasSubstr("app.js"));
    EXPECT_THAT(page.header("content-type"), StartsWith("text/html"));
    const auto style = client.fetch("/app/demo/style.css", cookie);
    EXPECT_EQ(style.status, 200);
    EXPECT_THAT(style.header("content-type"), StartsWith("text/css"));
    const auto script = client.fetch("/app/demo/app.js", cookie);
    EXPECT_EQ(script.status, 200);
    EXPECT_THAT(script.header("content-type"), StartsWith("text/javascript"));
    // A request that repeats the ETag just received must get 304, which tells the browser to use
    // its own copy.
    auto revalidate = cookie;
    revalidate.emplace_back("If-None-Match", script.header("etag"));
    EXPECT_EQ(client.fetch("/app/demo/app.js", revalidate).status, 304);
    EXPECT_EQ(client.fetch("/app/demo/app.js", cookie, "HEAD").status, 200);

    struct Case {
        const char* label;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Copies the valid session before adding the header, so that a refusal can only come from that
    // header and not from a missing cookie. A "Host" entry replaces the one fetch sets.
    auto with = [&](std::string name, std::string value) {
        auto headers = cookie;
        headers.emplace_back(std::move(name), std::move(value));
        return headers;
    };
    // Adds to the valid session the three headers with which a browser says where a request comes
    // from. A page's script cannot set them itself, so the server can tell another site's link,
    // image or frame from a visit of the user's own.
    auto withFetch = [&](const char* site, const char* mode, const char* dest) {
        auto headers = cookie;
        headers.insert(
            headers.end(),
            {{"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", mode}, {"Sec-Fetch-Dest", dest}});
        return headers;
    };
    // Each row must be refused although the page was served above with the same client. In the
    // first two rows the link has already been redeemed at the top of the test, and the second
    // shows that a valid session does not bring the nonce back.
    const Case refused[] = {
        {"the same link again", target, {}},
        {"the same link again, with the session", target, cookie},
        {"no session", "/app/demo/", {}},
        {"a made-up session", "/app/demo/", {{"Cookie", "connector_session_1=x"}}},
        {"another host name (DNS rebinding)", "/app/demo/",
         with("Host", "attacker.example:" + std::to_string(linkPort))},
        {"another port in Host", "/app/demo/", with("Host", "127.0.0.1:1")},
        {"a cross-origin request", "/app/demo/app.js", with("Origin", "https://attacker.example")},
        {"another site's link, with the session", "/app/demo/",
         withFetch("cross-site", "navigate", "document")},
        {"another site's image, with the session", "/app/demo/app.js",
         withFetch("cross-site", "no-cors", "image")},
        {"another port's frame, with the session", "/app/demo/",
         withFetch("same-site", "navigate", "iframe")},
        {"a tossed cookie alone",
         "/app/demo/",
         {{"Cookie", "connector_session_" + std::to_string(linkPort) + "=x"}}},
    };
    for (const auto& c : refused) {
        const auto reply = client.fetch(c.target, c.headers);
        EXPECT_EQ(reply.status, 403) << c.label;
        // A refusal must not carry the page along in its body.
        EXPECT_THAT(reply.body, Not(HasSubstr("<html"))) << c.label;
    }
    // The paths climb out with plain dots, with encoded dots, with encoded slashes, with a doubled
    // slash and from the context root. The double encoding is there for a server that decodes
    // twice: "%252e" becomes "%2e" the first time and "." the second.
    for (const char* traversal :
         {"/app/demo/../../etc/passwd", "/app/demo/%2e%2e/%2e%2e/etc/passwd",
          "/app/demo/..%2f..%2fetc%2fpasswd", "/app/demo/%252e%252e/etc/passwd",
          "/app/demo//etc/passwd", "/app/../etc/passwd"}) {
        const auto reply = client.fetch(traversal, cookie);
        // Which refusal is given depends on where the path is caught, so any of the three will do.
        // What counts is that no line of the password file, recognisable by "root:", comes back.
        EXPECT_THAT(reply.status, AnyOf(400, 403, 404)) << traversal;
        EXPECT_THAT(reply.body, Not(HasSubstr("root:"))) << traversal;
    }
    expectCleanStop(*host);
}

TEST_F(ExampleHost, PlainHttpProfileServesThePageWithoutACertificate) {
    auto host = start({"--profile", "loopbackHttp", "--port", std::to_string(freePort())});
    const std::string link = host->nextLink();
    ASSERT_THAT(link, StartsWith("http://127.0.0.1:"));
    const auto [target, port] = splitLink(link);
    // The certificate path is empty because a client without HTTPS never reads it.
    Client client(false, port, {});
    const auto redirect = client.fetch(target);
    ASSERT_EQ(redirect.status, 303);
    const auto setCookie = redirect.header("set-cookie");
    // The closing semicolon matters: without it a longer path such as "/app" would match as well.
    EXPECT_THAT(setCookie, HasSubstr("; Path=/;"));
    // A browser may refuse or hold back a Secure cookie over plain HTTP, and the session would
    // then be lost.
    EXPECT_THAT(setCookie, Not(HasSubstr("Secure")));
    const auto page = client.fetch(redirect.header("location"),
                                   {{"Cookie", setCookie.substr(0, setCookie.find(';'))}});
    EXPECT_EQ(page.status, 200);
    // A new link on request is another nonce that works once.
    const auto [again, ignored] = splitLink(host->newLink());
    // newLink sends an empty line to the host and waits for the next line with a nonce. The target
    // has to differ from the first one, or the 303 below would only show that a spent link still
    // works.
    EXPECT_NE(again, target);
    EXPECT_EQ(client.fetch(again).status, 303);
    EXPECT_EQ(client.fetch(again).status, 403);
    expectCleanStop(*host);
}

// With --access-log each request is a record on standard error that names no nonce or cookie,
// and a "status" line prints the server's counts of what was asked.
TEST_F(ExampleHost, TheAccessLogAndTheStatusLineTellWhatThePagesAsked) {
    auto host =
        start({"--profile", "loopbackHttp", "--port", std::to_string(freePort()), "--access-log"});
    const std::string link = host->nextLink();
    const auto [target, port] = splitLink(link);
    Client client(false, port, {});
    // The first of the three requests counted below. It is answered with 303.
    const std::string cookie = openSession(client, link);
    ASSERT_FALSE(cookie.empty()) << host->transcript;
    EXPECT_EQ(client.fetch("/demo/", {{"Cookie", cookie}}).status, 200);
    EXPECT_EQ(client.fetch(target).status, 403);  // the link again
    host->send("status");
    // Read before any further request: so far there was one 303, one 200 and one 403, hence "2xx=1
    // 3xx=1 4xx=1". The 403 is also the single refusal counted for the nonce.
    const std::string status = host->lineWith("Status: ");
    EXPECT_THAT(status, HasSubstr("profile loopbackHttp: "));
    EXPECT_THAT(status, HasSubstr("2xx=1 3xx=1 4xx=1"));
    EXPECT_THAT(status, HasSubstr("refused connector/v1/httpNonce=1"));
    // No WebSocket was opened, so the count of messaging pages is zero.
    EXPECT_THAT(status, HasSubstr("; messaging: 0 pages"));
    expectCleanStop(*host);

    // Read after the host has exited, so that no record is still to come.
    const std::string records = readFile(this->records());
    // All three requests went to /demo/, two of them with a nonce in the query. The space after
    // the path makes the check strict: a record that showed "/demo/?nonce=" would not match, and
    // the count would drop to 1.
    EXPECT_EQ(occurrences(records, "connector::http::access: loopbackHttp GET /demo/ "), 3u)
        << records;
    EXPECT_THAT(records, HasSubstr(" 403 "));
    // The 6 is the length of "nonce=", so this is the bare value.
    const std::string nonce = target.substr(target.find("nonce=") + 6);
    // A very short value could turn up in the records by chance, so the length is checked before
    // its absence is.
    ASSERT_GE(nonce.size(), 16u) << target;
    EXPECT_THAT(records, Not(HasSubstr(nonce)));
    // Only the part after "=" is looked for, because the cookie's name alone gives nothing away.
    EXPECT_THAT(records, Not(HasSubstr(cookie.substr(cookie.find('=') + 1))));
    // The nonce is not looked for here: the transcript holds the printed link, where it belongs.
    EXPECT_THAT(status + host->transcript, Not(HasSubstr(cookie.substr(cookie.find('=') + 1))));
}

TEST_F(ExampleHost, APortInUseIsReportedAndTheNextOneTaken) {
    // Stays bound until the end of the test, so the host cannot get this port however often it
    // tries.
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    const auto port = taken.address().port();
    auto host = start({"--profile", "loopbackHttp", "--port", std::to_string(port), "--once"});
    EXPECT_THAT(host->lineWith("was taken"),
                HasSubstr("Port " + std::to_string(port) + " was taken, so it listens on"));
    // With --once the host ends by itself, so the test waits for it and sends no signal.
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(ExampleHost, TheTrustHintIsGivenOnlyForAPairTheServerChecked) {
    struct Row {
        const char* label;
        const char* allowForeign;  // QX_CONNECTOR_ALLOW_FOREIGN_CERTIFICATES, nullptr for unset
        bool hint;
    };
    const Row rows[] = {
        {"foreign certificates refused", nullptr, true},
        {"foreign certificates allowed", "true", false},
    };
    // Starts from an unset variable, so that a value in the developer's own environment cannot
    // decide the first row.
    const connector::testing::EnvGuard variable("QX_CONNECTOR_ALLOW_FOREIGN_CERTIFICATES",
                                                std::nullopt);
    for (const auto& row : rows) {
        // Has to happen before start, because HostProcess copies this process's environment into
        // the child when it starts it.
        variable.set(row.allowForeign ? std::optional<std::string>(row.allowForeign)
                                      : std::nullopt);
        auto host = start({"--profile", "randomLoopbackHttps", "--once"});
        EXPECT_EQ(host->wait(), 0) << row.label << "\n" << host->transcript;
        // Compares presence with the expected flag, so one check covers both a hint that is
        // missing and one that should not be there.
        EXPECT_EQ(host->transcript.find("certutil") != std::string::npos, row.hint)
            << row.label << "\n"
            << host->transcript;
        // The certificate's path is printed in both rows. Only the advice to trust it depends on
        // the setting.
        EXPECT_THAT(host->transcript, HasSubstr((certificates() / "cert.pem").string()))
            << row.label;
    }
}

TEST_F(ExampleHost, BadOptionsAndContentDirectoriesAreNamed) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string missing = (dir.path() / "missing").string();
    const auto empty = dir.path() / "empty";
    fs::create_directories(empty);
    // The folder is empty of bundles but not of files: it holds one with a library's name that is
    // plain text, so the host has to look inside and not only at the name.
    std::ofstream(empty / "libplain.so") << "not a bundle";
    // Status 2 stands for arguments refused as such, 1 for a host that failed with arguments it
    // had accepted. The rows with status 1 pass --once, so that a host which wrongly started would
    // still end and wait() would not block.
    const Case cases[] = {
        {"unknown option", {"--colour"}, 2, "unknown option '--colour'"},
        {"bad port", {"--port", "70000"}, 2, "--port needs a number from 1 to 65535, not '70000'"},
        {"unknown profile", {"--profile", "loopbackFtp"}, 2, "unknown profile 'loopbackFtp'"},
        {"missing value", {"--content"}, 2, "--content needs a value"},
        {"missing content",
         {"--content", missing, "--once"},
         1,
         "the content directory '" + missing + "' does not exist"},
        {"missing plug-in folder",
         {"--plugins", missing},
         2,
         "--plugins: the plug-in folder '" + missing + "' does not exist"},
        {"plug-in folder without a bundle",
         {"--plugins", empty.string(), "--once"},
         1,
         "the plug-in folder '" + empty.string() + "' holds no bundle"},
    };
    for (const auto& c : cases) {
        auto host = start(c.args);
        EXPECT_EQ(host->wait(), c.status) << c.label;
        EXPECT_THAT(readFile(records()), HasSubstr(c.message)) << c.label;
    }
    // Help was asked for, so it goes to standard output with status 0, while the complaints above
    // go to standard error.
    auto help = start({"--help"});
    EXPECT_EQ(help->wait(), 0);
    EXPECT_THAT(help->transcript, HasSubstr("--profile NAME"));
    EXPECT_THAT(help->transcript, HasSubstr("--plugins DIR"));
    EXPECT_THAT(help->transcript, HasSubstr("CONNECTOR_HOST_PLUGINS"));
}

std::string findOnPath(const std::string& name) {
    if (const char* configured = std::getenv("CONNECTOR_CHROMIUM"); configured && *configured) {
        return configured;
    }
    const char* path = std::getenv("PATH");
    // An unset PATH is treated as an empty one. The directories are tried in order, so the first
    // executable of that name wins, as in a shell.
    std::stringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');) {
        const auto candidate = fs::path(d) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

// Runs a tool to its end. The first element must be a full path, since spawnProgram does not
// search PATH. Each run truncates `records`, so the file holds only the last tool's errors and
// must be read before the next run.
int runTool(const std::vector<std::string>& command, const fs::path& records) {
    HostProcess tool(command.front(), {command.begin() + 1, command.end()}, records);
    return tool.wait();
}

// Headless Chromium's command for `link`, with a throwaway home whose NSS database trusts the
// host's certificate, and nothing else. Empty when Chromium or certutil is missing.
std::vector<std::string> chromiumFor(const fs::path& dir, const fs::path& certificate,
                                     const std::string& link) {
    const std::string chromium = findOnPath("chromium");
    const std::string certutil = findOnPath("certutil");
    if (chromium.empty() || certutil.empty()) {
        // Callers take the empty command as the sign to skip their test.
        return {};
    }
    const auto home = dir / "home";
    const auto nssdb = home / ".pki" / "nssdb";
    // certutil creates the database files but not the directory they go in, so that has to exist
    // first.
    fs::create_directories(nssdb);
    // The "sql:" prefix picks the SQLite form of the database, the one Chromium opens in the home
    // directory.
    const std::string db = "sql:" + nssdb.string();
    const auto toolLog = dir / "tools.log";
    EXPECT_EQ(runTool({certutil, "-N", "--empty-password", "-d", db}, toolLog), 0)
        << readFile(toolLog);
    // The trust "P,," makes this one certificate a trusted server and nothing more: it cannot
    // vouch for others as an authority would. The database must have been created by the command
    // above.
    EXPECT_EQ(runTool({certutil, "-A", "-d", db, "-t", "P,,", "-n", "connector-e2e", "-i",
                       certificate.string()},
                      toolLog),
              0)
        << readFile(toolLog);
    // Meant to be run by /usr/bin/env, which takes the leading HOME= as an assignment and then
    // replaces itself with Chromium. The process that HostProcess signals is therefore the browser
    // itself. The separate profile keeps settings and cookies of other runs out.
    std::vector<std::string> args{"HOME=" + home.string(),
                                  chromium,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + (dir / "profile").string()};
    if (::geteuid() == 0) {
        args.emplace_back("--no-sandbox");  // Chromium refuses to start as root with its sandbox
    }
    // The link stays last, so that callers can insert further options at args.end() - 1.
    args.push_back(link);
    return args;
}

// The browser tests skip with this text and do not fail, so the other tests remain useful on a
// machine without these tools.
constexpr char kNoChromium[] =
    "chromium and certutil (libnss3-tools) are needed; scripts/install-deps.sh installs them";

TEST_F(ExampleHost, HeadlessChromiumTrustingTheCertificateRunsThePageScript) {
    auto host = start({"--port", std::to_string(freePort())});
    const std::string link = host->nextLink();
    auto args = chromiumFor(dir.path(), certificates() / "cert.pem", link);
    if (args.empty()) {
        GTEST_SKIP() << kNoChromium;
    }
    // Goes in just before the link. The check for an empty command has to come first, because
    // end() - 1 does not exist for an empty vector.
    args.insert(args.end() - 1, "--dump-dom");
    HostProcess browser("/usr/bin/env", args, dir.path() / "chromium.log");
    EXPECT_EQ(browser.wait(), 0) << readFile(dir.path() / "chromium.log");
    // With --dump-dom the browser prints the document as it stands after loading and exits. The
    // sentence is the page's own report, so finding it shows that the browser accepted the
    // certificate and ran the script.
    EXPECT_THAT(browser.transcript, HasSubstr("Script ran; stylesheet applied; script compressed"))
        << browser.transcript << readFile(dir.path() / "chromium.log");
    expectCleanStop(*host);
}

// The page's live channel over wss: it receives the application's clock, gets its echo request
// answered, and then publishes to the application, which prints what it heard. Chromium keeps
// the page open until the host has printed it.
TEST_F(ExampleHost, HeadlessChromiumTalksWithTheApplicationBothWays) {
    auto host = start({"--port", std::to_string(freePort())});
    const std::string link = host->nextLink();
    const auto args = chromiumFor(dir.path(), certificates() / "cert.pem", link);
    if (args.empty()) {
        GTEST_SKIP() << kNoChromium;
    }
    // Without --dump-dom the browser stays open, which the live channel needs.
    HostProcess browser("/usr/bin/env", args, dir.path() / "chromium.log");
    // Blocks until the page has published. lineWith throws only when the host's output ends, so
    // the wait has no time limit of its own.
    EXPECT_THAT(host->lineWith("Page says:"), HasSubstr("\"clock and echo work\""))
        << host->transcript << readFile(dir.path() / "chromium.log");
    // The browser's status is ignored, since it is the signal that ends it.
    browser.stop();
    expectCleanStop(*host);
}

// A page left open while the host restarts its connector: the test asks for the restart on the
// host's input once the page talks both ways, and the page, back on the same port with the
// session it had, tells the application once the clock ticks again. Then a new link opens the
// page: its content was published again.
TEST_F(ExampleHost, HeadlessChromiumReconnectsAfterTheConnectorRestarts) {
    auto host = start({"--port", std::to_string(freePort())});
    const std::string link = host->nextLink();
    const auto args = chromiumFor(dir.path(), certificates() / "cert.pem", link);
    if (args.empty()) {
        GTEST_SKIP() << kNoChromium;
    }
    // Kept from before the restart, to compare with the address the host reports afterwards.
    const auto port = splitLink(link).second;
    HostProcess browser("/usr/bin/env", args, dir.path() / "chromium.log");
    // An ASSERT, because a restart before the page is connected would not test reconnecting at
    // all.
    ASSERT_THAT(host->lineWith("Page says:"), HasSubstr("\"clock and echo work\""))
        << host->transcript << readFile(dir.path() / "chromium.log");

    host->send("restart");
    // The page only knows the old address, so the restarted connector has to listen on the same
    // port.
    EXPECT_THAT(host->lineWith("Connector restarted:"),
                HasSubstr("127.0.0.1:" + std::to_string(port)))
        << host->transcript << readFile(records());
    // lineWith consumed the earlier "Page says:" line, so this is a new one. It has to be the
    // page's next message: another one in between would be returned here and fail the check.
    EXPECT_THAT(host->lineWith("Page says:"), HasSubstr("\"reconnected\""))
        << host->transcript << readFile(dir.path() / "chromium.log");

    Client client(true, port, certificates() / "cert.pem");
    // The old link was spent by the browser, so the restarted connector is asked for a fresh one.
    const auto redirect = client.fetch(splitLink(host->newLink()).first);
    ASSERT_EQ(redirect.status, 303) << redirect.body;
    const auto setCookie = redirect.header("set-cookie");
    // A 200 here means that the page's files are being served again, not only that the nonce was
    // accepted.
    EXPECT_EQ(client
                  .fetch(redirect.header("location"),
                         {{"Cookie", setCookie.substr(0, setCookie.find(';'))}})
                  .status,
              200);
    browser.stop();
    expectCleanStop(*host);
}

// Another program's page on another port of this host: it answers every request with `page`.
class OtherPortPage {
  public:
    // Port 0 lets the system choose, and url() reports the port that was given. The server owns
    // the factory and the parameters passed to it and answers on threads of its own, so the
    // constructor returns while it serves.
    explicit OtherPortPage(std::string page)
        : server_(new Factory(std::move(page)),
                  Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
                  new Poco::Net::HTTPServerParams) {
        server_.start();
    }
    // True also drops connections still open, so a browser that keeps one alive cannot delay the
    // end of the test.
    ~OtherPortPage() { server_.stopAll(true); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }

  private:
    // Refers to the factory's text and does not copy it. That holds because the server keeps the
    // factory for as long as it has handlers running.
    class Handler : public Poco::Net::HTTPRequestHandler {
      public:
        explicit Handler(const std::string& page) : page_(page) {}
        void handleRequest(Poco::Net::HTTPServerRequest&,
                           Poco::Net::HTTPServerResponse& response) override {
            response.setContentType("text/html");
            response.sendBuffer(page_.data(), page_.size());
        }

      private:
        const std::string& page_;
    };
    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
      public:
        explicit Factory(std::string page) : page_(std::move(page)) {}
        // Poco calls this for each request and deletes the handler when the request is done.
        Poco::Net::HTTPRequestHandler* createRequestHandler(
            const Poco::Net::HTTPServerRequest&) override {
            return new Handler(page_);
        }

      private:
        std::string page_;
    };
    Poco::Net::HTTPServer server_;
};

TEST_F(ExampleHost, HeadlessChromiumRefusesToShowThePageInsideAnotherPortsFrame) {
    // certutil is not asked for, since this test uses plain HTTP and needs no trusted certificate.
    const std::string chromium = findOnPath("chromium");
    if (chromium.empty()) {
        GTEST_SKIP() << "chromium is needed; scripts/install-deps.sh installs it";
    }
    // Plain HTTP: no certificate stands between the two ports, only the page's own policy.
    auto host = start({"--profile", "loopbackHttp", "--port", std::to_string(freePort())});
    const std::string link = host->nextLink();
    // The outer page changes its text to "frame done" when the frame's load event fires, which
    // also happens for a frame the browser refused to fill. The text therefore shows that the
    // attempt was over before the document was dumped, not that the frame was shown.
    OtherPortPage other("<!doctype html><p id=state>waiting</p><iframe id=demo src=\"" + link +
                        "\"></iframe><script>document.getElementById('demo').onload = () => "
                        "document.getElementById('state').textContent = 'frame done';</script>");

    // The browser's console messages have to reach the test, so logging goes to standard error,
    // which HostProcess writes to chromium.log. The reason for the refusal is looked for there.
    std::vector<std::string> args{"HOME=" + (dir.path() / "home").string(),
                                  chromium,
                                  "--headless",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--enable-logging=stderr",
                                  "--v=0",
                                  "--user-data-dir=" + (dir.path() / "profile").string()};
    if (::geteuid() == 0) {
        args.emplace_back("--no-sandbox");  // Chromium refuses to start as root with its sandbox
    }
    // The browser opens the other port's page, and only the frame in it asks for the host's link.
    args.insert(args.end(), {"--dump-dom", other.url()});
    const auto log = dir.path() / "chromium.log";
    HostProcess browser("/usr/bin/env", args, log);
    EXPECT_EQ(browser.wait(), 0) << readFile(log);
    EXPECT_THAT(browser.transcript, HasSubstr("frame done")) << browser.transcript;
    // The browser tells the framing page's console why the frame stays empty.
    EXPECT_THAT(readFile(log), HasSubstr("frame-ancestors 'none'")) << readFile(log);
    expectCleanStop(*host);
}

// A folder of the user's own bundles, named on the command line or in the environment: the
// host starts the handler bundle in it, skips the file that is no bundle, and the handler
// answers through the endpoint with the session the link opens.
TEST_F(ExampleHost, APluginFolderAddsItsBundlesToTheEndpoint) {
    const auto plugins = dir.path() / "my plug-ins";
    fs::create_directories(plugins);
    // A real bundle beside a plain file with a library's name: the first must be started and the
    // second skipped without stopping the host.
    fs::copy_file(CONNECTOR_HELLO_BUNDLE_PATH, plugins / "libexample_hello_handler.so");
    std::ofstream(plugins / "libplain.so") << "a library a bundle links, say";
    struct Row {
        const char* label;
        std::vector<std::string> args;
        std::vector<std::string> environment;
    };
    // The same folder is given in two ways. The colons around the path in the variable leave an
    // empty entry at each end, which the host has to pass over.
    const Row rows[] = {
        {"--plugins", {"--plugins", plugins.string()}, {}},
        {"CONNECTOR_HOST_PLUGINS", {}, {"CONNECTOR_HOST_PLUGINS=:" + plugins.string() + ":"}},
    };
    for (const auto& row : rows) {
        auto args = row.args;
        args.insert(args.end(), {"--profile", "randomLoopbackHttps"});
        auto host = start(args, row.environment);
        const std::string link = host->nextLink();
        // nextLink has read everything up to the link, so these checks also say that the bundles
        // are reported before the link is printed.
        EXPECT_THAT(host->transcript,
                    HasSubstr("Plug-in bundle example_hello_handler started from " +
                              (plugins / "libexample_hello_handler.so").string()))
            << row.label;
        EXPECT_THAT(host->transcript, HasSubstr("skipped libplain.so")) << row.label;
        Client client(true, splitLink(link).second, certificates() / "cert.pem");
        const auto cookie = openSession(client, link);
        // The name in the query comes back in the message, so the answer was made by the handler
        // and is no fixed file.
        const auto hello = client.fetch("/api/hello?name=plug-in", {{"Cookie", cookie}});
        EXPECT_EQ(hello.status, 200) << row.label << "\n" << readFile(records());
        EXPECT_EQ(hello.body, "{\"message\":\"hello plug-in\"}") << row.label;
        // The same path without the cookie is refused: a bundle from the folder sits behind the
        // same session check as the page.
        EXPECT_EQ(client.fetch("/api/hello").status, 403) << row.label;
        expectCleanStop(*host);
    }
}

// What the host says about its settings, the nonce service and itself. Every row runs the host
// once and checks its standard output, and its standard error, where each expected line
// stands once.
TEST_F(ExampleHost, TheHostTellsTheTruthAboutItsSettings) {
    // Exists but has no NSS database, which is what the hint's extra command to create one is for.
    const auto newHome = dir.path() / "new user";
    fs::create_directories(newHome);
    const auto shared = dir.path() / "shared";
    fs::create_directories(shared);
    // Anyone may write here, so a key stored in it could be replaced. The row that uses it expects
    // the host to refuse to start.
    fs::permissions(shared, fs::perms::all);
    // One run of the host with what it must and must not print. The last two flags are false
    // unless a row sets them, which lets most rows leave them out.
    struct Row {
        const char* label;
        std::vector<std::string> environment;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> output;     // each in standard output
        std::vector<std::string> notOutput;  // none in standard output
        std::vector<std::string> once;       // each once in standard error, nowhere else
        std::vector<std::string> notErrors;  // none in standard error
        bool alone = false;                  // the lines of `once` are all of standard error
        bool hintWorks = false;              // the certificate hint's commands run as printed
    };
    // The start of the host's own sentence, shared by the two rows without a nonce service. What
    // follows depends on the framework: the bundled one lets the host name the bad setting, the
    // other only lets it ask about one.
    const std::string noNonce = "no nonce service runs: ";
    // The rows come in contrasting pairs where a setting can be overridden or tolerated. An idle
    // time of 0 ends the host with status 1, for example, but with --without-nonce it goes on,
    // prints a plain address and ends with 0.
    const Row rows[] = {
        {"the context root from the environment",
         {"QX_CONNECTOR_CONTEXT_ROOT=/fromenv"},
         {},
         0,
         {"under /fromenv/demo/", "/fromenv/demo/?nonce="},
         {},
         {},
         {}},
        {"--context-root over the environment",
         {"QX_CONNECTOR_CONTEXT_ROOT=/fromenv"},
         {"--context-root", "/opt"},
         0,
         {"under /opt/demo/", "/opt/demo/?nonce="},
         {"/fromenv"},
         {},
         {}},
        {"a bad context root in the environment, warned about once",
         {"QX_CONNECTOR_CONTEXT_ROOT=/a b"},
         {},
         0,
         {"under /demo/", "Connector stopped cleanly"},
         {},
         {"QX_CONNECTOR_CONTEXT_ROOT is not a context root"},
         {}},
        {"a refused --context-root",
         {},
         {"--context-root", "/a b"},
         1,
         {},
         {"nonce=", "Connector running"},
         {"connector_example_host: --context-root '/a b' is refused: "},
         {},
         true},
        {"no nonce service",
         {"QX_CONNECTOR_SESSION_IDLE_SECONDS=0"},
         {},
         1,
         {},
         {"nonce=", "works once", "/demo/"},
#if defined(CONNECTOR_BUNDLED_FRAMEWORK)
         {noNonce + "QX_CONNECTOR_SESSION_IDLE_SECONDS must be a whole number"},
#else
         {noNonce + "its component could not be created (is QX_CONNECTOR_NONCE_LIFETIME_SECONDS"},
#endif
         {"NonceComponent", "com_velarion"}},
        {"no nonce service, told to go on",
         {"QX_CONNECTOR_SESSION_IDLE_SECONDS=0"},
         {"--without-nonce"},
         0,
         {"(not a one-time link: no nonce service runs):\n  https://127.0.0.1:",
          "Connector stopped cleanly"},
         {"nonce=", "works once"},
         {noNonce},
         {"NonceComponent", "com_velarion"}},
        {"a refused port setting",
         {"QX_CONNECTOR_PORT=abc"},
         {},
         1,
         {},
         {"Plug-in:", "Connector"},
         {"connector_example_host: QX_CONNECTOR_PORT = 'abc' is not a port number"},
         {"not in registry", "com_velarion", "Component "},
         true},
        {"a refused secure port setting",
         {"QX_CONNECTOR_SECURE_PORT=99999"},
         {},
         1,
         {},
         {"Plug-in:", "Connector"},
         {"connector_example_host: QX_CONNECTOR_SECURE_PORT = '99999' is not a port number"},
         {"not in registry", "com_velarion", "Component "},
         true},
        {"a certificate folder that others may write",
         {},
         {"--certificates", shared.string()},
         1,
         {},
         {"nonce=", "Connector running"},
         {"connector_example_host: the connector could not start: The certificate folder '" +
          shared.string() + "'"},
         {"Dynamic exception type", "std::exception::what"}},
        {"plug-in notifications kept quiet",
         {},
         {},
         0,
         {"Connector stopped cleanly"},
         {"Plug-in:"},
         {},
         {}},
        {"plug-in notifications with --verbose",
         {},
         {"--verbose"},
         0,
         {"Plug-in: connectorStarting", "Plug-in: connectorStopping"},
         {},
         {},
         {}},
        {"the certificate hint for a user without an NSS database",
         {"HOME=" + newHome.string()},
         {},
         0,
         {"  certutil -d \"sql:$HOME/.pki/nssdb\" -N --empty-password\n"},
         {},
         {},
         {},
         false,
         true},
    };
    const std::string certutil = findOnPath("certutil");
    for (const auto& row : rows) {
        auto args = row.args;
        // Each host ends by itself, so even a row that expects a refusal cannot leave the test
        // waiting if the host starts after all. The random port keeps the rows independent of one
        // another.
        args.insert(args.end(), {"--profile", "randomLoopbackHttps", "--once"});
        auto host = start(args, row.environment);
        EXPECT_EQ(host->wait(), row.status) << row.label << "\n" << host->transcript;
        // Read after the exit, when the records are complete, and before the next row's host
        // truncates them.
        const std::string errors = readFile(records());
        const std::string context = std::string(row.label) + "\n--- output:\n" + host->transcript +
                                    "--- errors:\n" + errors;
        for (const auto& text : row.output) {
            EXPECT_THAT(host->transcript, HasSubstr(text)) << context;
        }
        for (const auto& text : row.notOutput) {
            EXPECT_THAT(host->transcript, Not(HasSubstr(text))) << context;
        }
        // Exactly once: a warning given both by the host and by a component below it would count
        // 2. It must stay out of standard output too.
        for (const auto& text : row.once) {
            EXPECT_EQ(occurrences(errors, text), 1u) << text << "\n" << context;
            EXPECT_THAT(host->transcript, Not(HasSubstr(text))) << context;
        }
        for (const auto& text : row.notErrors) {
            EXPECT_THAT(errors, Not(HasSubstr(text))) << context;
        }
        if (row.alone) {
            // Each line ends with a newline, so as many newlines as expected texts means that
            // nothing else was written. For a row with one text the count has to be 1.
            EXPECT_EQ(occurrences(errors, "\n"), row.once.size()) << context;
        }
        if (row.hintWorks && !certutil.empty()) {
            // Each command line of the hint, as a user pastes it into a shell.
            std::istringstream lines(host->transcript);
            int commands = 0;
            for (std::string line; std::getline(lines, line);) {
                // rfind with position 0 only matches at the start of the line. The commands of the
                // hint are the lines indented by two spaces that begin with mkdir or certutil.
                if (line.rfind("  mkdir ", 0) != 0 && line.rfind("  certutil ", 0) != 0) {
                    continue;
                }
                // HOME is replaced by the new user's directory, so "$HOME" in the command expands
                // there and the developer's own database is left alone. Each line gets a shell of
                // its own, so it has to work without anything set by the one before.
                HostProcess shell("/bin/sh", {"-c", line}, dir.path() / "shell.log",
                                  {"HOME=" + newHome.string()});
                EXPECT_EQ(shell.wait(), 0) << line << "\n" << readFile(dir.path() / "shell.log");
                ++commands;
            }
            // Without the count, a hint whose lines are worded differently would match nothing and
            // the loop would pass without running a command.
            EXPECT_EQ(commands, 3) << context;
            // Asks the database for the certificate by its nickname, which fails when it is not
            // there. The commands thus not only ran but had their effect.
            HostProcess list(certutil,
                             {"-L", "-d", "sql:" + (newHome / ".pki" / "nssdb").string(), "-n",
                              "connector-example"},
                             dir.path() / "shell.log");
            EXPECT_EQ(list.wait(), 0) << readFile(dir.path() / "shell.log");
        }
    }
}

// What a page publishes on "demo.log" is printed with every control and bidirectional
// character escaped: a page cannot move the terminal's cursor, recolour it or reorder its text.
TEST_F(ExampleHost, PageTextIsPrintedWithItsControlCharactersEscaped) {
    auto host = start({"--profile", "loopbackHttp", "--port", std::to_string(freePort())});
    const std::string link = host->nextLink();
    const auto port = splitLink(link).second;
    Client client(false, port, {});
    const auto cookie = openSession(client, link);
    // Stands in for a page: it opens the messaging endpoint with the session's cookie, so the text
    // can hold bytes that a real page would be awkward to make send.
    connector::testing::WebSocketClient page(port, "/messaging/v1", {{"Cookie", cookie}});
    // 101 is the answer that switches to WebSocket. After any other there is no channel to publish
    // on.
    ASSERT_EQ(page.status(), 101) << page.head();
    // CSI (U+009B), a right-to-left override (U+202E), a first-strong isolate (U+2068), an
    // escape written as a JSON escape, DEL.
    page.sendText(
        "{\"op\":\"publish\",\"channel\":\"demo.log\",\"data\":\"a\xc2\x9b"
        "31mb\xe2\x80\xae"
        "c\xe2\x81\xa8"
        "d\\u001b[2Je\x7f"
        "f\"}");
    // The message's literals are split after the byte escapes because a C++ hex escape takes in
    // every hex digit that follows: "\x9b31" would be read as one number.
    const std::string line = host->lineWith("Page says:");
    // Looks for the characters as raw UTF-8 bytes. The "\x1b" was sent as a JSON escape, so it
    // would only appear if the host decoded it and printed the result unescaped.
    for (const char* raw : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa8", "\x1b", "\x7f"}) {
        EXPECT_EQ(line.find(raw), std::string::npos) << line;
    }
    EXPECT_THAT(line, HasSubstr("a\\u009b31mb\\u202ec\\u2068d")) << line;
    EXPECT_THAT(line, HasSubstr("e\\u007ff")) << line;
    expectCleanStop(*host);
}

// The todo bundle as a browser shows it: a host loads the bundle (its page inside its library),
// Chromium opens the one-time link, a todo is added through the page's form, and the list
// shows it once "todo.changed" brings it back, since the page adds through its live channel.
TEST_F(ExampleHost, HeadlessChromiumAddsATodoThroughThePageAndSeesTheChangeArrive) {
    // env -C changes to OUTSIDE_HOST_DIR before it starts the program, so the host runs from that
    // directory and not from the test's.
    HostProcess host(
        "/usr/bin/env",
        {"-C", OUTSIDE_HOST_DIR, OUTSIDE_HOST_PATH, certificates().string(), "--serve"}, records());
    const auto line = host.lineWith("Todo page: ");
    const std::string link = line.substr(line.find("https://"));
    // The browser starts on a blank page because the link works once: it is kept for the
    // navigation below, where the test can follow what happens.
    auto args = chromiumFor(dir.path(), certificates() / "cert.pem", "about:blank");
    if (args.empty()) {
        GTEST_SKIP() << kNoChromium;
    }
    args.insert(args.end() - 1, "--remote-debugging-pipe");
    // A lambda, so that both texts are read at the moment of a failure and not now, when they are
    // still nearly empty.
    const auto fail = [&] { return host.transcript + readFile(dir.path() / "chromium.log"); };
    {  // the browser ends before the host is asked to
        DevToolsPipe browser("/usr/bin/env", args, (dir.path() / "chromium.log").string());
        // DevToolsPipe throws when a command fails or the browser ends. Catching it here turns
        // that into a test failure and still lets the host be stopped in order below.
        try {
            Poco::JSON::Object::Ptr target(new Poco::JSON::Object);
            target->set("url", "about:blank");
            const auto targetId =
                browser.call("Target.createTarget", target)->getValue<std::string>("targetId");
            Poco::JSON::Object::Ptr attach(new Poco::JSON::Object);
            attach->set("targetId", targetId);
            // With flatten, messages for the page carry a sessionId at their top level, which is
            // how DevToolsPipe::call addresses a page.
            attach->set("flatten", true);
            const auto session =
                browser.call("Target.attachToTarget", attach)->getValue<std::string>("sessionId");
            // Page events are only sent once this is on, so it has to come before the navigation
            // whose events are awaited.
            browser.call("Page.enable", {}, session);
            Poco::JSON::Object::Ptr navigate(new Poco::JSON::Object);
            navigate->set("url", link);
            // Events that arrive before the answer are not lost: call puts them aside, and
            // waitForEvent looks through them first.
            browser.call("Page.navigate", navigate, session);
            // The page's own load, not that of the blank page before it.
            browser.waitForEvent("Page.frameNavigated", [](const Poco::JSON::Object::Ptr& event) {
                const auto frame = event->getObject("frame");
                return !frame->has("parentId") &&
                       frame->getValue<std::string>("url").find("/todo/") != std::string::npos;
            });
            // waitForEvent dropped everything up to the navigation event, so an earlier load event
            // of the blank page cannot be taken for this one.
            browser.waitForEvent("Page.loadEventFired");
            // Resolves on the page's own change: the attribute it sets once its channel is open.
            // The 30 s are a bound for a failing test, never a pause.
            const char* whenLive = R"(new Promise(function (resolve) {
                  function ready() { return document.body && document.body.dataset.live === "true"; }
                  if (ready()) { resolve(location.pathname); return; }
                  setTimeout(function () { resolve("not live within 30 s"); }, 30000);
                  new MutationObserver(function (changes, observer) {
                    if (ready()) { observer.disconnect(); resolve(location.pathname); }
                  }).observe(document.documentElement, {attributes: true, subtree: true});
                }))";
            EXPECT_EQ(browser.evaluate(session, whenLive), "/todo/") << fail();
            // The observer is in place before the form is submitted, so the change cannot slip by
            // unseen. requestSubmit acts like a press of the button and runs the page's submit
            // handler, which submit() would skip.
            const char* addAndSee = R"(new Promise(function (resolve) {
                  var list = document.getElementById("todos");
                  function shown() {
                    return Array.prototype.map.call(list.children, function (li) {
                      return li.textContent; }).join(",");
                  }
                  new MutationObserver(function (changes, observer) {
                    if (shown().indexOf("milk from the page") >= 0) {
                      observer.disconnect(); resolve(shown());
                    }
                  }).observe(list, {childList: true});
                  setTimeout(function () { resolve("within 30 s only: " + shown()); }, 30000);
                  document.getElementById("title").value = "milk from the page";
                  document.getElementById("add").requestSubmit();
                }))";
            EXPECT_EQ(browser.evaluate(session, addAndSee), "milk from the page") << fail();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << fail();
        }
    }
    host.closeInput();  // the host stops its connector when its input ends
    // Reads the output to its end, so the closing line is in the transcript when it is looked for
    // next.
    EXPECT_EQ(host.wait(), 0) << fail();
    EXPECT_THAT(host.transcript, HasSubstr("Outside host: connector stopped"));
}

}  // namespace
}  // namespace connector::host_test
