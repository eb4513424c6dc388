#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/Urls.hpp"

namespace {

namespace cd = connector::detail;
using connector::HostInfo;

HostInfo host(const std::string& url, std::uint16_t port, std::uint16_t securePort) {
    HostInfo info;
    info.url = url;
    info.port = port;
    info.securePort = securePort;
    return info;
}

// https://127.0.0.1:31515/ with the context root /ctx, as a running connector serves it.
const HostInfo kSecure = host("https://127.0.0.1:31515/", 0, 31515);

struct UrlRow {
    const char* name;
    std::string input;
    HostInfo host = kSecure;
    std::string contextRoot = "/ctx";
    bool placeholder = true;
    std::string nonceQuery = "?nonce=n1";  // what the nonce step appends; "" appends nothing
    std::string expected;                  // the URL, or the failure's text
    std::optional<std::string> signedUrl;  // what the nonce step was given; none: not called
    bool fails = false;
};

void PrintTo(const UrlRow& row, std::ostream* out) {
    *out << row.name;
}

class ComposeUrl : public ::testing::TestWithParam<UrlRow> {};

TEST_P(ComposeUrl, ComposesSignsAndMarks) {
    const UrlRow& row = GetParam();
    std::vector<std::string> given;
    const cd::NonceStep sign = [&](const std::string& url) {
        given.push_back(url);
        return url + row.nonceQuery;
    };
    const cd::UrlSite site{row.host, row.contextRoot, row.placeholder};
    try {
        EXPECT_EQ(cd::composeUrl(row.input, site, sign), row.expected);
        EXPECT_FALSE(row.fails) << "composed, should have failed";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(row.fails) << e.what();
        EXPECT_EQ(e.what(), row.expected);
    }
    if (row.signedUrl) {
        EXPECT_EQ(given, std::vector<std::string>{*row.signedUrl});
    } else {
        EXPECT_TRUE(given.empty()) << given.front();
    }
}

const char* const kPlainHttpRefused =
    "HTTP is not longer supported. Please use getUrl with a path instead of constructing a url "
    "manually.";

const UrlRow kUrlRows[] = {
    {"PathGoesUnderBaseAndRoot", "/index.html", kSecure, "/ctx", true, "?nonce=n1",
     "https://127.0.0.1:31515/ctx/index.html?nonce=n1", "https://127.0.0.1:31515/ctx/index.html"},
    {"PathWithoutSlashGetsOne", "page", kSecure, "/ctx", true, "",
     "https://127.0.0.1:31515/ctx/page?dk=dv", "https://127.0.0.1:31515/ctx/page"},
    {"PlaceholderGoesBeforeTheFragment", "/a#top", kSecure, "", true, "",
     "https://127.0.0.1:31515/a?dk=dv#top", "https://127.0.0.1:31515/a#top"},
    {"PlaceholderOffLeavesTheUrl", "/a", kSecure, "", false, "", "https://127.0.0.1:31515/a",
     "https://127.0.0.1:31515/a"},
    {"OwnAbsoluteUrlGetsTheRoot", "https://localhost:31515/x?q=1", kSecure, "/ctx", true, "",
     "https://localhost:31515/ctx/x?q=1", "https://localhost:31515/ctx/x?q=1"},
    {"BareOwnOriginGetsTheRootPath", "https://127.0.0.1:31515", kSecure, "", true, "",
     "https://127.0.0.1:31515/?dk=dv", "https://127.0.0.1:31515/"},
    {"ForeignUrlIsLeftAlone", "https://example.com/x", kSecure, "/ctx", true, "?nonce=n1",
     "https://example.com/ctx/x", std::nullopt},
    {"SchemeRelativeUrlIsLeftAlone", "//example.com/x", kSecure, "/ctx", true, "?nonce=n1",
     "//example.com/x", std::nullopt},
    {"OwnPlainHttpIsRefused", "http://127.0.0.1:0/x", kSecure, "", true, "", kPlainHttpRefused,
     std::nullopt, true},
    {"OwnPlainHttpOnItsPortIsRefused", "http://localhost:31415/", host("", 31415, 31515), "", true,
     "", kPlainHttpRefused, std::nullopt, true},
    {"NoServerUrlBuildsTheSecureBase", "/a", host("", 31415, 31516), "", true, "",
     "https://127.0.0.1:31516/a?dk=dv", "https://127.0.0.1:31516/a"},
    {"NoSecurePortBuildsThePlainBase", "/a", host("", 31415, 0), "", true, "",
     "http://127.0.0.1:31415/a?dk=dv", "http://127.0.0.1:31415/a"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ComposeUrl, ::testing::ValuesIn(kUrlRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ComposeUrlWithoutNonce, JoinsBaseRootAndPath) {
    const cd::UrlSite site{kSecure, "/ctx", true};
    EXPECT_EQ(cd::composeUrlWithoutNonce("/a?b", site), "https://127.0.0.1:31515/ctx/a?b");
    const cd::UrlSite unserved{host("", 0, 0), "", true};
    EXPECT_EQ(cd::composeUrlWithoutNonce("/", unserved), "http://127.0.0.1:0/");
    for (const char* path : {"", "a/b"}) {
        try {
            cd::composeUrlWithoutNonce(path, site);
            ADD_FAILURE() << "accepted '" << path << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Paths must start with /");
        }
    }
}

TEST(ForRecord, WithholdsParametersQueryAndFragment) {
    EXPECT_EQ(cd::forRecord("https://h/a"), "https://h/a");
    EXPECT_EQ(cd::forRecord("https://h/a;jsessionid=1"), "https://h/a (parameters withheld)");
    EXPECT_EQ(cd::forRecord("https://h/a?nonce=1"), "https://h/a (parameters withheld)");
    EXPECT_EQ(cd::forRecord("https://h/a#n"), "https://h/a (parameters withheld)");
    EXPECT_EQ(cd::fragmentStart("a#b#c"), 1u);
    EXPECT_EQ(cd::fragmentStart("abc"), 3u);
}

}  // namespace
