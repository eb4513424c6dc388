// The configuration as clients of a connector see it: reads, changes with their records and
// notifications, the rebuild after a stop, and the report written after a start.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "config/ConfigStore.hpp"
#include "config/ConfigTestSupport.hpp"
#include "fl/i18n/ustring.hpp"
#include "support/ConnectorFixture.hpp"

namespace connector::test {
namespace {

using TextList = std::vector<std::u16string>;
namespace cd = connector::detail;

const char* const kApiKeyError = R"(Invalid api key, must match: [a-zA-Z0-9\-\._~]{10,64})";
// The report is recognised among the other records of its channel by this first line.
const char* const kReportHead = "Detailed Connector information:\n";

ConfigValue text(const std::string& utf8) {
    return fl::i18n::to_ustring(utf8);
}

using testing::errorOf;

// Matches the whole text of a call, so a notification about another key is not counted.
std::size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// Reads the key it is told about back from the connector, from inside the notification.
class ReadingPlugin : public RecordingPlugin {
  public:
    using RecordingPlugin::RecordingPlugin;
    // The read succeeds only if the connector can be queried while it is still notifying, and the
    // value recorded is the one in force at that moment. `connector` must therefore be set before
    // the first notification arrives.
    void connectorConfigurationChanging(const std::string& key) override {
        RecordingPlugin::connectorConfigurationChanging(key);
        seen.push_back(connector->getConfig(key));
    }
    // Shared ownership: the plug-in keeps the connector alive until this is reset, which the tests
    // that use it do as their last step.
    std::shared_ptr<ConnectorImpl> connector;
    std::vector<ConfigValue> seen;
};

class ConnectorConfig : public ConnectorFixture {
  protected:
    // The one record of the detail channel that holds the report.
    std::optional<std::string> reportRecord() const {
        std::optional<std::string> found;
        for (const auto& message : logs.messages("connector::lifecycle::detail", 8)) {
            // rfind with position 0 looks for the text at the very start only, so this is a prefix
            // test.
            if (message.rfind(kReportHead, 0) == 0) {
                // A second report adds a failure but does not stop the search; the later one is
                // then returned.
                EXPECT_FALSE(found.has_value()) << "more than one report";
                found = message;
            }
        }
        return found;
    }
};

TEST_F(ConnectorConfig, FreshConnectorServesTheDefaults) {
    makeConnector();
    EXPECT_EQ(connector->getAllConfig(), connector::testing::expectedDefaults());
    EXPECT_EQ(connector->getConfig("port"), ConfigValue(std::uint16_t{0}));
    EXPECT_EQ(connector->getConfig("connectionProfiles"), ConfigValue(TextList{u"loopbackHttps"}));
    EXPECT_EQ(connector->getConfig("autostartEnabled"), ConfigValue(false));
    // Keys are matched with their exact case.
    EXPECT_EQ(errorOf([&] { connector->getConfig("Port"); }), "Unknown Connector config key: Port");
}

TEST_F(ConnectorConfig, SetConfigLogsFirstAndNotifiesOnlyAfterAStore) {
    // The literal is split because a hex escape takes as many hex digits as follow: written in one
    // piece, the "c" would be read as part of \xB6.
    const std::string missing =
        "/nonexistent/d\xC3\xB6"
        "croot";
    struct Case {
        std::string key;
        ConfigValue value;
        std::string error;      // "" when accepted
        std::string record;     // the "Setting config" record
        ConfigValue afterward;  // getConfig of the key afterwards
    };
    // The rows run in order on one connector and build on each other. The refused context root
    // must leave "/app" from the row before it. Setting port to 8080 twice expects a notification
    // each time, so an accepted value is announced even when it equals the stored one.
    const Case cases[] = {
        {"port", true, "Invalid config type for key: port", "Setting config port = 1",
         std::uint16_t{0}},
        {"port", std::uint16_t{8080}, "", "Setting config port = 8080", std::uint16_t{8080}},
        {"port", std::uint16_t{8080}, "", "Setting config port = 8080", std::uint16_t{8080}},
        {"reusePort", true, "Invalid config type for key: reusePort",
         "Setting config reusePort = 1", std::uint16_t{0}},
        {"reusePort", std::uint16_t{1}, "", "Setting config reusePort = 1", std::uint16_t{1}},
        {"bundleList", TextList{u"a", u"b"}, "", "Setting config bundleList = [a,b]",
         TextList{u"a", u"b"}},
        {"bundleList", TextList{}, "", "Setting config bundleList = []", TextList{}},
        {"contextRoot", text("app/"), "", "Setting config contextRoot = app/", text("/app")},
        {"contextRoot", text("/has space?q=1#f"),
         "contextRoot must hold only [A-Za-z0-9-._~!$&'()*+:@/]: '/has space?q=1#f' holds ' '",
         "Setting config contextRoot = /has space?q=1#f", text("/app")},
        {"docroot", text(missing), "docroot must exist: " + missing,
         "Setting config docroot = " + missing, text("")},
        {"docroot", text(""), "", "Setting config docroot = ", text("")},
        {"apiKey", text("012345678"), kApiKeyError, "Setting config apiKey = ", text("")},
        {"apiKey", text("0123456789"), "", "Setting config apiKey = ", text("0123456789")},
        {"autostartEnabled", true, "", "Setting config autostartEnabled = 1", true},
    };
    auto plugin = addPlugin("p");
    makeConnector();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record + (c.error.empty() ? "" : " (refused)"));
        const std::string notification = "connectorConfigurationChanging " + c.key;
        // The plug-in collects calls over all rows, so only the increase caused by this row is
        // compared.
        const std::size_t before = countOf(plugin->calls(), notification);
        // Clearing makes the first record found below belong to this row.
        logs.clear();

