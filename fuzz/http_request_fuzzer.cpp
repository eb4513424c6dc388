// The endpoint's request path from the raw bytes on: the request parser and reader
// and the filter chain of the loopback profiles (nonce check included), with handlers registered
// in a framework.
// Input: one flag byte (bit 0: arrived over TLS, bit 1: context root "/ctx" rather than none),
// then the request as sent, in which "{N}" stands for a fresh nonce and "{S}" for the token of a
// live session.
// A handler may only see requests for its own path, with the endpoint's own Host, no foreign
// Origin, no ".." segment in the path however it was encoded, and a live session cookie. Only a
// fresh nonce opens a session, and its redirect stays on the endpoint. The static content under
// /site/ never answers with a file outside its directory (a symbolic link in it leads out).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <Poco/Exception.h>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>

#include "FuzzSupport.hpp"
#include "NonceFilter.hpp"
#include "NonceStore.hpp"
#include "StaticContentHandler.hpp"
#include "chain/ChainRunner.hpp"
#include "chain/Filters.hpp"
#include "connector/http/ContextRootProvider.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "http1/RequestReader.hpp"

namespace {

namespace fz = connector::fuzz;
namespace http = connector::http;
namespace server = connector::http::server;

// The listener, the sessions opened for {S} and the Host and Origin that checkServed expects all
// use this one value, so they cannot drift apart.
constexpr std::uint16_t listenerPort = 31415;

// What the last handler call saw.
struct Seen {
    bool called = false;
    std::string prefix;
    http::HttpRequest request;
};
// Written by a recording handler while the chain runs and read afterwards by the checks. It
// outlives the input, so the entry point resets it before each chain run; otherwise an earlier
// call would be checked against a later response.
Seen seen;

// Stands in for an application handler. Its fixed body lets the entry point tell that the response
// came through the chain unaltered.
class RecordingHandler : public http::RequestHandler {
  public:
    explicit RecordingHandler(std::string prefix) : prefix_(std::move(prefix)) {}
    void handle(const http::HttpRequest& request, http::HttpResponse& response) override {
        seen.called = true;
        seen.prefix = prefix_;
        // Copied as it stands when the router hands it over, so that the checks judge the path and
        // headers after the filters before it have run.
        seen.request = request;
        response.body = "served";
    }

