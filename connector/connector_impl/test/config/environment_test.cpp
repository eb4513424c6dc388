/*
 * Sets environment variables, calls buildConfigFromEnvironment and checks what comes out: the
 * configuration map, the exception for a bad port and the log records written on the way. The map
 * tests start from expectedDefaults and apply just the changes a case lists, so a case also fails
 * when an unrelated key moves. The log tests open a LogCapture before the build and pass it to
 * recordsAfterDump, which cuts off the environment dump so that the remaining records can be
 * compared one by one. The last test compares the default deployment selection with literal
 * entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "config/ConfigStore.hpp"
#include "config/ConfigTestSupport.hpp"
#include "config/Environment.hpp"
#include "connector/testing/LogCapture.hpp"
#include "fl/i18n/ustring.hpp"

namespace {

using connector::ConfigMap;
using connector::ConfigValue;
using connector::DeploymentSelection;
using connector::testing::ConnectorEnvironment;
using connector::testing::LogCapture;
using TextList = std::vector<std::u16string>;
namespace cd = connector::detail;

// Severities expected in the captured records: kProgress for an accepted override or key,
// kSurvived for a value that is dropped while the build goes on, kError for one that makes the
// build throw.
constexpr int kProgress = 8;
constexpr int kSurvived = 256;
constexpr int kError = 512;
// Number of records the environment dump writes at the start of a build, heading included.
// recordsAfterDump cuts exactly this many, so when the dump gains or loses a record the log tests
// fail until this number follows.
constexpr std::size_t kDumpRecords = 11;

// Takes UTF-8, so an expected value can be spelled with the same bytes as the variable it comes
// from, as in the QX_PKEYFILE case, where \xC3\xA9 stands on both sides.
ConfigValue text(const std::string& utf8) {
    return fl::i18n::to_ustring(utf8);
}

using Variables = std::vector<std::pair<std::string, std::string>>;

// One environment and the keys in which the build must differ from the defaults.
struct EnvCase {
    // Goes into SCOPED_TRACE, so that a failure in the shared loop names its case.
    std::string label;
    Variables variables;
    // Each key must already exist in the defaults. An empty list means the build equals the
    // defaults, either because the value is ignored or because it reads as the default itself, as
    // "0" does for the port.
    std::vector<std::pair<std::string, ConfigValue>> changes;
};

// Two cases traced. The bundle list " a  b" holds three separators and so gives four entries:
// empty, "a", empty, "b"; neighbouring separators are not merged, and an empty text still gives
// one empty entry. The context root "/a/b/.\x80." loses its invalid byte first and becomes
// "/a/b/..", which then normalises to "/a"; in the opposite order the ".." would appear only after
// normalising and stay in the root.
const std::vector<EnvCase>& envCases() {
    // A local static is built at the first call, so the conversions done by text() run inside a
    // test and not during static initialisation, where the order between source files is not
    // fixed.
    static const std::vector<EnvCase> cases = {
        {"nothing set", {}, {}},
        // Switches: only the exact text "true".
        {"rest nimbex true",
         {{"QX_CONNECTOR_REST_NIMBEX_ENABLED", "true"}},
         {{"enableRestNimbex", std::uint16_t{1}}}},
        {"rest nimbex TRUE", {{"QX_CONNECTOR_REST_NIMBEX_ENABLED", "TRUE"}}, {}},
        {"rest nimbex 1", {{"QX_CONNECTOR_REST_NIMBEX_ENABLED", "1"}}, {}},
        {"rest nimbex trailing blank", {{"QX_CONNECTOR_REST_NIMBEX_ENABLED", "true "}}, {}},
        {"rest nimbex empty", {{"QX_CONNECTOR_REST_NIMBEX_ENABLED", ""}}, {}},
        {"reuse port true",
         {{"QX_CONNECTOR_REUSE_PORT", "true"}},
         {{"reusePort", std::uint16_t{1}}}},
        {"reuse port True", {{"QX_CONNECTOR_REUSE_PORT", "True"}}, {}},
        // Ports: stoi's reading, within 0..65535.
        {"port", {{"QX_CONNECTOR_PORT", "31415"}}, {{"port", std::uint16_t{31415}}}},
        {"port leading blanks", {{"QX_CONNECTOR_PORT", "  42"}}, {{"port", std::uint16_t{42}}}},
        {"port plus sign", {{"QX_CONNECTOR_PORT", "+7"}}, {{"port", std::uint16_t{7}}}},
        {"port trailing text", {{"QX_CONNECTOR_PORT", "8080x"}}, {{"port", std::uint16_t{8080}}}},
        {"port 65535", {{"QX_CONNECTOR_PORT", "65535"}}, {{"port", std::uint16_t{65535}}}},
        {"port 0", {{"QX_CONNECTOR_PORT", "0"}}, {}},
        {"port -0", {{"QX_CONNECTOR_PORT", "-0"}}, {}},
        {"secure port",
         {{"QX_CONNECTOR_SECURE_PORT", "443"}},
         {{"securePort", std::uint16_t{443}}}},
        // Name lists: every ',' and ' ' separates on its own.
        {"profiles two",
         {{"QX_CONNECTOR_CONNECTION_PROFILES", "loopbackHttp,loopbackHttps"}},
         {{"connectionProfiles", TextList{u"loopbackHttp", u"loopbackHttps"}}}},
        {"profiles comma blank",
         {{"QX_CONNECTOR_CONNECTION_PROFILES", "loopbackHttp, loopbackHttps"}},
         {{"connectionProfiles", TextList{u"loopbackHttp", u"", u"loopbackHttps"}}}},
        {"profiles empty",
         {{"QX_CONNECTOR_CONNECTION_PROFILES", ""}},
         {{"connectionProfiles", TextList{u""}}}},
        {"profiles unknown name",
         {{"QX_CONNECTOR_CONNECTION_PROFILES", "nope"}},
         {{"connectionProfiles", TextList{u"nope"}}}},
        {"bundles trailing comma",
         {{"QX_CONNECTOR_BUNDLELIST", "a,"}},
         {{"bundleList", TextList{u"a", u""}}}},
        {"bundles blanks",
         {{"QX_CONNECTOR_BUNDLELIST", " a  b"}},
         {{"bundleList", TextList{u"", u"a", u"", u"b"}}}},
        {"bundles empty", {{"QX_CONNECTOR_BUNDLELIST", ""}}, {{"bundleList", TextList{u""}}}},
        {"bundles non-ascii",
         {{"QX_CONNECTOR_BUNDLELIST", "b\xC3\xBCndle;x"}},
         {{"bundleList", TextList{u"b\u00FCndle;x"}}}},
        // Text: converted, otherwise as given.
        {"certificate files",
         {{"QX_CERTFILE", "/certs/my cert.pem"}, {"QX_PKEYFILE", "C:\\k\xC3\xA9y.p12"}},
         {{"certificateLocation", text("/certs/my cert.pem")},
          {"pkeyLocation", text("C:\\k\xC3\xA9y.p12")}}},
        {"certificate file empty", {{"QX_CERTFILE", ""}}, {}},
        // Context root: normalised.
        {"context root relative",
         {{"QX_CONNECTOR_CONTEXT_ROOT", "app/"}},
         {{"contextRoot", text("/app")}}},
        {"context root slash", {{"QX_CONNECTOR_CONTEXT_ROOT", "/"}}, {}},
        {"context root empty", {{"QX_CONNECTOR_CONTEXT_ROOT", ""}}, {}},
        {"context root dot-dot",
         {{"QX_CONNECTOR_CONTEXT_ROOT", "/a/b/../c/"}},
         {{"contextRoot", text("/a/c")}}},
        // Bytes that are not UTF-8 are dropped before normalising, never after it.
        {"context root invalid byte before dot-dot",
         {{"QX_CONNECTOR_CONTEXT_ROOT", "/a/b/.\x80."}},
         {{"contextRoot", text("/a")}}},
        {"context root invalid byte at the end", {{"QX_CONNECTOR_CONTEXT_ROOT", "/\x80"}}, {}},
        // Context root: only what a URL path carries raw; anything else leaves it empty.
        {"context root sub-delims, colon and at",
         {{"QX_CONNECTOR_CONTEXT_ROOT", "/a-._~!$&'()*+:@z"}},
         {{"contextRoot", text("/a-._~!$&'()*+:@z")}}},
        {"context root that would end the cookie's Path",
         {{"QX_CONNECTOR_CONTEXT_ROOT", "/x;Path=/"}},
         {}},
        {"context root comma", {{"QX_CONNECTOR_CONTEXT_ROOT", "/a,b"}}, {}},
        {"context root equals", {{"QX_CONNECTOR_CONTEXT_ROOT", "/a=b"}}, {}},
        {"context root blank", {{"QX_CONNECTOR_CONTEXT_ROOT", "/has space"}}, {}},
        {"context root query", {{"QX_CONNECTOR_CONTEXT_ROOT", "/app?q=1"}}, {}},
        {"context root fragment", {{"QX_CONNECTOR_CONTEXT_ROOT", "/app#f"}}, {}},
        {"context root percent", {{"QX_CONNECTOR_CONTEXT_ROOT", "/a%2Fb"}}, {}},
        {"context root non-ascii", {{"QX_CONNECTOR_CONTEXT_ROOT", "/b\xC3\xBCro"}}, {}},
        // API key: validated; an invalid one is dropped without failing the build.
        {"api key valid", {{"QXAPIKEY", "abc-DEF_12.~"}}, {{"apiKey", text("abc-DEF_12.~")}}},
        {"api key too short", {{"QXAPIKEY", "123456789"}}, {}},
        {"api key empty", {{"QXAPIKEY", ""}}, {}},
        // Not an environment variable of the configuration.
        {"load all services", {{"QX_CONNECTOR_LOAD_ALL_SERVICES", "true"}}, {}},
        {"everything",
         {{"QX_CONNECTOR_REST_NIMBEX_ENABLED", "true"},
          {"QX_CONNECTOR_REUSE_PORT", "true"},
          {"QX_CONNECTOR_PORT", "8080"},
          {"QX_CONNECTOR_SECURE_PORT", "8443"},
          {"QX_CONNECTOR_BUNDLELIST", "x,y"},
          {"QX_CONNECTOR_CONNECTION_PROFILES", "loopbackHttp"},
          {"QX_CONNECTOR_CONTEXT_ROOT", "ctx"},
          {"QXAPIKEY", "0123456789"},
          {"QX_CERTFILE", "c.pem"},
          {"QX_PKEYFILE", "k.p12"}},
         {{"enableRestNimbex", std::uint16_t{1}},
          {"reusePort", std::uint16_t{1}},
          {"port", std::uint16_t{8080}},
          {"securePort", std::uint16_t{8443}},
          {"bundleList", TextList{u"x", u"y"}},
          {"connectionProfiles", TextList{u"loopbackHttp"}},
          {"contextRoot", text("/ctx")},
          {"apiKey", text("0123456789")},
          {"certificateLocation", text("c.pem")},
          {"pkeyLocation", text("k.p12")}}},
    };
    return cases;
}

// Runs every row of envCases through one build and compares complete maps. For "port trailing
// text" the expected map is the defaults with port set to 8080, because reading stops at the "x"
// of "8080x".
TEST(BuildConfigFromEnvironment, OverridesTheDefaultsWithEachVariable) {
    for (const auto& c : envCases()) {
        SCOPED_TRACE(c.label);
        // Declared inside the loop because each case counts on starting without the variables of
        // the case before it.
        ConnectorEnvironment environment;
        for (const auto& [name, value] : c.variables) {
            environment.set(name, value);
        }
        ConfigMap expected = connector::testing::expectedDefaults();
        for (const auto& [key, value] : c.changes) {
            // Catches a misspelled key in the table: the assignment below would otherwise insert
            // it as a new entry, and the mismatch would look like a fault of the build. As an
            // ASSERT it ends the whole test, not just this case.
            ASSERT_EQ(expected.count(key), 1u) << key;
            expected[key] = value;
        }
        EXPECT_EQ(cd::buildConfigFromEnvironment(), expected);
    }
}

// The records of a build beyond the environment dump.
std::vector<connector::testing::LogRecord> recordsAfterDump(const LogCapture& capture) {
    // A function that returns a value cannot use ASSERT macros, so the count check is only an
    // EXPECT and the steps after it must cope with too few records. With none at all, at(0) throws
    // and ends the test instead of reading past the end.
    auto records = capture.records();
    EXPECT_GE(records.size(), kDumpRecords);
    EXPECT_EQ(records.at(0).message,
              "Connector Environment Variables ================================");
    // The minimum keeps the erase within the vector when the dump was too short: with 9 records it
    // removes 9 and returns an empty list, rather than stepping beyond the end.
    records.erase(records.begin(), records.begin() + std::min(records.size(), kDumpRecords));
    return records;
}

// Covers both ways a port can fail. The exception and the log record must agree on the reason, so
// both are checked against the same text.
TEST(BuildConfigFromEnvironment, RefusesPortsThatAreNoNumberOrOutOfRangeAndSaysWhich) {
    struct Case {
        const char* variable;
        const char* value;
        // True for two kinds of value that must look alike to the caller: numbers that do not fit
        // an int, such as "12345678901", and numbers that fit but lie outside 0 to 65535, such as
        // "70000" or "-1". Trailing text does not turn a range error into a format error: "65537x"
        // is read as 65537 and refused for its size.
        bool outOfRange;  // otherwise not a number
    };
    const Case cases[] = {
        {"QX_CONNECTOR_PORT", "", false},
        {"QX_CONNECTOR_PORT", "abc", false},
        {"QX_CONNECTOR_PORT", "   ", false},
        {"QX_CONNECTOR_PORT", "-", false},
        {"QX_CONNECTOR_PORT", "x80", false},
        {"QX_CONNECTOR_PORT", "70000", true},
        {"QX_CONNECTOR_PORT", "65536", true},
        {"QX_CONNECTOR_PORT", "-1", true},
        {"QX_CONNECTOR_PORT", "2147483647", true},
        {"QX_CONNECTOR_PORT", "-2147483648", true},
        {"QX_CONNECTOR_PORT", "12345678901", true},
        {"QX_CONNECTOR_PORT", "-2147483649", true},
        {"QX_CONNECTOR_SECURE_PORT", "", false},
        {"QX_CONNECTOR_SECURE_PORT", "65537x", true},
        {"QX_CONNECTOR_SECURE_PORT", "99999999999", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "='" + c.value + "'");
        ConnectorEnvironment environment;
        environment.set(c.variable, std::string(c.value));
        // Has to exist before the build, since both the dump and the error record are read from it
        // after the exception has been caught.
        LogCapture capture;
        const char* reason = c.outOfRange ? "stoi argument out of range" : "invalid stoi argument";
        try {
            cd::buildConfigFromEnvironment();
            // ADD_FAILURE does not return, unlike FAIL, so the log checks below and the remaining
            // cases still run when a bad port is accepted.
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            if (c.outOfRange) {
                // Since e refers to a polymorphic type, typeid gives the type actually thrown. The
                // comparison is exact: a class derived from std::out_of_range would fail here
                // although a catch clause for std::out_of_range would take it.
                EXPECT_EQ(typeid(e), typeid(std::out_of_range));
            } else {
                EXPECT_EQ(typeid(e), typeid(std::invalid_argument));
            }
            EXPECT_STREQ(e.what(), reason);
        }
        const auto records = recordsAfterDump(capture);
        // Must be an ASSERT, because the lines below index the first record.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].channel, "connector::lifecycle");
        EXPECT_EQ(records[0].severity, kError);
        // For the value "70000" this reads: QX_CONNECTOR_PORT = '70000' is not a port number (0 to
        // 65535): stoi argument out of range. The value is quoted as it was given, so blanks and
        // an empty text stay visible.
        EXPECT_EQ(records[0].message, std::string(c.variable) + " = '" + c.value +
                                          "' is not a port number (0 to 65535): " + reason);
    }
}

// Fixes which values leave a record, with what severity and in what order. None of these cases may
// throw, so a rejected API key or context root costs a record but not the configuration.
TEST(BuildConfigFromEnvironment, LogsTheDumpThenOverridesAndKeyChecks) {
    struct Case {
        std::string label;
        Variables variables;
        std::vector<std::pair<int, std::string>> records;  // after the dump, in order
    };
    // The expected order is that of the build, not that of setting the variables: two cases set
    // QXAPIKEY first and still expect its record last. A refused context root is reported with the
    // first character that does not fit, so "/has space?q=1" names the blank and not the "?". A
    // control character is written as an escape, which keeps the record on one line: the line feed
    // in "/a\nb" appears as \x0A.
    const Case cases[] = {
        {"nothing set", {}, {}},
        {"profiles with blank",
         {{"QX_CONNECTOR_CONNECTION_PROFILES", "loopbackHttp, loopbackHttps"}},
         {{kProgress, "connectionProfiles override = loopbackHttp, loopbackHttps"}}},
        {"profiles empty",
         {{"QX_CONNECTOR_CONNECTION_PROFILES", ""}},
         {{kProgress, "connectionProfiles override = "}}},
        {"bundle list is not logged", {{"QX_CONNECTOR_BUNDLELIST", "a,b"}}, {}},
        {"valid api key",
         {{"QXAPIKEY", "0123456789"}},
         {{kProgress, "API key has been set to a valid pattern"}}},
        {"empty api key",
         {{"QXAPIKEY", ""}},
         {{kProgress, "API key has been set to a valid pattern"}}},
        {"invalid api key",
         {{"QXAPIKEY", "123456789"}},
         {{kSurvived, "API key not enabled because of invalid key value"}}},
        {"profiles and key in build order",
         {{"QXAPIKEY", "bad key!"}, {"QX_CONNECTOR_CONNECTION_PROFILES", "noop"}},
         {{kProgress, "connectionProfiles override = noop"},
          {kSurvived, "API key not enabled because of invalid key value"}}},
        {"context root that a URL path cannot carry",
         {{"QX_CONNECTOR_CONTEXT_ROOT", "/has space?q=1"}},
         {{kSurvived,
           "QX_CONNECTOR_CONTEXT_ROOT is not a context root (only "
           "[A-Za-z0-9-._~!$&'()*+:@/]): '/has space?q=1' holds ' '; the context "
           "root stays empty"}}},
        {"context root with a line feed",
         {{"QX_CONNECTOR_CONTEXT_ROOT", "/a\nb"}},
         {{kSurvived,
           "QX_CONNECTOR_CONTEXT_ROOT is not a context root (only "
           "[A-Za-z0-9-._~!$&'()*+:@/]): '/a\\x0Ab' holds byte 0x0A; the context "
           "root stays empty"}}},
        {"context root and key in build order",
         {{"QXAPIKEY", "bad key!"}, {"QX_CONNECTOR_CONTEXT_ROOT", "#"}},
         {{kSurvived,
           "QX_CONNECTOR_CONTEXT_ROOT is not a context root (only "
           "[A-Za-z0-9-._~!$&'()*+:@/]): '#' holds '#'; the context root stays "
           "empty"},
          {kSurvived, "API key not enabled because of invalid key value"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConnectorEnvironment environment;
        for (const auto& [name, value] : c.variables) {
            environment.set(name, value);
        }
        LogCapture capture;
        // The returned map is dropped on purpose; only the records count here, and the values are
        // covered by the map test above.
        cd::buildConfigFromEnvironment();
        const auto records = recordsAfterDump(capture);
        // Equal lengths are required before the loop, which uses one index for both lists. It also
        // makes an unexpected extra record fail, as the bundle list case needs with its empty
        // expectation.
        ASSERT_EQ(records.size(), c.records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].channel, "connector::lifecycle");
            EXPECT_EQ(records[i].severity, c.records[i].first);
            EXPECT_EQ(records[i].message, c.records[i].second);
        }
    }
}

// Guards against caching: two builds in one process must each see the variables as they are at
// that moment.
TEST(BuildConfigFromEnvironment, ReadsTheEnvironmentAfreshEachTime) {
    ConnectorEnvironment environment;
    environment.set("QX_CONNECTOR_PORT", std::string("9000"));
    EXPECT_EQ(cd::buildConfigFromEnvironment().at("port"), ConfigValue(std::uint16_t{9000}));
    // Passing nullopt removes the variable, which differs from setting an empty text: an empty
    // port makes the build throw, a missing one gives the default 0.
    environment.set("QX_CONNECTOR_PORT", std::nullopt);
    EXPECT_EQ(cd::buildConfigFromEnvironment().at("port"), ConfigValue(std::uint16_t{0}));
}

TEST(BuildDefaultDeploymentSelection, HoldsTheThreeDefaultEntries) {
    // The comparison covers the whole selection, so an additional entry fails the test just as a
    // changed one does.
    const DeploymentSelection expected = {
        {"environment", {"desktop", false}},
        {"profile", {"nimbex", false}},
        {"application", {"nimbex", false}},
    };
    EXPECT_EQ(cd::buildDefaultDeploymentSelection(), expected);
}

}  // namespace