        EXPECT_EQ(errorOf([&] { connector->setConfig(c.key, c.value); }), c.error);
        // The first record holds the value as it was given, "app/" and not "/app", and it is there
        // for refused values too. That shows it is written before the value is checked or
        // normalised.
        EXPECT_EQ(logs.messages("connector::lifecycle", 8).at(0), c.record);
        EXPECT_EQ(countOf(plugin->calls(), notification), before + (c.error.empty() ? 1 : 0));
        EXPECT_EQ(connector->getConfig(c.key), c.afterward);
    }
}

TEST_F(ConnectorConfig, KeysOutsideTheTableAreNeverAdded) {
    auto plugin = addPlugin("p");
    makeConnector();
    EXPECT_EQ(errorOf([&] { connector->setConfig("newKey", std::uint16_t{1}); }),
              "Invalid config type for key: newKey");
    // The attempt is logged although it is refused.
    EXPECT_TRUE(logs.contains("Setting config newKey = 1"));
    EXPECT_EQ(connector->getAllConfig(), connector::testing::expectedDefaults());
    EXPECT_EQ(countOf(plugin->calls(), "connectorConfigurationChanging newKey"), 0u);
}

// A notification normally follows only an accepted value. A refused API key is the exception when
// it wipes a stored one, since plug-ins would otherwise go on using a key that is no longer in
// force.
TEST_F(ConnectorConfig, RefusedApiKeyAlsoClearsTheKeyInUseAndTellsThePlugins) {
    struct Row {
        const char* stored;  // the key in use before
        const char* given;
        bool notified;  // a plug-in hears of the change
    };
    // "has space1" has ten characters, long enough, so its blank alone is the reason for refusal;
    // "012345678" has nine and fails on length.
    const Row rows[] = {
        {"validKey-0123", "has space1", true},  // the stored key was cleared
        {"", "has space1", false},              // nothing changed
        {"validKey-0123", "012345678", true},
    };
    auto plugin = std::make_shared<ReadingPlugin>("reader");
    registerService<lifecycle::ExtendedLifecyclePlugin>(plugin);
    plugin->connector = makeConnector();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.stored) + " then " + row.given);
        connector->setConfig("apiKey", text(row.stored));
        // Storing the row's first key notifies the plug-in as well, so what it saw until here is
        // dropped.
        plugin->seen.clear();
        logs.clear();

        EXPECT_EQ(errorOf([&] { connector->setConfig("apiKey", text(row.given)); }), kApiKeyError);
        EXPECT_EQ(connector->getConfig("apiKey"), text(""));
        EXPECT_TRUE(logs.contains("API key not enabled because of invalid key value"));
        // The plug-in reads the cleared key from inside its notification.
        EXPECT_EQ(plugin->seen,
                  row.notified ? std::vector<ConfigValue>{text("")} : std::vector<ConfigValue>{});
    }
    plugin->connector.reset();
}

TEST_F(ConnectorConfig, PluginsReadTheStoredValueFromTheirNotification) {
    auto plugin = std::make_shared<ReadingPlugin>("reader");
    registerService<lifecycle::ExtendedLifecyclePlugin>(plugin);
    plugin->connector = makeConnector();

    connector->setConfig("contextRoot", text("/a/b/../c/"));
    connector->setConfig("port", std::uint16_t{9000});
    // The plug-in sees "/a/c", the normalised form, and not the text passed to setConfig.
    EXPECT_EQ(plugin->seen, (std::vector<ConfigValue>{text("/a/c"), std::uint16_t{9000}}));
    plugin->connector.reset();
}

