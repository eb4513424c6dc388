#include "config/ConfigStore.hpp"

#include <stdexcept>
#include <utility>

#include "connector/http/UrlPath.hpp"
#include "fl/filesystem/path.hpp"
#include "fl/i18n/ustring.hpp"
#include "platform/Logging.hpp"

namespace connector::detail {

namespace {

using TextList = std::vector<std::u16string>;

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

}  // namespace

std::uint16_t configAsUInt16(const ConfigMap& config, const std::string& key) {
    return readAs<std::uint16_t>(config, key);
}

std::u16string configAsText(const ConfigMap& config, const std::string& key) {
    return readAs<std::u16string>(config, key);
}

std::string configAsUtf8(const ConfigMap& config, const std::string& key) {
    return utf8Of(readAs<std::u16string>(config, key));
}

std::vector<std::string> configAsUtf8List(const ConfigMap& config, const std::string& key) {
    const auto& list = readAs<TextList>(config, key);
    std::vector<std::string> narrow;
    narrow.reserve(list.size());
    for (const auto& element : list) {
        narrow.push_back(utf8Of(element));
    }
    return narrow;
}

void storeConfigValue(ConfigMap& store, const std::string& key, ConfigValue value) {
    const auto stored = store.find(key);
    if (stored == store.end() || stored->second.which() != value.which()) {
        throw std::runtime_error("Invalid config type for key: " + key);
    }
    if (key == config_keys::docroot) {
        const auto& path = textOf(value, key);
        if (!path.empty() && !fl::filesystem::exists(path)) {
            throw std::invalid_argument("docroot must exist: " + fl::i18n::ustring_to_utf8(path));
        }
    } else if (key == config_keys::contextRoot) {
        auto& root = textOf(value, key);
        const std::string given = utf8Of(root);
        // Refused rather than encoded: the root goes into URLs as it stands and the server
        // compares it with decoded paths, so only text that needs no encoding serves both.
        if (const std::string fault = contextRootFault(given); !fault.empty()) {
            throw std::invalid_argument(std::string("contextRoot must hold only ") +
                                        http::kContextRootCharacters + ": " + fault);
        }
        root = textFromUtf8(normalizeContextRoot(given));
    } else if (key == config_keys::apiKey) {
        auto& given = textOf(value, key);
        if (validateApiKey(given) != given) {
            // A refused key also switches off the one in use.
            stored->second = std::u16string();
            throw std::runtime_error(R"(Invalid api key, must match: [a-zA-Z0-9\-\._~]{10,64})");
        }
    }
    stored->second = std::move(value);
}

void logSettingConfig(const std::string& key, const ConfigValue& value) {
    const Setting* setting = findSetting(key);
    const bool withheld = setting != nullptr && setting->shown == Shown::withheld;
    FOUNDATION_LOG(lifecycleLog(), severity::progress)
        << "Setting config " << key << " = "
        << (withheld ? std::string() : configValueToString(value));
}

}  // namespace connector::detail
