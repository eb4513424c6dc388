/*
 * Checks, converts and renders the connector's settings, which live in a map of typed values owned
 * by the caller. The map a caller begins with, such as the one from defaultConfig, fixes the keys
 * and the type of each, because storeConfigValue refuses an absent key or a value of another type.
 * A new docroot, contextRoot or apiKey is checked further, and a contextRoot is also normalised,
 * before the entry is overwritten. Reads go through readAs, which throws on a wrong type and does
 * not convert. Text is stored as UTF-16, while path checks and rendering work on UTF-8.
 */
#include "config/ConfigStore.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "connector/http/UrlPath.hpp"
#include "fl/filesystem/path.hpp"
#include "fl/i18n/codecvt.hpp"
#include "fl/i18n/converter.hpp"
#include "fl/i18n/ustring.hpp"
#include "platform/Logging.hpp"

namespace connector::detail {

namespace {

using TextList = std::vector<std::u16string>;

// The numbers are compared with which(), so they must follow the order of the alternatives in
// ConfigValue. Reordering the variant without this list would make the switches below pick the
// wrong boost::get.
enum Alternative : int { isBool = 0, isUInt16 = 1, isText = 2, isList = 3 };

const char* alternativeName(const ConfigValue& value) {
    switch (value.which()) {
        case isBool:
            return "bool";
        case isUInt16:
            return "std::uint16_t";
        case isText:
            return "std::u16string";
        default:
            return "std::vector<std::u16string>";
    }
}

std::string toUtf8(const std::u16string& text) {
    static const fl::i18n::converter<fl::i18n::codecvt_ustring_to_string> convert("UTF-8");
    return convert(text);
}

std::u16string fromUtf8(const std::string& text) {
    static const fl::i18n::converter<fl::i18n::codecvt_string_to_ustring> convert("UTF-8");
    return convert(text);
}

// The reference points into the map, so it holds only while that entry exists.
const ConfigValue& lookup(const ConfigMap& config, const std::string& key) {
    const auto found = config.find(key);
    if (found == config.end()) {
        throw std::runtime_error("Unknown Connector config key: " + key);
    }
    return found->second;
}

// The pointer form of boost::get gives null on a mismatch instead of throwing bad_get, which lets
// the error name both the key and the type actually stored.
template <class T>
const T& readAs(const ConfigMap& config, const std::string& key) {
    const ConfigValue& value = lookup(config, key);
    if (const T* typed = boost::get<T>(&value)) {
        return *typed;
    }
    throw std::runtime_error("Invalid Connector config value type specified for key: " + key +
                             ", " + alternativeName(value));
}

// The text of a value that must hold text after the type check.
std::u16string& textOf(ConfigValue& value, const std::string& key) {
    if (auto* text = boost::get<std::u16string>(&value)) {
        return *text;
    }
    throw std::runtime_error("Invalid Connector config type for key: " + key);
}

// Tests plain ASCII ranges and no locale, so accented letters and single surrogate units are
// refused.
bool isApiKeyCharacter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'-' || c == u'.' || c == u'_' || c == u'~';
}

}  // namespace

// The spelled-out types matter: each picks the variant alternative that later changes must match.
// enableRestNimbex and reusePort are numbers here, so storing a bool under them is refused, while
// autostartEnabled takes only a bool.
ConfigMap defaultConfig() {
    namespace k = config_keys;
    return ConfigMap{
        {k::enableRestNimbex, std::uint16_t{0}},
        {k::reusePort, std::uint16_t{0}},
        {k::port, std::uint16_t{0}},
        {k::securePort, std::uint16_t{0}},
        {k::bundleList, TextList{}},
        {k::connectionProfiles, TextList{u"loopbackHttps"}},
        {k::interfacesBlacklist, TextList{u"awdl"}},
        {k::certificateLocation, std::u16string()},
        {k::pkeyLocation, std::u16string()},
        {k::certificateString, std::u16string()},
        {k::docroot, std::u16string()},
        {k::contextRoot, std::u16string()},
        {k::apiKey, std::u16string()},
        {k::autostartEnabled, false},
    };
}

std::string configValueToString(const ConfigValue& value) {
    switch (value.which()) {
        case isBool:
            return boost::get<bool>(value) ? "1" : "0";
        case isUInt16:
            return std::to_string(boost::get<std::uint16_t>(value));
        case isText:
            return toUtf8(boost::get<std::u16string>(value));
        default: {
            std::string text = "[";
            // Empty for the first element and a comma afterwards, so {a, b} gives "[a,b]" and an
            // empty list "[]". Commas inside an element are not escaped.
            const char* separator = "";
            for (const auto& element : boost::get<TextList>(value)) {
                text += separator;
                text += toUtf8(element);
                separator = ",";
            }
            return text + "]";
        }
    }
}

std::u16string validateApiKey(const std::u16string& key) {
    const auto n = key.size();
    // Empty counts as valid, which is how a caller clears the key. A refused key also comes back
    // empty, so callers tell the two apart by comparing the result with what they passed in.
    bool valid = n == 0 || (n >= 10 && n <= 1024);
    for (const char16_t c : key) {
        valid = valid && isApiKeyCharacter(c);
    }
    if (valid) {
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << "API key has been set to a valid pattern";
        return key;
    }
    FOUNDATION_LOG(lifecycleLog(), severity::survived)
        << "API key not enabled because of invalid key value";
    return {};
}

