#include "config/Environment.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "config/ConfigStore.hpp"
#include "connector/http/UrlPath.hpp"
#include "fl/i18n/ustring.hpp"
#include "platform/Logging.hpp"

namespace connector::detail {

namespace {

using TextList = std::vector<std::u16string>;
using Variable = std::optional<std::string>;

// Copied at once: a later getenv may reuse the buffer.
Variable readVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? Variable(value) : std::nullopt;
}

// Only the exact text "true" switches on.
std::uint16_t parseSwitch(const Variable& text) {
    return text && *text == "true" ? 1 : 0;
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
std::uint16_t parsePort(const char* name, const Variable& text) {
    if (!text) {
        return 0;
    }
    constexpr char notANumber[] = "invalid stoi argument";
    constexpr char outOfRange[] = "stoi argument out of range";
    int number = 0;
    try {
        number = std::stoi(*text);
    } catch (const std::invalid_argument&) {
        refusePort<std::invalid_argument>(name, *text, notANumber);
    } catch (const std::out_of_range&) {
        refusePort<std::out_of_range>(name, *text, outOfRange);
    }
    if (number < 0 || number > 65535) {
        refusePort<std::out_of_range>(name, *text, outOfRange);
    }
    return static_cast<std::uint16_t>(number);
}

// Every ',' and ' ' separates; neighbouring separators leave empty names between them.
TextList parseNameList(const std::string& text) {
    TextList names;
    // A view, not a std::u16string from the literal: GCC 12 at -O2 and above reports a bogus
    // -Warray-bounds on that copy.
    static constexpr std::u16string_view separators = u", ";
    const std::u16string wide = fl::i18n::to_ustring(text.c_str());
    boost::split(names, wide, boost::is_any_of(separators), boost::token_compress_off);
    return names;
}

std::u16string parseText(const Variable& text) {
    return text ? fl::i18n::to_ustring(text->c_str()) : std::u16string();
}

// Converted before it is checked and normalised: bytes the conversion drops could otherwise leave
// a trailing "/" or join ".." behind the normalisation ("/a/.\x80." would become "/a/..").
// A root that a URL path cannot carry raw is no error here, as an invalid API key is none: it is
// logged and the root stays empty.
std::u16string parseContextRoot(const Variable& text) {
    if (!text) {
        return {};
    }
    const std::string converted = fl::i18n::ustring_to_utf8(fl::i18n::to_ustring(*text));
    if (const std::string fault = contextRootFault(converted); !fault.empty()) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived)
            << env::contextRoot << " is not a context root (only "
            << connector::http::kUrlPathCharacters << "): " << fault
            << "; the context root stays empty";
        return {};
    }
    return fl::i18n::to_ustring(normalizeContextRoot(converted));
}

}  // namespace

ConfigMap buildConfigFromEnvironment() {
    namespace k = config_keys;
    const Variable restNimbex = readVariable(env::restNimbexEnabled);
    const Variable reusePort = readVariable(env::reusePort);
    const Variable port = readVariable(env::port);
    const Variable securePort = readVariable(env::securePort);
    const Variable bundleList = readVariable(env::bundleList);
    const Variable connectionProfiles = readVariable(env::connectionProfiles);
    const Variable certFile = readVariable(env::certFile);
    const Variable pkeyFile = readVariable(env::pkeyFile);
    const Variable contextRoot = readVariable(env::contextRoot);
    const Variable apiKey = readVariable(env::apiKey);

    logEnvironment();

    ConfigMap config;
    if (connectionProfiles) {
        config[k::connectionProfiles] = parseNameList(*connectionProfiles);
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << "connectionProfiles override = " << *connectionProfiles;
    } else {
        config[k::connectionProfiles] = TextList{u"loopbackHttps"};
    }
    config[k::bundleList] = bundleList ? parseNameList(*bundleList) : TextList{};
    config[k::enableRestNimbex] = parseSwitch(restNimbex);
    config[k::reusePort] = parseSwitch(reusePort);
    config[k::port] = parsePort(env::port, port);
    config[k::securePort] = parsePort(env::securePort, securePort);
    config[k::interfacesBlacklist] = TextList{u"awdl"};
    config[k::certificateLocation] = parseText(certFile);
    config[k::pkeyLocation] = parseText(pkeyFile);
    config[k::certificateString] = std::u16string();
    config[k::docroot] = std::u16string();
    config[k::contextRoot] = parseContextRoot(contextRoot);
    // Not set: no key, and no validation record either.
    config[k::apiKey] = apiKey ? validateApiKey(parseText(apiKey)) : std::u16string();
    config[k::autostartEnabled] = false;
    return config;
}

DeploymentSelection buildDefaultDeploymentSelection() {
    return DeploymentSelection{
        {"environment", {"desktop", false}},
        {"profile", {"nimbex", false}},
        {"application", {"nimbex", false}},
    };
}

}  // namespace connector::detail
