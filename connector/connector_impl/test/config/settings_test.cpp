/*
 * Checks the settings table row by row against three independent sources: the written defaults,
 * one sample per environment variable, and the way a value is rendered in the report and the log.
 * The tests walk cd::settings() and look up the counterpart of each row, then compare counts, so
 * that neither side can hold an entry the other lacks. A new setting therefore needs a default in
 * expectedDefaults and, if it has a variable, a row in samples().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigStore.hpp"
#include "config/ConfigTestSupport.hpp"
#include "config/DiagnosticReport.hpp"
#include "config/Environment.hpp"
#include "connector/testing/LogCapture.hpp"
#include "fl/i18n/ustring.hpp"

namespace {

using connector::ConfigMap;
using connector::ConfigValue;
using connector::testing::ConnectorEnvironment;
using connector::testing::expectedDefaults;
using connector::testing::LogCapture;
using TextList = std::vector<std::u16string>;
namespace cd = connector::detail;

// One text for each variable of the table, and the value it must give its key.
struct Sample {
    const char* variable;
    const char* text;
    // Must match the key of the table row that names the same variable, which ties the variable to
    // its key independently of the table.
    const char* key;
    ConfigValue value;
};

// One row per variable, no more and no fewer, since the count is compared at the end of the test
// that uses it.
const std::vector<Sample>& samples() {
    static const std::vector<Sample> rows = {
        {"QX_CONNECTOR_CONNECTION_PROFILES", "a,b", "connectionProfiles", TextList{u"a", u"b"}},
        {"QX_CONNECTOR_BUNDLELIST", "x y", "bundleList", TextList{u"x", u"y"}},
        {"QX_CONNECTOR_REST_NIMBEX_ENABLED", "true", "enableRestNimbex", std::uint16_t{1}},
        {"QX_CONNECTOR_REUSE_PORT", "true", "reusePort", std::uint16_t{1}},
        {"QX_CONNECTOR_PORT", "31415", "port", std::uint16_t{31415}},
        {"QX_CONNECTOR_SECURE_PORT", "31516", "securePort", std::uint16_t{31516}},
        {"QX_CERTFILE", "/c.pem", "certificateLocation", std::u16string(u"/c.pem")},
        {"QX_PKEYFILE", "/k.p12", "pkeyLocation", std::u16string(u"/k.p12")},
        {"QX_CONNECTOR_CONTEXT_ROOT", "app/", "contextRoot", std::u16string(u"/app")},
        {"QXAPIKEY", "0123456789ab", "apiKey", std::u16string(u"0123456789ab")},
    };
    return rows;
}

TEST(Settings, EveryRowHoldsItsWrittenDefault) {
    // Holds std::string, so two rows with the same key text collide even if their character
    // pointers differ.
    std::set<std::string> keys;
    for (const cd::Setting& setting : cd::settings()) {
        SCOPED_TRACE(setting.key);
        EXPECT_TRUE(keys.insert(setting.key).second) << "a second row";
        // The iterator is compared with end() from a second call, which is valid only while
        // expectedDefaults() returns a reference to one and the same map.
        const auto expected = expectedDefaults().find(setting.key);
        ASSERT_NE(expected, expectedDefaults().end()) << "a row this test has no default for";
        EXPECT_EQ(setting.defaultValue, expected->second);
        // Compares addresses: findSetting must return the row in the table itself, not an equal
        // copy.
        EXPECT_EQ(cd::findSetting(setting.key), &setting);
    }
    // Each row has its own key and each key has a default, so equal counts mean that no default is
    // left without a row.
    EXPECT_EQ(keys.size(), expectedDefaults().size());
    EXPECT_EQ(cd::findSetting("newKey"), nullptr);
}

TEST(Settings, EveryVariableSetsItsOwnKeyAlone) {
    std::size_t variables = 0;
    for (const cd::Setting& setting : cd::settings()) {
        SCOPED_TRACE(setting.key);
        // A variable and its parser come as a pair; a row with just one of them could not be
        // filled from the environment.
        EXPECT_EQ(setting.variable == nullptr, setting.parse == nullptr);
        if (setting.variable == nullptr) {
            continue;
        }
        ++variables;
        const auto sample = std::find_if(samples().begin(), samples().end(), [&](const Sample& s) {
            return std::string(s.variable) == setting.variable;
        });
        ASSERT_NE(sample, samples().end()) << setting.variable << " has no sample here";
        EXPECT_STREQ(sample->key, setting.key);

        ConnectorEnvironment environment;
        environment.set(sample->variable, std::string(sample->text));
        // A copy, so that changing one key leaves the shared defaults intact for the next row.
        ConfigMap expected = expectedDefaults();
        expected[sample->key] = sample->value;
        // Comparing the whole map is what proves "alone": a variable that also touched a second
        // key would fail here.
        EXPECT_EQ(cd::buildConfigFromEnvironment(), expected);
    }
    // Finds the leftover sample whose variable no row names any more; the loop alone would pass
    // over it.
    EXPECT_EQ(variables, samples().size());
}

TEST(Settings, OnlyTheApiKeyIsWithheldFromRecordsAndReport) {
    for (const cd::Setting& setting : cd::settings()) {
        SCOPED_TRACE(setting.key);
        // Converted to std::string because == between two character pointers would compare
        // addresses.
        const bool secret = std::string(setting.key) == "apiKey";
        EXPECT_EQ(setting.shown == cd::Shown::withheld, secret);

        ConfigMap one = {{setting.key, setting.defaultValue}};
        // Text settings get a marker that can be searched for, since a default such as an empty
        // text would leave nothing to find. Other types keep their default, so for them the marker
        // must be absent as well.
        if (setting.defaultValue.which() == cd::isText) {
            one[setting.key] = std::u16string(u"shown0123456");
        }
        const std::string line = cd::renderConfigurationLines(one);
        // Works in both directions: the marker must be missing for apiKey and must be present for
        // every other text setting, so withholding too much fails too.
        EXPECT_EQ(line.find("shown0123456") != std::string::npos,
                  !secret && setting.defaultValue.which() == cd::isText)
            << line;
        // Opened anew for each row, so exactly one message belongs to the call below.
        LogCapture capture;
        cd::logSettingConfig(setting.key, one.at(setting.key));
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_EQ(capture.messages().front().find("shown0123456") != std::string::npos,
                  !secret && setting.defaultValue.which() == cd::isText);
    }
}

}  // namespace