void normalizePath(std::string& path) {
    if (path.empty() || path.front() != '/') {
        path.insert(path.begin(), '/');
    }
    // A cheap way out when no ".." segment is possible. A name such as "/..a" passes this test but
    // is copied unchanged by the loop, which also demands a "/" or the end after the dots.
    if (path.size() < 3 || path.find("/..") == std::string::npos) {
        return;
    }
    const std::size_t length = path.size();
    // w is where the next kept character goes and i is the one being read. w never passes i, so
    // the path can be rewritten within its own buffer.
    std::size_t w = 0;
    std::size_t i = 0;
    while (i < length) {
        const bool dotDotSegment =
            path.compare(i, 3, "/..") == 0 && (i + 3 == length || path[i + 3] == '/');
        if (dotDotSegment) {
            if (w > 0) {
                // Drops the last kept segment by moving w back to its slash. For "/a/b/../c" the
                // ".." is met with w at 4, the search from 3 finds the slash at 2, and "/c" is
                // written there, giving "/a/c". With w at 0 there is nothing above to drop, so
                // "/../a" becomes "/a".
                const auto slash = path.rfind('/', w - 1);
                w = slash == std::string::npos ? 0 : slash;
            }
            i += 3;
        } else {
            path[w++] = path[i++];
        }
    }
    path.resize(w);
}

// Trimming comes after the ".." segments are resolved: "app/x/..//" first becomes "/app//" and
// then "/app". An empty input gains a "/" and loses it again.
std::string normalizeContextRoot(const std::string& path) {
    std::string normalized = path;
    normalizePath(normalized);
    // Every trailing "/", not just one: a root of "/" would put "//" into every URL.
    while (!normalized.empty() && normalized.back() == '/') {
        normalized.pop_back();
    }
    return normalized;
}

std::string contextRootFault(const std::string& root) {
    const auto at = http::findNonUrlPathCharacter(root);
    if (at == std::string::npos) {
        return {};
    }
    const auto hex = [](unsigned char c, const char* format) {
        // Sized for the longer of the two formats, including the terminating NUL. The unsigned
        // char parameter keeps a byte such as 0xC3 from being sign-extended to FFFFFFC3.
        char text[sizeof "byte 0xFF"];
        std::snprintf(text, sizeof text, format, static_cast<unsigned int>(c));
        return std::string(text);
    };
    // Control bytes escaped, so that a NUL cannot cut the message short nor a line feed split it.
    std::string shown = "'";
    for (const char c : root) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up stay as they are, so UTF-8 text in the quoted root remains readable.
        shown += byte < 0x20 || byte == 0x7F ? hex(byte, "\\x%02X") : std::string(1, c);
    }
    shown += "' holds ";
    const auto c = static_cast<unsigned char>(root[at]);
    // Only one byte of a multi-byte character would be shown here, so anything outside printable
    // ASCII is given as a number.
    return shown +
           (c >= 0x20 && c < 0x7F ? "'" + std::string(1, root[at]) + "'" : hex(c, "byte 0x%02X"));
}

std::uint16_t configAsUInt16(const ConfigMap& config, const std::string& key) {
    return readAs<std::uint16_t>(config, key);
}

std::u16string configAsText(const ConfigMap& config, const std::string& key) {
    return readAs<std::u16string>(config, key);
}

std::string configAsUtf8(const ConfigMap& config, const std::string& key) {
    return toUtf8(readAs<std::u16string>(config, key));
}

std::vector<std::string> configAsUtf8List(const ConfigMap& config, const std::string& key) {
    const auto& list = readAs<TextList>(config, key);
    std::vector<std::string> narrow;
    narrow.reserve(list.size());
    for (const auto& element : list) {
        narrow.push_back(toUtf8(element));
    }
    return narrow;
}

void storeConfigValue(ConfigMap& store, const std::string& key, ConfigValue value) {
    const auto stored = store.find(key);
    // Comparing the alternative's index keeps each key's type fixed for the life of the map, which
    // the typed reads rely on.
    if (stored == store.end() || stored->second.which() != value.which()) {
        throw std::runtime_error("Invalid config type for key: " + key);
    }
    if (key == config_keys::docroot) {
        const auto& path = textOf(value, key);
        // An empty docroot skips the existence test, so the setting can be cleared.
        if (!path.empty() && !fl::filesystem::exists(path)) {
            throw std::invalid_argument("docroot must exist: " + fl::i18n::ustring_to_utf8(path));
        }
    } else if (key == config_keys::contextRoot) {
        auto& root = textOf(value, key);
        const std::string given = toUtf8(root);
        // Refused rather than encoded: the root goes into URLs as it stands and the server
        // compares it with decoded paths, so only text that needs no encoding serves both.
        if (const std::string fault = contextRootFault(given); !fault.empty()) {
            throw std::invalid_argument(std::string("contextRoot must hold only ") +
                                        http::kUrlPathCharacters + ": " + fault);
        }
        // Changes only the value handed in; the store still holds the old root until the last
        // line.
        root = fromUtf8(normalizeContextRoot(given));
    } else if (key == config_keys::apiKey) {
        auto& given = textOf(value, key);
        if (validateApiKey(given) != given) {
            // A refused key also switches off the one in use.
            stored->second = std::u16string();
            throw std::runtime_error(R"(Invalid api key, must match: [a-zA-Z0-9\-\._~]{10,64})");
        }
    }
    // The one place where an accepted value enters the store. Any new check belongs above it, so
    // that a throw leaves the old value in force.
    stored->second = std::move(value);
}

void logSettingConfig(const std::string& key, const ConfigValue& value) {
    FOUNDATION_LOG(lifecycleLog(), severity::progress)
        << "Setting config " << key << " = "
        << (key == config_keys::apiKey ? std::string() : configValueToString(value));
}

}  // namespace connector::detail
