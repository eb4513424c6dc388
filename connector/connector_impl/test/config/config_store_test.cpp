/*
 * Drives the configuration store's free functions directly, without a connector: storing with its
 * type and content checks, path normalisation, rendering for the log, typed reads and the default
 * table. Most tests run a table of cases through one function under a trace that names the case.
 * Each store case starts from a fresh copy of the expected defaults and compares the whole map
 * afterwards, so a side effect on another key shows up. Where log records matter, a LogCapture is
 * opened just before the call, so that earlier records stay out of the comparison.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "config/ConfigStore.hpp"
#include "config/ConfigTestSupport.hpp"
#include "connector/testing/LogCapture.hpp"
#include "fl/i18n/ustring.hpp"

namespace {

using connector::ConfigMap;
using connector::ConfigValue;
using connector::testing::LogCapture;
using TextList = std::vector<std::u16string>;
namespace cd = connector::detail;

// Each severity is a single bit, so a channel mask can leave one out without touching the others.
constexpr int kProgress = 8;
constexpr int kSurvived = 256;
const char* const kValidKeyRecord = "API key has been set to a valid pattern";
const char* const kInvalidKeyRecord = "API key not enabled because of invalid key value";
// The raw string keeps the backslashes of the pattern as they stand in the exception text, which
// is compared in full.
const char* const kApiKeyError = R"(Invalid api key, must match: [a-zA-Z0-9\-\._~]{10,64})";

// Going through to_ustring makes the value hold the std::u16string alternative, which the text
// keys need to pass the type rule.
ConfigValue text(const std::string& utf8) {
    return fl::i18n::to_ustring(utf8);
}

// A directory that exists for the test's life.
class TempDir {
  public:
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // final name is known only after it succeeds. If it fails, the constructor throws and the
    // destructor never runs, so nothing is removed.
    TempDir() {
        std::string name = (std::filesystem::temp_directory_path() / "config_test_XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = name;
    }
    // The overload with an error code reports a failed removal there instead of throwing, which in
    // a destructor would end the whole test program.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string utf8() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// What storeConfigValue must do with one value.
struct Expect {
    // The kind decides which other member counts. The two failure kinds are kept apart because the
    // test checks the exact exception type as well as the text.
    enum Kind { stores, runtimeError, invalidArgument } kind;
    ConfigValue stored;   // for stores: the value now held under the key
    std::string message;  // for failures: the exact what()
};

Expect stores(ConfigValue value) {
    return {Expect::stores, std::move(value), {}};
}
// A key outside the table gets the same message as a key given the wrong type, so both sorts of
// row use this helper.
Expect refused(const std::string& key) {
    return {Expect::runtimeError, {}, "Invalid config type for key: " + key};
}

// A context root refused for the character `shown`.
Expect badRoot(const std::string& root, const std::string& shown) {
    // `root` is the text as the message prints it, which can differ from the input: a tab comes
    // out as the four characters \x09. `shown` is either the quoted character or, for control and
    // non-ASCII input, a byte such as "byte 0xC3".
    return {Expect::invalidArgument,
            {},
            "contextRoot must hold only [A-Za-z0-9-._~!$&'()*+:@/]: '" + root + "' holds " + shown};
}

// The label goes only into the failure trace; the other members are the arguments of the call and
// its outcome.
struct StoreCase {
    std::string label;
    std::string key;
    ConfigValue value;
    Expect expect;
};

// Some rows hold the path of `dir`, which must still exist when they are run, or the row for an
// existing docroot would fail.
std::vector<StoreCase> storeCases(const TempDir& dir) {
    // Ten characters is the shortest non-empty key accepted, and these ten include all four
    // permitted punctuation marks. The next constant sits on the upper bound.
    const std::u16string key10 = u"aB3-._~xyZ";
    const std::u16string key1024(1024, u'k');
    // A name inside a freshly made directory cannot exist yet. Its two-byte UTF-8 letter also
    // shows that the path comes back intact in the error message.
    const std::string missing = dir.utf8() + "/m\xC3\xBCssing";
    // The context root rows also fix an order of steps: characters are checked before dot-dot is
    // resolved. "/x y/.." would normalise to the empty root, yet it is refused for its blank. The
    // message quotes the text as given, without an added leading slash or a stripped trailing one.
    return {
        // The type rule, for every alternative and for keys outside the table.
        {"port bool", "port", true, refused("port")},
        {"port text", "port", text("8080"), refused("port")},
        {"port number", "port", std::uint16_t{8080}, stores(std::uint16_t{8080})},
        {"reusePort bool", "reusePort", true, refused("reusePort")},
        {"reusePort one", "reusePort", std::uint16_t{1}, stores(std::uint16_t{1})},
        {"autostart number", "autostartEnabled", std::uint16_t{1}, refused("autostartEnabled")},
        {"autostart bool", "autostartEnabled", true, stores(true)},
        {"bundleList text", "bundleList", text("a,b"), refused("bundleList")},
        {"bundleList list", "bundleList", TextList{u"a", u"b"}, stores(TextList{u"a", u"b"})},
        {"certificate list", "certificateLocation", TextList{}, refused("certificateLocation")},
        {"unknown key", "newKey", std::uint16_t{1}, refused("newKey")},
        {"wrong case key", "Port", std::uint16_t{1}, refused("Port")},
        // Context root: normalised before it is stored.
        {"contextRoot relative", "contextRoot", text("app/"), stores(text("/app"))},
        {"contextRoot slash", "contextRoot", text("/"), stores(text(""))},
        {"contextRoot above root", "contextRoot", text("/a/../.."), stores(text(""))},
        {"contextRoot dot-dot", "contextRoot", text("/a/b/../c/"), stores(text("/a/c"))},
        {"contextRoot bool", "contextRoot", false, refused("contextRoot")},
        // Context root: only what a URL path carries raw, or URLs would break at it.
        {"contextRoot sub-delims, colon and at", "contextRoot", text("/a-._~!$&'()*+:@z/b/"),
         stores(text("/a-._~!$&'()*+:@z/b"))},
        // ... less what would end or split the session cookie's Path attribute.
        {"contextRoot semicolon", "contextRoot", text("/x;Path=/"), badRoot("/x;Path=/", "';'")},
        {"contextRoot comma", "contextRoot", text("/a,b"), badRoot("/a,b", "','")},
        {"contextRoot equals", "contextRoot", text("/a=b"), badRoot("/a=b", "'='")},
        {"contextRoot blank", "contextRoot", text("/has space"), badRoot("/has space", "' '")},
        {"contextRoot query", "contextRoot", text("/app?q=1"), badRoot("/app?q=1", "'?'")},
        {"contextRoot fragment", "contextRoot", text("/app#f"), badRoot("/app#f", "'#'")},
        {"contextRoot percent", "contextRoot", text("/a%20b"), badRoot("/a%20b", "'%'")},
        {"contextRoot backslash", "contextRoot", text("\\app"), badRoot("\\app", "'\\'")},
        {"contextRoot bracket", "contextRoot", text("/[x]"), badRoot("/[x]", "'['")},
        {"contextRoot quote", "contextRoot", text("/\"x\""), badRoot("/\"x\"", "'\"'")},
        {"contextRoot tab", "contextRoot", text("/a\tb"), badRoot("/a\\x09b", "byte 0x09")},
        {"contextRoot nul", "contextRoot", text(std::string("/a\0b", 4)),
         badRoot("/a\\x00b", "byte 0x00")},
        {"contextRoot non-ascii", "contextRoot", text("\xC3\xBC/x/"),
         badRoot("\xC3\xBC/x/", "byte 0xC3")},
        {"contextRoot blank in a segment that dot-dot removes", "contextRoot", text("/x y/.."),
         badRoot("/x y/..", "' '")},
        // Document root: must exist unless empty.
        {"docroot empty", "docroot", text(""), stores(text(""))},
        {"docroot existing", "docroot", text(dir.utf8()), stores(text(dir.utf8()))},
        {"docroot missing",
         "docroot",
         text(missing),
         {Expect::invalidArgument, {}, "docroot must exist: " + missing}},
        // API key: length 0 or 10 to 1024, characters [A-Za-z0-9._~-].
        {"apiKey empty", "apiKey", std::u16string(), stores(std::u16string())},
        {"apiKey 10", "apiKey", key10, stores(key10)},
        {"apiKey 1024", "apiKey", key1024, stores(key1024)},
        {"apiKey 9", "apiKey", std::u16string(9, u'k'), {Expect::runtimeError, {}, kApiKeyError}},
        {"apiKey 1025",
         "apiKey",
         std::u16string(1025, u'k'),
         {Expect::runtimeError, {}, kApiKeyError}},
        {"apiKey space",
         "apiKey",
         std::u16string(u"abcde fghij"),
         {Expect::runtimeError, {}, kApiKeyError}},
        {"apiKey only space",
         "apiKey",
         std::u16string(u" "),
         {Expect::runtimeError, {}, kApiKeyError}},
        {"apiKey non-ascii letter",
         "apiKey",
         std::u16string(u"abcde\u00E4fghij"),
         {Expect::runtimeError, {}, kApiKeyError}},
        {"apiKey slash",
         "apiKey",
         std::u16string(u"abcdefghij/"),
         {Expect::runtimeError, {}, kApiKeyError}},
        // No checks for the other text keys.
        {"certificateString", "certificateString", text("-----BEGIN"), stores(text("-----BEGIN"))},
        {"certificate missing file", "certificateLocation", text(missing), stores(text(missing))},
    };
}

// typeid on a reference to a polymorphic type gives the dynamic type, so a class derived from E
// does not count. A catch clause for E would let it pass.
template <class E>
bool isExactly(const std::exception& e) {
    return typeid(e) == typeid(E);
}

// One try block serves both outcomes: the lines after the call run only when nothing was thrown,
// and the handler runs for the failures. An ASSERT that fails in either part ends the test, so
// later rows are not run.
TEST(StoreConfigValue, AppliesTypeRuleValidationAndNormalisation) {
    const TempDir dir;
    for (const auto& c : storeCases(dir)) {
        SCOPED_TRACE(c.label);
        // A new copy per row keeps an accepted value from leaking into the next row.
        ConfigMap store = connector::testing::expectedDefaults();
        const ConfigMap before = store;
        try {
            cd::storeConfigValue(store, c.key, c.value);
            ASSERT_EQ(c.expect.kind, Expect::stores) << "stored, should have failed";
            EXPECT_EQ(store.at(c.key), c.expect.stored);
            // Putting the default back under this one key makes the whole-map comparison below a
            // check on all the other keys.
            store[c.key] = before.at(c.key);
            EXPECT_EQ(store, before) << "another key changed";
        } catch (const std::exception& e) {
            ASSERT_NE(c.expect.kind, Expect::stores) << e.what();
            EXPECT_EQ(e.what(), c.expect.message);
            EXPECT_TRUE(c.expect.kind == Expect::runtimeError ? isExactly<std::runtime_error>(e)
                                                              : isExactly<std::invalid_argument>(e))
                << typeid(e).name();
            // This holds for refused API keys as well, because the default key is already empty
            // and clearing it changes nothing. The next test starts from a stored key to make the
            // clearing visible.
            EXPECT_EQ(store, before) << "a failure changed the store";
        }
    }
}

// A refused API key is the failure that does alter the store: the old key must not stay in force
// after an attempt to replace it.
TEST(StoreConfigValue, RefusedApiKeyClearsTheStoredOne) {
    ConfigMap store = connector::testing::expectedDefaults();
    const std::u16string good = u"0123456789abc";
    cd::storeConfigValue(store, "apiKey", good);
    // Without a stored key to start from, the empty value found at the end would prove nothing.
    ASSERT_EQ(store.at("apiKey"), ConfigValue(good));

    // Opened after the good key was stored, so the record of that success is not captured.
    LogCapture capture;
    try {
        cd::storeConfigValue(store, "apiKey", std::u16string(u"short"));
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kApiKeyError);
    }
    EXPECT_EQ(store.at("apiKey"), ConfigValue(std::u16string()));
    // Comparing with a one-element list also rules out a second record of this severity.
    EXPECT_EQ(capture.messages("connector::lifecycle", kSurvived),
              std::vector<std::string>{kInvalidKeyRecord});
}

// The API key rule over lengths and characters; each call writes exactly one record.
TEST(ValidateApiKey, AcceptsLengthsAndCharactersOfThePattern) {
    // An empty key counts as valid, so for it the return value looks the same as for a refusal;
    // only the log record tells the two apart.
    struct Case {
        std::u16string key;
        bool valid;
    };
    std::vector<Case> cases;
    // The lengths straddle both limits, 9, 10, 11 and 1023, 1024, 1025, and include 0, which is
    // accepted although 1 is not.
    for (const std::size_t length : {0, 1, 9, 10, 11, 64, 65, 1023, 1024, 1025, 4096}) {
        const bool valid = length == 0 || (length >= 10 && length <= 1024);
        cases.push_back({std::u16string(length, u'Z'), valid});
    }
    // The string has 66 characters (26 + 26 + 10 + 4), so it is itself a key of valid length and
    // is tested whole first.
    const std::u16string allowed =
        u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    cases.push_back({allowed, true});
    // Ten copies give the shortest valid length, so the result depends on the character alone.
    for (const char16_t c : allowed) {
        cases.push_back({std::u16string(10, c), true});
    }
    // Refused anywhere: first, middle and last position.
    for (const char16_t c : {u' ', u'+', u'/', u'@', u':', u'!', u'*', u'%', u'=', u'\\', u'\t',
                             u'\0', u'\u00E4', u'\u00DF', u'\u0430', u'\uFF21', char16_t{0xD83D}}) {
        // Eleven units keep the length valid, so a refusal can only come from the character put at
        // index 0, 5 or 10. The set holds letters that look like permitted ones, U+0430 and
        // U+FF21, and a lone high surrogate.
        for (const std::size_t at : {0, 5, 10}) {
            std::u16string key(11, u'k');
            key[at] = c;
            cases.push_back({key, false});
        }
    }
    // The emoji takes two UTF-16 units, giving a key of 12: valid in length, refused for its
    // surrogates.
    cases.push_back({u"abcdefghij\U0001F600", false});

    for (const auto& c : cases) {
        // The trace cuts the key to 20 bytes, since keys run up to 4096 characters, and adds the
        // full length to tell them apart.
        SCOPED_TRACE(fl::i18n::ustring_to_utf8(c.key).substr(0, 20) + " length " +
                     std::to_string(c.key.size()));
        LogCapture capture;
        // validateApiKey reports a refusal by returning an empty string; the exception seen by
        // callers of storeConfigValue is not raised here.
        EXPECT_EQ(cd::validateApiKey(c.key), c.valid ? c.key : std::u16string());
        const auto records = capture.records();
        // The assertion must come first, as the lines below index the first record.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].channel, "connector::lifecycle");
        EXPECT_EQ(records[0].severity, c.valid ? kProgress : kSurvived);
        EXPECT_EQ(records[0].message, c.valid ? kValidKeyRecord : kInvalidKeyRecord);
    }
}

// A dot-dot segment removes the segment before it together with one slash, and at the root it
// removes only itself. In "/a//../b" the segment removed is the empty one between the slashes,
// which leaves "/a/b". Single dots, triple dots and names that merely begin with two dots stay. A
// missing leading slash is added, and normalizeContextRoot then also strips all trailing slashes,
// so "//" becomes the empty root.
TEST(NormalizePath, ResolvesOnlyDotDotSegments) {
    struct Case {
        std::string in;
        std::string path;         // after normalizePath
        std::string contextRoot;  // after normalizeContextRoot
    };
    const Case cases[] = {
        {"", "/", ""},
        {"/", "/", ""},
        {"//", "//", ""},
        {"/a//", "/a//", "/a"},
        {"/a/b/..//", "/a//", "/a"},
        {"app", "/app", "/app"},
        {"app/", "/app/", "/app"},
        {"ab", "/ab", "/ab"},
        {"/a/b/../c/", "/a/c/", "/a/c"},
        {"/a/..", "", ""},
        {"/a/../..", "", ""},
        {"/..", "", ""},
        {"../x", "/x", "/x"},
        {"/a/b/../../c", "/c", "/c"},
        {"/a/b/..", "/a", "/a"},
        {"/a//../b", "/a/b", "/a/b"},
        {"/a/./b/", "/a/./b/", "/a/./b"},
        {"/a/.../b", "/a/.../b", "/a/.../b"},
        {"/a/..b/c", "/a/..b/c", "/a/..b/c"},
        {"/x/..b/../y", "/x/y", "/x/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.in + "'");
        // normalizePath edits its argument in place, so it gets a copy; normalizeContextRoot
        // returns its result and leaves the case's input alone.
        std::string path = c.in;
        cd::normalizePath(path);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(cd::normalizeContextRoot(c.in), c.contextRoot);
    }
}

// Booleans render as digits, and list items are joined by bare commas. An empty list gives "[]",
// while two empty items give "[,]".
TEST(ConfigValueToString, RendersEachAlternative) {
    const std::pair<ConfigValue, std::string> cases[] = {
        {false, "0"},
        {true, "1"},
        {std::uint16_t{0}, "0"},
        {std::uint16_t{65535}, "65535"},
        {std::u16string(), ""},
        {std::u16string(u"Gr\u00FC\u00DF \U0001F600"), "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"},
        {TextList{}, "[]"},
        {TextList{u"a", u"b"}, "[a,b]"},
        {TextList{u"", u""}, "[,]"},
        {TextList{u"x y", u"\u00FC"}, "[x y,\xC3\xBC]"},
    };
    for (const auto& [value, rendered] : cases) {
        EXPECT_EQ(cd::configValueToString(value), rendered);
    }
}

// The API key still gets its record, but with nothing after the equals sign, so the log shows that
// a change was asked for without showing the value. Keys outside the table are logged like the
// others, since this function makes no check.
TEST(LogSettingConfig, WritesKeyAndRenderedValueButNoApiKey) {
    struct Case {
        std::string key;
        ConfigValue value;
        std::string record;
    };
    const Case cases[] = {
        {"port", std::uint16_t{8080}, "Setting config port = 8080"},
        {"bundleList", TextList{u"a", u"b"}, "Setting config bundleList = [a,b]"},
        {"bundleList", TextList{}, "Setting config bundleList = []"},
        {"autostartEnabled", true, "Setting config autostartEnabled = 1"},
        {"newKey", text("v"), "Setting config newKey = v"},
        {"apiKey", std::u16string(u"secretKey0123"), "Setting config apiKey = "},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        cd::logSettingConfig(c.key, c.value);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u) << c.record;
        EXPECT_EQ(records[0].channel, "connector::lifecycle");
        EXPECT_EQ(records[0].severity, kProgress);
        EXPECT_EQ(records[0].message, c.record);
    }
}

TEST(TypedReaders, ConvertTheValueOrNameTheHeldType) {
    // A copy, because expectedDefaults hands out one shared constant map.
    ConfigMap config = connector::testing::expectedDefaults();
    config["port"] = std::uint16_t{31415};
    config["contextRoot"] = text("/\xC3\xBC");
    // The empty item in the middle must survive the conversion, so the list read back still has
    // three entries.
    config["bundleList"] = TextList{u"one", u"", u"\u00FC"};

    EXPECT_EQ(cd::configAsUInt16(config, "port"), 31415);
    EXPECT_EQ(cd::configAsText(config, "contextRoot"), u"/\u00FC");
    EXPECT_EQ(cd::configAsUtf8(config, "contextRoot"), "/\xC3\xBC");
    EXPECT_EQ(cd::configAsUtf8List(config, "bundleList"),
              (std::vector<std::string>{"one", "", "\xC3\xBC"}));
    EXPECT_TRUE(cd::configAsUtf8List(connector::testing::expectedDefaults(), "bundleList").empty());

    const std::string prefix = "Invalid Connector config value type specified for key: ";
    // The message names the type the value holds, not the type asked for: reading the boolean
    // autostartEnabled as a number reports "bool". The lambdas capture `config` by reference and
    // are run while it is alive.
    const std::pair<std::function<void()>, std::string> failures[] = {
        {[&] { cd::configAsUInt16(config, "autostartEnabled"); }, "autostartEnabled, bool"},
        {[&] { cd::configAsText(config, "port"); }, "port, std::uint16_t"},
        {[&] { cd::configAsUtf8(config, "bundleList"); },
         "bundleList, std::vector<std::u16string>"},
        {[&] { cd::configAsUtf8List(config, "docroot"); }, "docroot, std::u16string"},
    };
    for (const auto& [read, tail] : failures) {
        try {
            read();
            // ADD_FAILURE records the failure and carries on, so the remaining readers are still
            // tried.
            ADD_FAILURE() << "no failure for " << tail;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), prefix + tail);
        }
    }
    // An absent key has its own message, distinct from that of a wrong type.
    try {
        cd::configAsText(config, "nope");
        ADD_FAILURE() << "absent key read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown Connector config key: nope");
    }
}

// Comparing whole maps catches missing and extra keys as well as a default of the wrong
// alternative: a boolean false does not equal a uint16 zero.
TEST(DefaultConfig, HoldsTheFourteenKeysWithTheirDefaults) {
    EXPECT_EQ(cd::defaultConfig(), connector::testing::expectedDefaults());
}

}  // namespace
