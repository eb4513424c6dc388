#pragma once

// The connector's typed configuration: key names, defaults, rendering, validation and the
// change rules of setConfig. The connector object holds the store and its mutex; everything
// here works on a ConfigMap handed in and takes no lock.

#include <cstdint>
#include <string>
#include <vector>

#include "connector/ConfigTypes.hpp"

namespace connector::detail {

namespace config_keys {
inline constexpr char enableRestNimbex[] = "enableRestNimbex";
inline constexpr char reusePort[] = "reusePort";
inline constexpr char port[] = "port";
inline constexpr char securePort[] = "securePort";
inline constexpr char bundleList[] = "bundleList";
inline constexpr char connectionProfiles[] = "connectionProfiles";
inline constexpr char interfacesBlacklist[] = "interfacesBlacklist";
inline constexpr char certificateLocation[] = "certificateLocation";
inline constexpr char pkeyLocation[] = "pkeyLocation";
inline constexpr char certificateString[] = "certificateString";
inline constexpr char docroot[] = "docroot";
inline constexpr char contextRoot[] = "contextRoot";
inline constexpr char apiKey[] = "apiKey";
inline constexpr char autostartEnabled[] = "autostartEnabled";
}  // namespace config_keys

// The fourteen keys with their built-in defaults, as if no environment variable were set.
ConfigMap defaultConfig();

// Narrow text of a value: bool and integers in decimal, text as UTF-8, lists as "[a,b]".
std::string configValueToString(const ConfigValue& value);

// The key unchanged when it is empty or 10 to 1024 units of [A-Za-z0-9._~-]; otherwise an
// empty string. Logs which of the two it was.
std::u16string validateApiKey(const std::u16string& key);

// Resolves "/.." segments in place and makes the path start with "/".
void normalizePath(std::string& path);

// normalizePath without trailing "/"s: empty, or "/..." not ending in "/"; the root becomes empty.
std::string normalizeContextRoot(const std::string& path);

// "" when every character of `root` is one that a URL path carries raw
// (connector/http/UrlPath.hpp); otherwise the refusal's reason, naming the root and the first
// character that is not: "'/a b' holds ' '". Control bytes show as "\x0A", in the root and as
// "byte 0x0A"; a non-ASCII byte shows as "byte 0xC3".
std::string contextRootFault(const std::string& root);

// Typed reads of one key. A value of another alternative throws std::runtime_error
// "Invalid Connector config value type specified for key: <key>, <type>"; an absent key throws
// "Unknown Connector config key: <key>".
std::uint16_t configAsUInt16(const ConfigMap& config, const std::string& key);
std::u16string configAsText(const ConfigMap& config, const std::string& key);
std::string configAsUtf8(const ConfigMap& config, const std::string& key);
std::vector<std::string> configAsUtf8List(const ConfigMap& config, const std::string& key);

// The checks, normalisation and store of setConfig. On failure the store is left as it was,
// except that a refused apiKey also clears the one stored before. A contextRoot holding a
// character that a URL path cannot carry raw throws std::invalid_argument naming the value.
void storeConfigValue(ConfigMap& store, const std::string& key, ConfigValue value);

// The "Setting config" record that precedes every change; an apiKey value is left out.
void logSettingConfig(const std::string& key, const ConfigValue& value);

}  // namespace connector::detail