  private:
    std::string prefix_;
};

// Resolves the names listed in a chain to filters by exact match, and gives null for an unknown
// name. The order of this list does not matter for filtering; the order of the chain's names does.
class Links : public server::FilterSource {
  public:
    std::shared_ptr<http::RequestFilter> find(const std::string& name) override {
        for (const auto& [linkName, filter] : links) {
            if (linkName == name) {
                return filter;
            }
        }
        return nullptr;
    }
    std::vector<std::pair<std::string, std::shared_ptr<http::RequestFilter>>> links;
};

// Owns the nonce store, so that the entry point issues nonces and opens sessions in the very store
// this filter consults. The store lives on across inputs.
class NonceLink : public http::RequestFilter {
  public:
    http::FilterResult filter(http::HttpRequest& request, http::HttpResponse& response) override {
        return connector::nonce::admitRequest(store, request, response);
    }
    connector::nonce::NonceStore store;
};

// Global because the context root filter is built once while the root changes with each input; it
// must be set before the chain runs.
std::string contextRoot;

// The root the connector would provide, as this input chose it.
class InputRoot : public http::ContextRootProvider {
  public:
    // The leading :: reaches the global string; the bare name would mean this method.
    std::string contextRoot() override { return ::contextRoot; }
};

// A served directory, a secret beside it, and a link from inside to the secret.
struct Site {
    std::filesystem::path base;
    std::filesystem::path root;
};
// Written to the file beside the site and searched for in each chain response. No other text that
// this setup serves contains it.
constexpr char secretText[] = "secret beside the site";

void writeFile(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed by the end of the statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Built on the first call and never freed, so that the exit handler can still read the paths. The
// process id in the directory name keeps fuzzers running in parallel apart.
Site& site() {
    static Site* const s = [] {
        auto* made = new Site;
        made->base = std::filesystem::temp_directory_path() /
                     ("connector-fuzz-site-" + std::to_string(::getpid()));
        made->root = made->base / "site";
        std::filesystem::create_directories(made->root / "sub");
        writeFile(made->root / "index.html", "index");
        writeFile(made->root / "sub" / "a.txt", "a");
        writeFile(made->base / "secret.txt", secretText);
        std::filesystem::create_symlink(made->base / "secret.txt", made->root / "link");
        // Resolved because it is later compared with a path read from /proc/self/fd, which holds
        // no symbolic links. With a temporary directory that is itself reached through a link, the
        // unresolved root would never match.
        made->root = std::filesystem::canonical(made->root);
        std::atexit([] { std::filesystem::remove_all(site().base); });
        return made;
    }();
    return *s;
}

struct Setup {
    std::shared_ptr<cppmicroservices::Framework> framework;
    Links links;
    // The same object is also in links under its chain name; this pointer gives the entry point
    // its typed store.
    std::shared_ptr<NonceLink> nonces = std::make_shared<NonceLink>();
    std::vector<std::string> secureChain;
    std::vector<std::string> plainChain;
};

// Built once, on the first input, since starting a framework for each input would be slow. The
// framework, links and nonce store are then shared by all later inputs.
Setup& setup() {
    static Setup* const s = [] {
        fz::silenceLogs();
        auto* made = new Setup;
        made->framework = std::make_shared<cppmicroservices::Framework>(
            cppmicroservices::FrameworkFactory().NewFramework());
        made->framework->Start();
        foundation::cppmicroservices::setFramework(made->framework);
        auto context = made->framework->GetBundleContext();
        // Registered without the plain HTTP property, unlike the two below, so checkServed accepts
        // a call to this handler over TLS alone.
        context.RegisterService<http::RequestHandler>(
            std::make_shared<RecordingHandler>("/app"),
            {{http::kHandlerPathProperty, std::string("/app")}});
        context.RegisterService<http::RequestHandler>(
            std::make_shared<connector::static_content::StaticContentHandler>(
                "/site/", site().root, connector::static_content::ServeOptions{}),
            {{http::kHandlerPathProperty, std::string("/site/")},
             {http::kHandlerAllowHttpProperty, true}});
        context.RegisterService<http::RequestHandler>(
            std::make_shared<RecordingHandler>("/open/"),
            {{http::kHandlerPathProperty, std::string("/open/")},
             {http::kHandlerAllowHttpProperty, true}});
        made->links.links = {
            {"connector/http/contextRootFilter",
             std::make_shared<server::ContextRootFilter>(std::make_shared<InputRoot>())},
            {"connector/http/httpWhitelistFilter", std::make_shared<server::HttpWhitelistFilter>()},
            {"connector/http/originWhitelistFilter",
             std::make_shared<server::OriginWhitelistFilter>()},
            {"connector/v1/httpNonce", made->nonces},
            {"connector/http/router", std::make_shared<server::HandlerDispatchLink>()},
        };
        // These names must match those in links. The router comes last, so that a request passes
        // the root, origin and nonce links before it reaches a handler; the plain chain adds the
        // HTTP whitelist ahead of the origin check.
        made->secureChain = {"connector/http/contextRootFilter",
                             "connector/http/originWhitelistFilter", "connector/v1/httpNonce",
                             "connector/http/router"};
        made->plainChain = {"connector/http/contextRootFilter",
                            "connector/http/httpWhitelistFilter",
                            "connector/http/originWhitelistFilter", "connector/v1/httpNonce",
                            "connector/http/router"};
        return made;
    }();
    return *s;
}

std::string lowered(std::string text) {
    for (auto& c : text) {
        // The cast matters because the input holds arbitrary bytes: std::tolower is undefined for
        // a negative char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The added slash closes the last segment, so "/a/.." is caught as well as "/a/../b", while
// "/a..b" is not. A backslash separates too, so "/a\.." counts.
bool hasDotDotSegment(const std::string& path) {
    std::string segment;
    for (const char c : path + "/") {
        if (c == '/' || c == '\\') {
            if (segment == "..") {
                return true;
            }
            segment.clear();
        } else {
            segment += c;
        }
    }
    return false;
}

// The search resumes behind the inserted value, so a value holding the placeholder cannot loop
// forever. With "ab" for {N}, "{N}{N}" becomes "ab{N}", then "abab".
std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

// Looks for the token anywhere in a Cookie header's value. An empty token, meaning the input had
// no {S}, gives false; without that test it would be found in any value.
bool hasCookie(const http::HttpRequest& request, const std::string& token) {
    for (const auto& [name, value] : request.headers) {
        if (lowered(name) == "cookie" && !token.empty() && value.find(token) != std::string::npos) {
            return true;
        }
    }
    return false;
}

const std::string* header(const http::HttpResponse& response, const char* name) {
    return http::findHeader(response.headers, name);
}

void checkRedirect(const http::HttpResponse& response, bool secure) {
    const std::string* location = header(response, "Location");
    fz::check(location != nullptr && !location->empty() && location->front() == '/',
              "a redirect that is not to a path of the endpoint");
    // Browsers read "//host" and "/\host" as another host, although both begin with a slash.
    fz::check(location->size() < 2 || ((*location)[1] != '/' && (*location)[1] != '\\'),
              "a redirect to another host: " + *location);
    const auto query = location->find('?');
    if (query != std::string::npos) {
        for (const auto& parameter : fz::fields(location->substr(query + 1), '&')) {
            // Only the exact name counts: "/app?a=1&nonce=x" fails, "/app?nonces=x" passes. A
            // parameter without "=" is compared whole, since substr then takes everything.
            fz::check(parameter.substr(0, parameter.find('=')) != "nonce",
                      "the redirect keeps a nonce: " + *location);
        }
    }
    const std::string* cookie = header(response, "Set-Cookie");
    fz::check(cookie != nullptr && cookie->find("; HttpOnly; SameSite=Strict") != std::string::npos,
              "a session cookie without HttpOnly and SameSite=Strict");
    fz::check(!secure || cookie->find("; Secure") != std::string::npos,
              "a session cookie over TLS without Secure");
}

// `text` lower-cased, without leading zeros in the port that ends it: "127.0.0.1:031415" names
// the listener's port too.
std::string canonical(const std::string& text) {
    std::string result = lowered(text);
    // The last colon, because an IPv6 host holds others and an Origin has one after its scheme.
    const auto colon = result.rfind(':');
    if (colon == std::string::npos) {
        return result;
    }
    // For "localhost:031415" the colon is at 9 and the first nonzero digit at 11, so one character
    // is erased, leaving "localhost:31415". A port of zeros alone is left as it is.
    const auto digits = result.find_first_not_of('0', colon + 1);
    if (digits != std::string::npos && digits > colon + 1) {
        result.erase(colon + 1, digits - colon - 1);
    }
    return result;
}

// Expects the recorded request, after a recording handler was called, because it also reads the
// prefix in seen.
void checkServed(const http::HttpRequest& request) {
    const std::string* host = http::findHeader(request.headers, "Host");
    fz::check(host != nullptr, "served without a Host");
    const std::string port = ":" + std::to_string(listenerPort);
    // The size test below comes before the subtractions, which would otherwise wrap for a short
    // name. "[::1]:31415" is 11 characters, the port part 6, so the literal tested is "[::1]".
    const std::string name = canonical(*host);
    // Only the loopback addresses listened on: 127.0.0.1 and ::1, which localhost resolves to.
    const bool ipv6 =
        name.size() > port.size() &&
        name.compare(name.size() - port.size(), port.size(), port) == 0 &&
        fz::isIpv6LoopbackLiteral(std::string_view(name).substr(0, name.size() - port.size()));
    fz::check(name == "localhost" + port || name == "127.0.0.1" + port || ipv6,
              "served for the foreign Host '" + *host + "'");
    if (const std::string* origin = http::findHeader(request.headers, "Origin")) {
        const std::string expected = (request.secure ? "https://" : "http://") + name;
        fz::check(canonical(*origin) == expected,
                  "served for the foreign Origin '" + *origin + "'");
    }
    fz::check(request.path.find('\0') == std::string::npos, "served a path holding NUL");
    fz::check(!hasDotDotSegment(request.path), "served the path '" + request.path + "'");
    fz::check(server::prefixCovers(seen.prefix, request.path),
              "the handler of " + seen.prefix + " got '" + request.path + "'");
    // The static handler also allows plain HTTP but does not record its calls, so "/open/" is the
    // one prefix to expect here.
    fz::check(request.secure || seen.prefix == "/open/",
              "a handler without plain HTTP was reached over it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    auto& s = setup();
    // The character "1" (0x31) means TLS without a root, "2" (0x32) plain HTTP under "/ctx", "3"
    // both.
    const bool secure = (data[0] & 1) != 0;
    contextRoot = (data[0] & 2) != 0 ? "/ctx" : "";
    std::string raw = fz::text(data + 1, size - 1);
    std::string nonce;
    std::string session;
    // Issued only on demand: the string stays empty otherwise, and the check on status 303 relies
    // on that. Repeated placeholders all get the same nonce.
    if (raw.find("{N}") != std::string::npos) {
        nonce = s.nonces->store.issueNonce();
        raw = replaced(raw, "{N}", nonce);
    }
    if (raw.find("{S}") != std::string::npos) {
        session = s.nonces->store.openSession(listenerPort);
        raw = replaced(raw, "{S}", session);
    }
    server::ListenerInfo listener;
    listener.profile = secure ? "loopbackHttps" : "loopbackHttp";
    listener.secure = secure;
    listener.localAddress = "127.0.0.1";
    listener.localPort = listenerPort;
    http::HttpRequest request;
    http::HttpResponse response;
    seen = Seen();
    // A refused request never reaches the chain, so its response is judged by status alone.
    if (!server::readRequest(raw, 4096, listener, request, response)) {
        fz::check(response.status == 400 || response.status == 413 || response.status == 505,
                  "refused with another status");
        return 0;
    }
    response = server::runChain(request, secure ? s.secureChain : s.plainChain, s.links);
    fz::check(response.body.find(secretText) == std::string::npos, "the secret was served");
    if (response.openFile.descriptor) {
        // The file behind the descriptor, whatever name led to it.
        std::error_code error;
        // If the link cannot be read, the path is empty and the prefix check below fails, so an
        // error does not pass unnoticed.
        const auto file =
            std::filesystem::read_symlink(
                "/proc/self/fd/" + std::to_string(*response.openFile.descriptor), error)
                .string();
        // With the closing slash, a sibling such as "site-old" does not pass as being inside
        // "site".
        const auto root = site().root.string() + "/";
        fz::check(file.compare(0, root.size(), root) == 0,
                  "a file outside the site was served: " + file);
        fz::check(hasCookie(request, session), "a file served without a live session");
        return 0;
    }
    if (seen.called) {
        checkServed(seen.request);
        fz::check(hasCookie(seen.request, session), "served without a live session");
        fz::check(response.status == 200 && response.body == "served", "a served response lost");
    } else if (response.status == 200 || response.status == 206) {
        // The static content's bytes from memory (a compressed form).
        fz::check(hasCookie(request, session), "static content answered without a live session");
    } else if (response.status == 303) {
        // Shows that this input was given a nonce; a redirect on an input without {N} would mean a
        // session opened some other way.
        fz::check(!nonce.empty(), "a session opened without a fresh nonce");
        checkRedirect(response, secure);
    } else if (response.status == 301 || response.status == 304) {
        // The static content's own answers: a directory without its slash, an unchanged file.
        fz::check(hasCookie(request, session), "static content answered without a live session");
        const std::string* location = header(response, "Location");
        fz::check(response.status == 304 ||
                      (location != nullptr && location->size() > 1 && location->front() == '/' &&
                       (*location)[1] != '/' && (*location)[1] != '\\'),
                  "a redirect off the endpoint");
    } else {
        // Whatever is left must be a refusal, so an unexpected 204 or 302 fails here.
        fz::check(response.status >= 400,
                  "not served, yet status " + std::to_string(response.status));
        fz::check(header(response, "Set-Cookie") == nullptr, "a cookie set on a refusal");
        // Targets under 8 characters are exempt, since one as short as "/" could appear in a body
        // by chance.
        fz::check(
            request.target.size() < 8 || response.body.find(request.target) == std::string::npos,
            "the response echoes the request target");
    }
    return 0;
}