// Changes made through setConfig last through a start but not through a stop, after which the
// configuration is built again from the defaults and the current environment.
TEST_F(ConnectorConfig, StopBringsBackTheEnvironment) {
    environment.set("QX_CONNECTOR_PORT", "31415");
    makeConnector();
    connector->setConfig("port", std::uint16_t{9000});
    connector->setConfig("autostartEnabled", true);
    connector->setDeploymentSelection({{"profile", {"other", true}}});
    // Read afresh at the rebuild, not remembered from construction.
    environment.set("QX_CONNECTOR_CONTEXT_ROOT", "ctx/");

    auto started = connector->startAsync();
    ASSERT_EQ(failureOf(started), "");
    // Checked between start and stop, to show that it is the stop and not the start that discards
    // the change.
    EXPECT_EQ(connector->getConfig("port"), ConfigValue(std::uint16_t{9000}));
    auto stopped = connector->shutdown();
    ASSERT_EQ(failureOf(stopped), "");

    // autostartEnabled is back at its default because no variable was set for it, and "ctx/"
    // arrives as "/ctx", so values from the environment are normalised like those given to
    // setConfig.
    ConfigMap expected = connector::testing::expectedDefaults();
    expected["port"] = std::uint16_t{31415};
    expected["contextRoot"] = text("/ctx");
    EXPECT_EQ(connector->getAllConfig(), expected);
}

TEST_F(ConnectorConfig, ConstructionFailsOnAPortThatIsNoNumber) {
    environment.set("QX_CONNECTOR_SECURE_PORT", "abc");
    try {
        makeConnector();
        ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& e) {
        // The standard leaves the wording of std::stoi's exceptions open, so the test fixes this
        // exact text.
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
}

TEST_F(ConnectorConfig, ReportWithoutContainerEndsWithTheNote) {
    auto plugin = addPlugin("p");
    plugin->debugInfo = "plugin p: fine";
    // The key fits the length and character rules, so it is not missing from the report merely
    // because it was refused.
    environment.set("QXAPIKEY", "secretKey-0123");
    makeConnector();

    const std::string report = connector->buildDiagnosticReport();
    // The first line feed ends the plug-in's text and the second belongs to the heading, which
    // gives the blank line between them.
    EXPECT_EQ(report.rfind("plugin p: fine\n\nConfiguration: \n    ", 0), 0u) << report;
    const std::string tail = "\nMicroServices: \n    No MicroServicesContainer service!";
    // Guards the unsigned subtraction below, which would wrap around for a report shorter than the
    // tail.
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    // The line feeds on both sides make each search match a whole line, so "port=0" cannot be
    // found inside "securePort=0".
    for (const char* line : {"\n    port=0\n", "\n    connectionProfiles=[loopbackHttps]\n",
                             "\n    autostartEnabled=0\n", "\n    apiKey=\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(report.find("secretKey-0123"), std::string::npos);
}

TEST_F(ConnectorConfig, StartWritesTheReportOnTheDetailChannel) {
    makeConnector();
    auto started = connector->startAsync();
    ASSERT_EQ(failureOf(started), "");

    const auto record = reportRecord();
    ASSERT_TRUE(record.has_value());
    // No plug-in is registered, so no debug text stands between the report's heading and the
    // configuration.
    EXPECT_EQ(record->rfind(std::string(kReportHead) + "\nConfiguration: \n", 0), 0u) << *record;
    const auto services = record->find("\nMicroServices: \n");
    ASSERT_NE(services, std::string::npos);
    // The cut falls before the line feed that opens the next heading, so that one is not counted:
    // 17 in all.
    const std::string config = record->substr(0, services);
    // The heading's line feed, the two of the configuration heading, one per key.
    EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 1 + 2 + 14);
}

TEST_F(ConnectorConfig, NoReportAndNoDebugRequestWhenTheDetailChannelRefusesProgress) {
    // 0x31C without bit 8 is 0x314, so the other severities stay enabled. The guard is set before
    // the connector exists and lasts to the end of the test.
    const testing::ChannelMaskGuard mask("connector::lifecycle::detail", 0x31C & ~8u);
    auto plugin = addPlugin("p");
    makeConnector();
    auto started = connector->startAsync();
    ASSERT_EQ(failureOf(started), "");
    // Waiting for the queue gives any late report or debug request the chance to appear; checking
    // straight after the start could miss it.
    connector->flushWorkQueue().get();

    EXPECT_EQ(countOf(plugin->calls(), "getDebugInfo"), 0u);
    EXPECT_FALSE(reportRecord().has_value());
}

}  // namespace
}  // namespace connector::test
