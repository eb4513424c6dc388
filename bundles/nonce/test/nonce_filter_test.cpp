// The httpNonce link and the URLs the service hands out, exercised with request values.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NonceComponent.hpp"
#include "NonceFilter.hpp"
#include "Tokens.hpp"

namespace connector::nonce {
namespace {

using http::FilterResult;
using http::HttpRequest;
using http::HttpResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits the target at its first '?': "/x?nonce=N" gives the path "/x" and the query "nonce=N".
// Without a '?', find returns npos, so the path is the whole target and the query is empty.
// Requests count as TLS unless a test clears `secure`.
HttpRequest get(const std::string& target, std::uint16_t port = 31515) {
    HttpRequest request;
    request.method = "GET";
    request.target = target;
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    request.query = question == std::string::npos ? "" : target.substr(question + 1);
    request.localAddress = "127.0.0.1";
    request.localPort = port;
    request.secure = true;
    return request;
}

std::string header(const HttpResponse& response, const char* name) {
    const auto* value = http::findHeader(response.headers, name);
    // A missing header reads as empty, so a test can check for absence by comparing with "".
    return value ? *value : "";
}

// The cookie pair ("name=value") a redirect set.
std::string cookiePair(const HttpResponse& response) {
    const auto setCookie = header(response, "Set-Cookie");
    return setCookie.substr(0, setCookie.find(';'));
}

// Each test gets a component of its own with default settings, called directly without a
// framework, so no nonce or session leaks from one test into another.
class NonceFilter : public ::testing::Test {
  protected:
    NonceComponent component{NonceSettings{}};

