// The configuration built from arbitrary values of the connector's environment variables.
// Input: the values of the variables below, separated by NUL; a value starting with DEL (0x7f)
// and the variables past the last value are unset.

#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "config/ConfigStore.hpp"
#include "config/Environment.hpp"
#include "connector/http/UrlPath.hpp"
#include "fl/i18n/ustring.hpp"

namespace {

namespace cd = connector::detail;
namespace fz = connector::fuzz;

// Puts the input's fields into the process environment, builds the configuration and compares it
// with expectations worked out here. Field i goes to entry i of this table, and the checks further
// down refer to entries 0 to 5 by number, so reordering the table means changing them too. The
// port error is predicted before the build; a build that fails as predicted ends the run,
// otherwise switches, ports, lists, context root and API key are checked in turn. The environment
// outlives a single input, so every entry is either set or unset each time.
const char* const variables[] = {
    cd::env::restNimbexEnabled, cd::env::reusePort,  cd::env::port,
    cd::env::securePort,        cd::env::bundleList, cd::env::connectionProfiles,
    cd::env::contextRoot,       cd::env::apiKey,     cd::env::certFile,
    cd::env::pkeyFile,
};
constexpr std::size_t variableCount = sizeof(variables) / sizeof(variables[0]);

// What std::stoi makes of the text, worked out without it: nullopt for "no number", INT_MIN-1
// standing for "beyond int".
std::optional<long long> expectedNumber(const std::string& text) {
    // Reads blanks, an optional sign, then digits, and ignores what follows them: " +80x" gives
    // 80.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // A sign needs a digit right after it, so "-" and "+ 5" are no numbers, and neither is an
    // empty text.
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
        return std::nullopt;
    }
    long long n = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        n = n * 10 + (text[i] - '0');
        // Stopping here keeps n from overflowing on long digit runs. The bound is one above
        // INT_MAX because the sign is not applied yet: 2147483648 is still valid as -2147483648.
        if (n > static_cast<long long>(INT_MAX) + 1) {
            return static_cast<long long>(INT_MIN) - 1;
        }
    }
    n = negative ? -n : n;
    // Catches the one magnitude the loop lets through for the sake of the negative side:
    // 2147483648 without a minus.
    if (n > INT_MAX || n < INT_MIN) {
        return static_cast<long long>(INT_MIN) - 1;
    }
    return n;
}

// The prefix records which exception came, so comparing strings checks its type and its message
// together. An empty result means success, and only then is config assigned. Other exceptions are
// not caught and end the run as a crash.
std::string errorOfBuild(connector::ConfigMap& config) {
    try {
        config = cd::buildConfigFromEnvironment();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument:") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range:") + e.what();
    }
    return {};
}

