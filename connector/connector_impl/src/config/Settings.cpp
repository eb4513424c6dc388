#include "config/Settings.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "config/ConfigValues.hpp"
#include "connector/http/UrlPath.hpp"
#include "fl/i18n/ustring.hpp"
#include "platform/Logging.hpp"

namespace connector::detail {

namespace {

using TextList = std::vector<std::u16string>;

// Only the exact text "true" switches on.
ConfigValue parseSwitch(const char* /*variable*/, const std::string& text) {
    return static_cast<std::uint16_t>(text == "true" ? 1 : 0);
}

// Says which variable failed, with what text and why, before the failure leaves: a connector that
// cannot be constructed is otherwise only "not in registry".
template <class Failure>
[[noreturn]] void refusePort(const char* name, const std::string& text, const char* reason) {
    FOUNDATION_LOG(lifecycleLog(), severity::error)
        << name << " = '" << text << "' is not a port number (0 to 65535): " << reason;
    throw Failure(reason);
}

// std::stoi's reading (leading blanks, a sign, digits up to the first other character); a number
// outside 0..65535 fails as one outside int's range does, with the standard library's failures
// retold in fixed words (libstdc++ says only "stoi").
ConfigValue parsePort(const char* variable, const std::string& text) {
    constexpr char notANumber[] = "invalid stoi argument";
    constexpr char outOfRange[] = "stoi argument out of range";
    int number = 0;
    try {
        number = std::stoi(text);
    } catch (const std::invalid_argument&) {
        refusePort<std::invalid_argument>(variable, text, notANumber);
    } catch (const std::out_of_range&) {
        refusePort<std::out_of_range>(variable, text, outOfRange);
    }
    if (number < 0 || number > 65535) {
        refusePort<std::out_of_range>(variable, text, outOfRange);
    }
    return static_cast<std::uint16_t>(number);
}

// Every ',' and ' ' separates; neighbouring separators leave empty names between them.
TextList nameList(const std::string& text) {
    TextList names;
    // A view, not a std::u16string from the literal: GCC 12 at -O2 and above reports a bogus
    // -Warray-bounds on that copy.
    static constexpr std::u16string_view separators = u", ";
    const std::u16string wide = fl::i18n::to_ustring(text.c_str());
    boost::split(names, wide, boost::is_any_of(separators), boost::token_compress_off);
    return names;
}

ConfigValue parseNameList(const char* /*variable*/, const std::string& text) {
    return nameList(text);
}

ConfigValue parseProfilesOverride(const char* /*variable*/, const std::string& text) {
    TextList names = nameList(text);
    FOUNDATION_LOG(lifecycleLog(), severity::progress) << "connectionProfiles override = " << text;
    return names;
}

ConfigValue parseText(const char* /*variable*/, const std::string& text) {
    return fl::i18n::to_ustring(text.c_str());
}

// Converted before it is checked and normalised: bytes the conversion drops could otherwise leave
// a trailing "/" or join ".." behind the normalisation ("/a/.\x80." would become "/a/..").
// A root that a URL path cannot carry raw is no error here, as an invalid API key is none: it is
// logged and the root stays empty.
ConfigValue parseContextRoot(const char* variable, const std::string& text) {
    const std::string converted = fl::i18n::ustring_to_utf8(fl::i18n::to_ustring(text));
    if (const std::string fault = contextRootFault(converted); !fault.empty()) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived)
            << variable << " is not a context root (only "
            << connector::http::kContextRootCharacters << "): " << fault
            << "; the context root stays empty";
        return std::u16string();
    }
    return fl::i18n::to_ustring(normalizeContextRoot(converted));
}

ConfigValue parseApiKey(const char* /*variable*/, const std::string& text) {
    return validateApiKey(fl::i18n::to_ustring(text.c_str()));
}

}  // namespace

const std::vector<Setting>& settings() {
    namespace k = config_keys;
    using S = Shown;
    static const std::vector<Setting> table = {
        // key                  variable                 default
        //   parser                 shown      dump line
        {k::connectionProfiles, env::connectionProfiles, TextList{u"loopbackHttps"},
         parseProfilesOverride, S::value, 5},
        {k::bundleList, env::bundleList, TextList{}, parseNameList, S::value, 1},
        {k::enableRestNimbex, env::restNimbexEnabled, std::uint16_t{0}, parseSwitch, S::value, 2},
        {k::reusePort, env::reusePort, std::uint16_t{0}, parseSwitch, S::value, 3},
        {k::port, env::port, std::uint16_t{0}, parsePort, S::value, 4},
        {k::securePort, env::securePort, std::uint16_t{0}, parsePort, S::value, 6},
        {k::interfacesBlacklist, nullptr, TextList{u"awdl"}, nullptr, S::value, 0},
        {k::certificateLocation, env::certFile, std::u16string(), parseText, S::value, 8},
        {k::pkeyLocation, env::pkeyFile, std::u16string(), parseText, S::value, 9},
        {k::certificateString, nullptr, std::u16string(), nullptr, S::value, 0},
        {k::docroot, nullptr, std::u16string(), nullptr, S::value, 0},
        {k::contextRoot, env::contextRoot, std::u16string(), parseContextRoot, S::value, 7},
        // Not set: no key, and no validation record either.
        {k::apiKey, env::apiKey, std::u16string(), parseApiKey, S::withheld, 0},
        {k::autostartEnabled, nullptr, false, nullptr, S::value, 0},
    };
    return table;
}

const Setting* findSetting(const std::string& key) {
    for (const Setting& setting : settings()) {
        if (key == setting.key) {
            return &setting;
        }
    }
    return nullptr;
}

ConfigMap defaultConfig() {
    ConfigMap config;
    for (const Setting& setting : settings()) {
        config.emplace(setting.key, setting.defaultValue);
    }
    return config;
}

}  // namespace connector::detail
