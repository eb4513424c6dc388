/*
 * Checks the two texts meant for diagnosis: the dump of environment variables to the log and the
 * report composed from plug-in text, configuration and container description. The dump tests first
 * unset the variables through ConnectorEnvironment, then compare the captured records in full,
 * order included. The report tests call the composing function directly and take its result apart
 * at the two headings, so each section can be checked alone. Both groups also make sure that the
 * API key's value does not appear.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigStore.hpp"
#include "config/ConfigTestSupport.hpp"
#include "config/DiagnosticReport.hpp"
#include "connector/testing/LogCapture.hpp"

namespace {

using connector::ConfigMap;
using connector::ConfigValue;
using connector::testing::ChannelMaskGuard;
using connector::testing::ConnectorEnvironment;
using connector::testing::LogCapture;
using TextList = std::vector<std::u16string>;
namespace cd = connector::detail;

const char* const kHeading = "Connector Environment Variables ================================";
// There is no line feed at the end, so a report without a container ends with the exclamation
// mark.
const char* const kNoContainer = "    No MicroServicesContainer service!";

// The dump's labels in their order.
const std::vector<std::string>& dumpVariables() {
    // The order is part of what is tested, as the records are compared as a list. The API key's
    // variable is left out because the dump does not mention it, not even as unset.
    static const std::vector<std::string> names = {"QX_CONNECTOR_LOAD_ALL_SERVICES",
                                                   "QX_CONNECTOR_BUNDLELIST",
                                                   "QX_CONNECTOR_REST_NIMBEX_ENABLED",
                                                   "QX_CONNECTOR_REUSE_PORT",
                                                   "QX_CONNECTOR_PORT",
                                                   "QX_CONNECTOR_CONNECTION_PROFILES",
                                                   "QX_CONNECTOR_SECURE_PORT",
                                                   "QX_CONNECTOR_CONTEXT_ROOT",
                                                   "QX_CERTFILE",
                                                   "QX_PKEYFILE"};
    return names;
}

TEST(LogEnvironment, WritesTheHeadingAndOneRecordPerVariable) {
    // Unsets the variables first, so values from the machine running the test cannot show up in
    // the dump.
    ConnectorEnvironment environment;
    LogCapture capture;
    cd::logEnvironment();

    std::vector<std::string> expected = {kHeading};
    for (const auto& name : dumpVariables()) {
        expected.push_back(name + " = not set");
    }
    // The full list is compared, so a record too many fails as well: one heading and ten variables
    // make eleven.
    EXPECT_EQ(capture.messages(), expected);
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.channel, "connector::lifecycle");
        EXPECT_EQ(record.severity, 8);
    }
}

TEST(LogEnvironment, WritesTheRawValuesButNeverTheApiKey) {
    ConnectorEnvironment environment;
    environment.set("QX_CONNECTOR_LOAD_ALL_SERVICES", std::string("true"));
    // A variable set to an empty text is not the same as an unset one: it is written as
    // "QX_CONNECTOR_PORT = " with nothing after it, not as "not set".
    environment.set("QX_CONNECTOR_PORT", std::string(""));
    // Quotes and the line feed must reach the record unescaped, even though one record then spans
    // two lines.
    environment.set("QX_CONNECTOR_CONNECTION_PROFILES", std::string("a, \"b\"\n"));
    environment.set("QX_CERTFILE", std::string("/c\xC3\xA9rt.pem"));
    // No expected entry mentions this variable, so comparing the whole list proves that neither
    // its name nor its value is written.
    environment.set("QXAPIKEY", std::string("secretApiKey0123"));
    LogCapture capture;
    cd::logEnvironment();

    const std::vector<std::string> expected = {
        kHeading,
        "QX_CONNECTOR_LOAD_ALL_SERVICES = true",
        "QX_CONNECTOR_BUNDLELIST = not set",
        "QX_CONNECTOR_REST_NIMBEX_ENABLED = not set",
        "QX_CONNECTOR_REUSE_PORT = not set",
        "QX_CONNECTOR_PORT = ",
        "QX_CONNECTOR_CONNECTION_PROFILES = a, \"b\"\n",
        "QX_CONNECTOR_SECURE_PORT = not set",
        "QX_CONNECTOR_CONTEXT_ROOT = not set",
        "QX_CERTFILE = /c\xC3\xA9rt.pem",
        "QX_PKEYFILE = not set",
    };
    EXPECT_EQ(capture.messages(), expected);
}

TEST(LogEnvironment, WritesNothingWhenTheChannelRefusesProgress) {
    ConnectorEnvironment environment;
    // 0x31C without bit 8 leaves 0x314: only the progress severity is refused, and the heading has
    // to vanish along with the variables.
    const ChannelMaskGuard mask("connector::lifecycle", 0x31C & ~8u);
    LogCapture capture;
    cd::logEnvironment();
    EXPECT_TRUE(capture.records().empty());
}

// The report taken apart at its fixed separators.
struct ReportParts {
    std::string debugText;
    std::vector<std::string> configurationLines;
    std::string microServicesText;
};

// Expects both headings, in this order. A missing one is recorded as a failure, but the function
// does not stop there.
ReportParts splitReport(const std::string& report) {
    const std::string configHead = "\nConfiguration: \n";
    const std::string servicesHead = "\nMicroServices: \n";
    const auto config = report.find(configHead);
    // The search starts at the configuration heading, so the same words inside the debug text
    // before it are not taken for the separator.
    const auto services = report.find(servicesHead, config);
    EXPECT_NE(config, std::string::npos);
    EXPECT_NE(services, std::string::npos);
    ReportParts parts;
    parts.debugText = report.substr(0, config);
    // The section lies between the end of the first heading and the start of the second. With the
    // first at 0 and 17 characters long, and the second at 28, it is 28 - 0 - 17 = 11 characters,
    // just enough for "    port=0" and its line feed.
    const std::string lines =
        report.substr(config + configHead.size(), services - config - configHead.size());
    // Each configuration line must bring its own line feed. getline below would accept a last line
    // without one, so this is checked separately.
    EXPECT_TRUE(lines.empty() || lines.back() == '\n');
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        parts.configurationLines.push_back(line);
    }
    parts.microServicesText = report.substr(services + servicesHead.size());
    return parts;
}

// Takes its argument by value and sorts that copy, leaving the caller's list in its own order.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(DiagnosticReport, DefaultConfigurationWithoutPluginsOrContainer) {
    // std::nullopt stands for having no container, which is a different case from a container with
    // an empty description.
    const std::string report =
        cd::composeDiagnosticReport("", connector::testing::expectedDefaults(), std::nullopt);

    EXPECT_EQ(report.rfind("\nConfiguration: \n    ", 0), 0u) << report;
    const std::string tail = std::string("\nMicroServices: \n") + kNoContainer;
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);

    const auto parts = splitReport(report);
    EXPECT_EQ(parts.debugText, "");
    EXPECT_EQ(parts.microServicesText, kNoContainer);
    const std::vector<std::string> expected = {
        "    enableRestNimbex=0",
        "    reusePort=0",
        "    port=0",
        "    securePort=0",
        "    bundleList=[]",
        "    connectionProfiles=[loopbackHttps]",
        "    interfacesBlacklist=[awdl]",
        "    certificateLocation=",
        "    pkeyLocation=",
        "    certificateString=",
        "    docroot=",
        "    contextRoot=",
        "    apiKey=",
        "    autostartEnabled=0",
    };
    // Both sides are sorted because this test is about content only; the order of the lines is
    // left to the test below.
    EXPECT_EQ(sorted(parts.configurationLines), sorted(expected));
}

TEST(DiagnosticReport, ListsTheStoreInItsOwnOrder) {
    ConfigMap config = connector::testing::expectedDefaults();
    config["port"] = std::uint16_t{31415};
    config["bundleList"] = TextList{u"a", u"b"};
    config["apiKey"] = std::u16string(u"verySecretKey42");
    // A lookup by key, not an expected order. The lines are written out by hand so that the code's
    // own rendering is not used to check itself.
    const std::map<std::string, std::string> lines = {
        {"enableRestNimbex", "    enableRestNimbex=0"},
        {"reusePort", "    reusePort=0"},
        {"port", "    port=31415"},
        {"securePort", "    securePort=0"},
        {"bundleList", "    bundleList=[a,b]"},
        {"connectionProfiles", "    connectionProfiles=[loopbackHttps]"},
        {"interfacesBlacklist", "    interfacesBlacklist=[awdl]"},
        {"certificateLocation", "    certificateLocation="},
        {"pkeyLocation", "    pkeyLocation="},
        {"certificateString", "    certificateString="},
        {"docroot", "    docroot="},
        {"contextRoot", "    contextRoot="},
        {"apiKey", "    apiKey="},
        {"autostartEnabled", "    autostartEnabled=0"},
    };
    const auto parts = splitReport(cd::composeDiagnosticReport("", config, std::nullopt));

    std::vector<std::string> expected;
    // Walking the same map that was rendered gives the order the report must follow, without
    // assuming what it is. A key with no line in the table makes `at` throw, which fails the test.
    for (const auto& entry : config) {
        expected.push_back(lines.at(entry.first));
    }
    EXPECT_EQ(parts.configurationLines, expected);
}

TEST(DiagnosticReport, NeverShowsTheApiKey) {
    ConfigMap config = connector::testing::expectedDefaults();
    config["apiKey"] = std::u16string(u"verySecretKey42");
    const std::string report = cd::composeDiagnosticReport("", config, std::nullopt);
    EXPECT_EQ(report.find("verySecretKey42"), std::string::npos);
    // The line for the key has to stay with an empty value. The report thus looks the same whether
    // or not a key is set.
    const auto lines = splitReport(report).configurationLines;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "    apiKey="), lines.end());
}

TEST(DiagnosticReport, EmbedsDebugTextAndContainerTextUnchanged) {
    // This text has no line feed at its end and the container's text has one; neither may be
    // altered. The line feed after the debug text is the one that opens the configuration heading.
    const std::string debug = "plugin A: ok\nplugin B: idle";
    const std::string services = "  bundle x (ACTIVE)\n  bundle y (RESOLVED)\n";
    const std::string report =
        cd::composeDiagnosticReport(debug, connector::testing::expectedDefaults(), services);
    EXPECT_EQ(report.rfind(debug + "\nConfiguration: \n", 0), 0u);
    const std::string tail = "\nMicroServices: \n" + services;
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);

    // An empty description is still the container's, not the note about its absence.
    const std::string empty =
        cd::composeDiagnosticReport("", connector::testing::expectedDefaults(), std::string());
    EXPECT_EQ(splitReport(empty).microServicesText, "");
}

TEST(RenderConfigurationLines, EmptyStoreGivesNoLines) {
    EXPECT_EQ(cd::renderConfigurationLines(ConfigMap{}), "");
    // Rendering applies no validation: the one-character key would be refused by the store, but
    // here it is simply left blank like any other.
    EXPECT_EQ(cd::renderConfigurationLines(ConfigMap{{"apiKey", std::u16string(u"k")}}),
              "    apiKey=\n");
}

}  // namespace
