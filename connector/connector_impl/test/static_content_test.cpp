#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/log/diagnostic_logger.hpp"
#include "support/NetworkFixture.hpp"

namespace connector::test {
namespace {

using Flags = std::vector<bool>;

const char* const noService =
    "StaticContentService not found, Connector has may not been started properly";

class StaticContent : public NetworkFixture {
  protected:
    void addService() {
        service = std::make_shared<FakeStaticContentService>();
        registerService<http::StaticContentService>(service);
    }
    std::shared_ptr<FakeStaticContentService> service;
};

TEST_F(StaticContent, OverloadsHandTheServiceTheirFlags) {
    struct Row {
        const char* name;
        std::function<std::string(ConnectorImpl&)> call;
        Flags expected;
    };
    const Row rows[] = {
        {"two arguments",
         [](ConnectorImpl& c) { return c.addStaticContentOnPath("docs", u"/srv/docs"); },
         {true, false, false, true, false}},
        {"five arguments, all false",
         [](ConnectorImpl& c) {
             return c.addStaticContentOnPath("docs", u"/srv/docs", false, false, false);
         },
         {true, false, false, false, false}},
        {"five arguments, mixed",
         [](ConnectorImpl& c) {
             return c.addStaticContentOnPath("docs", u"/srv/docs", true, false, true);
         },
         {true, false, true, false, true}},
        {"five arguments, as the short form",
         [](ConnectorImpl& c) {
             return c.addStaticContentOnPath("docs", u"/srv/docs", false, true, false);
         },
         {true, false, false, true, false}},
    };
    addService();
    makeConnector();
    for (const auto& row : rows) {
        EXPECT_EQ(row.call(*connector), "/static/docs") << row.name;
        EXPECT_EQ(service->flags.back(), row.expected) << row.name;
    }
    EXPECT_EQ(service->keywords, std::vector<std::string>(std::size(rows), "docs"));
}

TEST_F(StaticContent, PathIsLoggedInUtf8AndPassedUnchanged) {
    addService();
    makeConnector();
    const std::u16string path = u"/srv/d\u00e4t\u00e4/\u6587";
    connector->addStaticContentOnPath("k\u00e9y", path);
    EXPECT_EQ(service->paths.back(), path);
    EXPECT_TRUE(hasRecord(8,
                          "Adding new static content to path with keyword  : k\u00e9y and path: "
                          "/srv/d\xc3\xa4t\xc3\xa4/\xe6\x96\x87"));
}

TEST_F(StaticContent, MissingServiceThrowsAndTheTraceStillCloses) {
    foundation::log::setChannelMask("connector::lifecycle", 0x31C | 0x20 | 0x40);
    makeConnector();
    for (int overload = 0; overload < 2; ++overload) {
        try {
            if (overload == 0) {
                connector->addStaticContentOnPath("docs", u"/srv");
            } else {
                connector->addStaticContentOnPath("docs", u"/srv", true, true, true);
            }
            ADD_FAILURE() << "no failure for overload " << overload;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), noService);
        }
    }
    foundation::log::setChannelMask("connector::lifecycle", 0x31C);
    EXPECT_FALSE(logs.containsPrefix("Adding new static content"));
    const auto entries = recordsAt(32);
    const auto exits = recordsAt(64);
    auto count = [](const std::vector<std::string>& records) {
        return std::count_if(records.begin(), records.end(), [](const std::string& r) {
            return r.find("addStaticContentOnPath") != std::string::npos;
        });
    };
    EXPECT_EQ(count(entries), 2);
    EXPECT_EQ(count(exits), 2);
}

TEST_F(StaticContent, ServiceFailurePassesThrough) {
    struct Refusing : http::StaticContentService {
        std::string addStaticContent(const std::string&, const std::u16string&, bool, bool, bool,
                                     bool, bool) override {
            throw std::invalid_argument("path refused");
        }
    };
    registerService<http::StaticContentService>(std::make_shared<Refusing>());
    makeConnector();
    EXPECT_THROW(
        {
            try {
                connector->addStaticContentOnPath("docs", u"/srv");
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "path refused");
                throw;
            }
        },
        std::invalid_argument);
}

}  // namespace
}  // namespace connector::test
