#pragma once

// The connector's typed configuration: typed reads, the change rules of setConfig and the record
// of a change, over the keys of the settings table (config/Settings.hpp). The connector object
// holds the store and its mutex; everything here works on a ConfigMap handed in and takes no
// lock.

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigValues.hpp"
#include "config/Settings.hpp"
#include "connector/ConfigTypes.hpp"

namespace connector::detail {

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

// The "Setting config" record that precedes every change; a withheld setting's value is left out.
void logSettingConfig(const std::string& key, const ConfigValue& value);

}  // namespace connector::detail