    std::string nonce() { return component.generateNonce().get(); }
    // Takes the request by value because the filter gets it by non-const reference; the caller's
    // copy stays as it was and can be sent again. A wrong result is reported, but the response is
    // still returned.
    HttpResponse run(HttpRequest request, FilterResult expected) {
        HttpResponse response;
        EXPECT_EQ(component.filter(request, response), expected) << request.target;
        return response;
    }
};

TEST_F(NonceFilter, AValidNonceIsRedeemedForACookieAndARedirectWithoutIt) {
    const auto n = nonce();
    auto request = get("/ctx/app/index.html?a=1&nonce=" + n + "&b=2");
    // Under a context root, the target keeps the "/ctx" prefix while the path goes without it. The
    // redirect has to keep the prefix, and the cookie's Path has to be the root.
    request.path = "/app/index.html";
    request.contextRoot = "/ctx";
    const auto response = run(request, FilterResult::respond);
    EXPECT_EQ(response.status, 303);
    // The nonce sits between two other parameters, so removing it must also leave exactly one '&'
    // between them.
    EXPECT_EQ(header(response, "Location"), "/ctx/app/index.html?a=1&b=2");
    const auto setCookie = header(response, "Set-Cookie");
    EXPECT_THAT(setCookie, HasSubstr("connector_session_31515="));
    EXPECT_THAT(setCookie, HasSubstr("; Path=/ctx; HttpOnly; SameSite=Strict; Secure"));
    // The session token is made separately, so a nonce seen in a URL or a log does not give away
    // the cookie.
    EXPECT_THAT(setCookie, Not(HasSubstr(n)));
    EXPECT_EQ(header(response, "Cache-Control"), "no-store");
    EXPECT_EQ(header(response, "Referrer-Policy"), "no-referrer");

    // Later requests ride on the cookie, among other cookies.
    auto later = get("/ctx/app/style.css");
    // The field name is in lower case and the pair stands between two others, so the lookup must
    // ignore the case of header names and search the whole list.
    later.headers = {{"cookie", "other=1; " + cookiePair(response) + "; more=2"}};
    run(later, FilterResult::proceed);
    // The same nonce a second time is refused, cookie or not.
    run(request, FilterResult::respond);
    EXPECT_EQ(run(request, FilterResult::respond).status, 403);
}

TEST_F(NonceFilter, RedirectsKeepToThisHostAndPlainHttpCookiesAreNotSecure) {
    struct Case {
        const char* label;
        std::string before;  // the target is before + nonce + after
        std::string after;
        const char* location;
    };
    // A target that starts with several slashes or backslashes must be redirected to a path with a
    // single leading slash, since browsers would take the longer form as naming a host.
    // "//elsewhere.example/x" becomes "/elsewhere.example/x", a path on this host.
    const Case cases[] = {
        {"only the nonce", "/index.html?nonce=", "", "/index.html"},
        {"protocol-relative path", "//elsewhere.example/x?nonce=", "", "/elsewhere.example/x"},
        {"many slashes", "////x?nonce=", "", "/x"},
        // Browsers read "\\" as "/", so these name another host too.
        {"backslash after the slash", "/\\elsewhere.example/x?nonce=", "", "/elsewhere.example/x"},
        {"mixed slashes", "\\/\\elsewhere.example?nonce=", "", "/elsewhere.example"},
        {"nonce first", "/?nonce=", "&z=3", "/?z=3"},
    };
    for (const auto& c : cases) {
        // A fresh nonce per case, as each redirect uses one up.
        auto request = get(c.before + nonce() + c.after, 31415);
        request.secure = false;
        const auto response = run(request, FilterResult::respond);
        EXPECT_EQ(response.status, 303) << c.label;
        EXPECT_EQ(header(response, "Location"), c.location) << c.label;
        // Over plain HTTP the Secure attribute must be missing, or the browser would not send the
        // cookie back on such a connection.
        EXPECT_THAT(header(response, "Set-Cookie"), Not(HasSubstr("Secure"))) << c.label;
        EXPECT_THAT(header(response, "Set-Cookie"), HasSubstr("connector_session_31415="))
            << c.label;
        // No context root is set here, so the path is "/"; the ';' in the pattern rules out a
        // longer path.
        EXPECT_THAT(header(response, "Set-Cookie"), HasSubstr("Path=/;")) << c.label;
    }
}

TEST_F(NonceFilter, RequestsWithoutAValidNonceOrSessionAreRefused) {
    const auto used = nonce();
    // Spends the nonce, so that the cases below can present one that was valid before.
    run(get("/?nonce=" + used), FilterResult::respond);
    auto sessionResponse = run(get("/?nonce=" + nonce()), FilterResult::respond);
    const auto pair = cookiePair(sessionResponse);
    // The bare token without the cookie's name, for presenting it under a different name.
    const auto value = pair.substr(pair.find('=') + 1);

    struct Case {
        const char* label;
        HttpRequest request;
    };
    // Works on a copy of the request and returns it, so it can be used inside the table's
    // initialiser.
    auto withCookie = [](HttpRequest r, std::string cookie) {
        r.headers = {{"Cookie", std::move(cookie)}};
        return r;
    };
    // Two cases are less obvious. Two nonces in one query are refused although each is valid by
    // itself, and a spent nonce is refused even beside a live session cookie, so a nonce in the
    // query decides before the cookie is considered.
    const Case cases[] = {
        {"nothing", get("/index.html")},
        {"used nonce", get("/index.html?nonce=" + used)},
        {"unknown nonce", get("/index.html?nonce=AAAA")},
        {"empty nonce", get("/index.html?nonce=")},
        {"bare nonce name", get("/index.html?nonce")},
        {"two nonces", get("/x?nonce=" + nonce() + "&nonce=" + nonce())},
        {"unknown session", withCookie(get("/"), "connector_session_31515=AAAA")},
        {"session of another port", withCookie(get("/", 31516), pair)},
        {"session value under another name", withCookie(get("/"), "session=" + value)},
        {"used nonce with a live session", withCookie(get("/?nonce=" + used), pair)},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        // The table is const and the filter takes a non-const reference, hence the copy.
        auto request = c.request;
        EXPECT_EQ(component.filter(request, response), FilterResult::respond) << c.label;
        EXPECT_EQ(response.status, 403) << c.label;
        EXPECT_THAT(response.body, HasSubstr("Forbidden")) << c.label;
        // A refusal must not hand out a session.
        EXPECT_EQ(header(response, "Set-Cookie"), "") << c.label;
    }
    // The session is still live after the refusals above, among them its own cookie on another
    // port and beside a spent nonce: none of them ended it.
    run(withCookie(get("/"), pair), FilterResult::proceed);
}

// Another server on this host can set cookies of our name (browsers keep cookies apart by host,
// not by port), with a narrower Path so that browsers send them first.
TEST_F(NonceFilter, TossedCookiesNeitherShadowTheSessionNorFixIt) {
    const auto live = cookiePair(run(get("/?nonce=" + nonce()), FilterResult::respond));
    const std::string name = sessionCookieName(31515);
    const std::string lookalike = detail::randomToken();  // the form of a token, never issued
    struct Case {
        const char* label;
        http::HeaderList headers;
        bool admitted;
    };
    // A live token must be found wherever it stands among cookies of the same name, including an
    // empty value and a second Cookie field. The last case appends "0" to the name, giving
    // "connector_session_315150", so names must match in full and not by prefix.
    const Case cases[] = {
        {"a tossed cookie before ours", {{"Cookie", name + "=x; " + live}}, true},
        {"a tossed cookie after ours", {{"Cookie", live + "; " + name + "=x"}}, true},
        {"tossed cookies all around",
         {{"Cookie", name + "=; " + name + "=y; " + live + "; a=b"}},
         true},
        {"the tossed one in a Cookie field of its own",
         {{"Cookie", name + "=" + lookalike}, {"Cookie", "a=b; " + live}},
         true},
        {"only tossed cookies", {{"Cookie", name + "=x; " + name + "=" + lookalike}}, false},
        {"our value under a longer name",
         {{"Cookie", name + "0=" + live.substr(live.find('=') + 1)}},
         false},
    };
    for (const auto& c : cases) {
        auto request = get("/demo/");
        request.headers = c.headers;
        HttpResponse response;
        EXPECT_EQ(component.filter(request, response) == FilterResult::proceed, c.admitted)
            << c.label;
        // touchSession has to agree with the filter on every case, since both answer the same
        // question about the cookie.
        EXPECT_EQ(component.touchSession(request), c.admitted) << c.label;
    }

    // A token planted before the nonce is redeemed does not become the session.
    for (const std::string& planted : {std::string("x"), lookalike}) {
        std::string plantedCookie = name + '=';
        plantedCookie += planted;
        auto redeem = get("/?nonce=" + nonce());
        redeem.headers = {{"Cookie", plantedCookie}};
        const auto issued = cookiePair(run(redeem, FilterResult::respond));
        // Redeeming a nonce must set a new token and not take over the one the request brought.
        EXPECT_NE(issued, plantedCookie);
        auto later = get("/demo/");
        later.headers = {{"Cookie", plantedCookie}};
        EXPECT_EQ(run(later, FilterResult::respond).status, 403) << planted;
        // The issued cookie works right after the planted one was refused, which shows that the
        // redemption did open a session.
        later.headers = {{"Cookie", issued}};
        run(later, FilterResult::proceed);
    }
}

// During a restart another process may win the endpoint's port, so that the endpoint moves to
// the next one and the page's reconnect hands the squatter its cookie. Renamed for the new port,
// that token must not open it; the page's own port keeps admitting it.
TEST_F(NonceFilter, ATokenCarriedToAnotherPortAfterARestartIsRefused) {
    const std::uint16_t oldPort = 31515;
    const std::uint16_t newPort = 31516;
    const auto pair = cookiePair(run(get("/?nonce=" + nonce(), oldPort), FilterResult::respond));
    const auto token = pair.substr(pair.find('=') + 1);
    // The old component has to be deactivated before the new one is activated: the last case needs
    // the session to have passed from one to the other.
    component.Deactivate(nullptr);
    NonceComponent restarted{NonceSettings{}};
    restarted.Activate(nullptr);

    struct Case {
        const char* label;
        std::uint16_t port;
        std::string cookie;
        bool admitted;
    };
    // The renamed cookie has the name the new port looks for, so only the port kept with the
    // session can refuse it; under its old name it is not even looked up there. The page's own
    // port comes last, which also shows that the refused attempts did not end the session.
    const Case cases[] = {
        {"the token renamed for the new port", newPort, sessionCookieName(newPort) + "=" + token,
         false},
        {"the token under its own name on the new port", newPort, pair, false},
        {"the page on its own port reconnects", oldPort, pair, true},
    };
    for (const auto& c : cases) {
        auto request = get("/messaging/v1", c.port);
        request.headers = {{"Cookie", c.cookie}};
        HttpResponse response;
        const auto result = restarted.filter(request, response);
        EXPECT_EQ(result == FilterResult::proceed, c.admitted) << c.label;
        if (!c.admitted) {
            EXPECT_EQ(response.status, 403) << c.label;
        }
        EXPECT_EQ(restarted.touchSession(request), c.admitted) << c.label;
    }
}

TEST_F(NonceFilter, NoncesAreAppliedOnlyToThisEndpointsUrls) {
    struct Case {
        const char* label;
        const char* url;
        bool getsNonce;
    };
    const Case cases[] = {
        {"secure port, numeric loopback", "https://127.0.0.1:31515/ctx/a", true},
        {"plain port, localhost", "http://LOCALHOST:31415/a?x=1#top", true},
        // No listener of ours is bound to these: another local process may be, on our port.
        {"IPv6 loopback", "https://[::1]:31515/", true},
        {"other loopback address", "https://127.0.0.2:31515/", false},
        // No URL of ours is written so.
        {"localhost as an absolute name", "https://localhost.:31515/", false},
        {"user info", "https://user@127.0.0.1:31515/", false},
        {"secure scheme on the plain port", "https://127.0.0.1:31415/", false},
        {"other port", "https://127.0.0.1:31516/a", false},
        {"default port", "https://127.0.0.1/a", false},
        {"other host", "https://example.com:31515/a", false},
        {"other scheme", "ftp://127.0.0.1:31515/a", false},
        {"a path only", "/a", false},
    };
    for (const auto& c : cases) {
        // The arguments are the plain port 31415 and the secure port 31515; the scheme has to go
        // with its own port. With false as the last argument, a URL that is not this endpoint's
        // comes back unchanged.
        const auto result = component.applyNonce(c.url, 31415, 31515, false).get();
        if (!c.getsNonce) {
            EXPECT_EQ(result, c.url) << c.label;
            continue;
        }
        const auto at = result.find("nonce=");
        ASSERT_NE(at, std::string::npos) << c.label << ": " << result;
        // Skips the 6 characters of "nonce=" and takes the 44 of a token, which leaves out a
        // fragment such as "#top". Consuming it proves that this component issued it.
        const auto nonce = result.substr(at + 6, 44);
        EXPECT_TRUE(component.consumeNonce(nonce)) << c.label;
    }
    // With true as the last argument, even a URL of another host is given a nonce.
    EXPECT_THAT(component.applyNonce("https://example.com/a", 0, 0, true).get(),
                HasSubstr("https://example.com/a?nonce="));
}

TEST_F(NonceFilter, WithNonceReplacesAnEarlierNonceAndKeepsTheRest) {
    EXPECT_EQ(withNonce("https://h:1/a", "N"), "https://h:1/a?nonce=N");
    // A bare '?' at the end is used as it stands, not doubled.
    EXPECT_EQ(withNonce("https://h:1/a?", "N"), "https://h:1/a?nonce=N");
    // The old nonce is taken out of the middle, the valueless "y" is kept as written, and the new
    // nonce goes to the end of the query, before the fragment.
    EXPECT_EQ(withNonce("https://h:1/a?x=1&nonce=old&y#f", "N"), "https://h:1/a?x=1&y&nonce=N#f");
    // A '?' after the '#' belongs to the fragment, so this URL has no query yet and gets its own
    // '?' before the '#'.
    EXPECT_EQ(withNonce("https://h:1/a#f?g", "N"), "https://h:1/a?nonce=N#f?g");
}

TEST_F(NonceFilter, AnUnparsableUrlFailsTheFutureNamingIt) {
    // The port is far above 65535, which makes the URL unparsable. The call stands outside the try
    // block, so an exception thrown by applyNonce itself would fail the test; it has to arrive
    // through the future.
    auto future = component.applyNonce("https://127.0.0.1:99999999/", 31415, 31515, false);
    try {
        future.get();
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("https://127.0.0.1:99999999/"));
    }
}

}  // namespace
}  // namespace connector::nonce
