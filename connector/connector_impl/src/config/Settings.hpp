#pragma once

// The connector's settings, each written once: its key, the environment variable that sets it,
// its default, how the variable's text becomes its value, and how it shows where the connector
// writes it. The defaults (defaultConfig), the build from the environment, the environment dump,
// the diagnostic report and the "Setting config" record all read this one table.
//
// Adding a setting: a key below, its variable (if any) in env::, and a row in Settings.cpp.
// The configuration tests go through every row and ask for a written-out expectation of each.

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

// The environment variables of the connector.
namespace env {
inline constexpr char restNimbexEnabled[] = "QX_CONNECTOR_REST_NIMBEX_ENABLED";
inline constexpr char reusePort[] = "QX_CONNECTOR_REUSE_PORT";
inline constexpr char port[] = "QX_CONNECTOR_PORT";
inline constexpr char securePort[] = "QX_CONNECTOR_SECURE_PORT";
inline constexpr char bundleList[] = "QX_CONNECTOR_BUNDLELIST";
inline constexpr char connectionProfiles[] = "QX_CONNECTOR_CONNECTION_PROFILES";
inline constexpr char contextRoot[] = "QX_CONNECTOR_CONTEXT_ROOT";
inline constexpr char apiKey[] = "QXAPIKEY";
inline constexpr char certFile[] = "QX_CERTFILE";
inline constexpr char pkeyFile[] = "QX_PKEYFILE";
// Set no key. The first two are read by the start work (the first is listed in the environment
// dump all the same); the third switches off the placeholder query of getUrl; the fourth holds
// the test certificates of an HTTPS profile that names none.
inline constexpr char loadAllServices[] = "QX_CONNECTOR_LOAD_ALL_SERVICES";
inline constexpr char forceStartupError[] = "QX_CONNECTOR_FORCE_STARTUP_ERROR";
inline constexpr char disablePlaceholder[] = "CONNECTOR_DISABLE_PLACEHOLDER_SEP";
inline constexpr char unittestLogDir[] = "QX_UNITTEST_LOG_DIR";
}  // namespace env

// How a setting's value shows in the report's configuration lines and the "Setting config"
// record: as it is, or not at all (the key's line stays, without the value).
enum class Shown : std::uint8_t { value, withheld };

struct Setting {
    const char* key;
    // The variable that overrides the default at every build from the environment; nullptr when
    // none does.
    const char* variable;
    ConfigValue defaultValue;
    // The value that the variable's text gives, called only when the variable is set (an empty
    // value included); nullptr when there is no variable. May log, and may throw to end the build.
    ConfigValue (*parse)(const char* variable, const std::string& text);
    Shown shown;
    // The variable's record in the environment dump, counted after the heading and
    // QX_CONNECTOR_LOAD_ALL_SERVICES from 1; 0 when the dump leaves it out.
    int dumpLine;
};

// The fourteen settings, in the order the build from the environment takes them: a failing port
// ends the build before the later rows, and each row's records come in this order. Built once,
// never changed: any thread.
const std::vector<Setting>& settings();

// The row of `key`; nullptr for a key the connector does not know.
const Setting* findSetting(const std::string& key);

// The fourteen keys with their built-in defaults, as if no environment variable were set.
ConfigMap defaultConfig();

}  // namespace connector::detail