// Compares UTF-16 units with ASCII ranges, so letters outside ASCII are refused whatever the
// locale.
bool isApiKeyCharacter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'.' || c == u'_' || c == u'~' || c == u'-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::silenceLogs();
    // The split gives at least one field, so an empty input sets the first variable to an empty
    // text instead of leaving it unset. Fields past the table are ignored.
    auto values = fz::fields(fz::text(data, size), '\0');
    std::vector<std::optional<std::string>> set(variableCount);
    for (std::size_t i = 0; i < variableCount; ++i) {
        if (i < values.size() && (values[i].empty() || values[i][0] != '\x7f')) {
            set[i] = values[i];
            // A field cannot contain the NUL it was cut at, so the C string carries all of it and
            // set[i] equals what the environment holds. The last argument replaces the value of an
            // earlier input.
            setenv(variables[i], values[i].c_str(), 1);
        } else {
            unsetenv(variables[i]);
        }
    }

    // A port that is not a number, or not one of 0..65535, fails the whole build: first `port`,
    // then `securePort`.
    std::string expectedError;
    // The first error found wins: with port "70000" and securePort "x" the out-of-range error is
    // expected. A port set to an empty text counts as no number, while an unset one is skipped.
    for (const std::size_t i : {std::size_t{2}, std::size_t{3}}) {
        if (!set[i] || !expectedError.empty()) {
            continue;
        }
        const auto number = expectedNumber(*set[i]);
        if (!number) {
            expectedError = "invalid_argument:invalid stoi argument";
        } else if (*number < 0 || *number > 65535) {
            expectedError = "out_of_range:stoi argument out of range";
        }
    }

    connector::ConfigMap config;
    const std::string error = errorOfBuild(config);
    // Also fails when the build accepts a port it should refuse, since the error is then empty and
    // the expected one is not.
    fz::check(error == expectedError,
              "build failed with '" + error + "', expected '" + expectedError + "'");
    if (!error.empty()) {
        return 0;
    }
    // The number of keys must not depend on which variables are set.
    fz::check(config.size() == 14, "not fourteen keys");

    for (const auto& [index, key] : {std::pair{std::size_t{0}, cd::config_keys::enableRestNimbex},
                                     std::pair{std::size_t{1}, cd::config_keys::reusePort}}) {
        // Only the exact text "true" switches on; "TRUE", "1" or an unset variable give 0.
        const bool on = set[index] && *set[index] == "true";
        fz::check(cd::configAsUInt16(config, key) == (on ? 1 : 0), std::string("switch ") + key);
    }
    for (const auto& [index, key] : {std::pair{std::size_t{2}, cd::config_keys::port},
                                     std::pair{std::size_t{3}, cd::config_keys::securePort}}) {
        // Reaching this point means no port error was expected, so the optional holds a number in
        // 0..65535 and the cast loses nothing.
        const auto expected =
            set[index] ? static_cast<std::uint16_t>(*expectedNumber(*set[index])) : 0;
        fz::check(cd::configAsUInt16(config, key) == expected, std::string("port ") + key);
    }

    // Lists: one element more than separators in the converted text, none of them holding one.
    for (const auto& [index, key] :
         {std::pair{std::size_t{4}, cd::config_keys::bundleList},
          std::pair{std::size_t{5}, cd::config_keys::connectionProfiles}}) {
        const auto list = cd::configAsUtf8List(config, key);
        if (!set[index]) {
            // Defaults apply only to unset variables: no bundles, and the single profile
            // loopbackHttps. A variable set to an empty text goes on to the count below, which
            // asks for one element.
            fz::check(index == 4 ? list.empty() : list == std::vector<std::string>{"loopbackHttps"},
                      std::string("default of ") + key);
            continue;
        }
        const std::u16string wide = fl::i18n::to_ustring(set[index]->c_str());
        std::size_t separators = 0;
        for (const char16_t c : wide) {
            separators += c == u',' || c == u' ' ? 1 : 0;
        }
        // Neighbouring separators are not merged: "a, b" holds two of them and must give three
        // elements, the middle one empty.
        fz::check(list.size() == separators + 1, std::string("element count of ") + key);
        for (const auto& element : list) {
            fz::check(element.find_first_of(", ") == std::string::npos,
                      std::string("separator inside an element of ") + key);
        }
    }

    const std::string root = cd::configAsUtf8(config, cd::config_keys::contextRoot);
    fz::check(root.empty() || (root.front() == '/' && root.back() != '/'),
              "context root neither empty nor /... without a trailing /: '" + root + "'");
    fz::check(connector::http::findNonContextRootCharacter(root) == std::string::npos,
              "a context root that a URL path or a cookie Path cannot carry raw was kept: '" +
                  root + "'");

    const std::u16string key = cd::configAsText(config, cd::config_keys::apiKey);
    // A key is either absent or 10 to 1024 units long; the loop then leaves an empty key valid.
    bool keyValid = key.empty() || (key.size() >= 10 && key.size() <= 1024);
    for (const char16_t c : key) {
        keyValid = keyValid && isApiKeyCharacter(c);
    }
    fz::check(keyValid, "an invalid API key was kept");

    // The same environment gives the same configuration.
    connector::ConfigMap again;
    // The left side runs first and fills again, so the comparison sees the finished second build.
    fz::check(errorOfBuild(again).empty() && again == config, "a second build differs");
    return 0;
}
