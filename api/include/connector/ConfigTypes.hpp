#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/variant.hpp>

namespace connector {

// A configuration value: switch, port (or a switch held as 0/1), text, or list of texts.
// Text is UTF-16; pass std::u16string, since a bare u"..." literal would pick the bool.
using ConfigValue =
    boost::variant<bool, std::uint16_t, std::u16string, std::vector<std::u16string>>;
using ConfigMap = std::unordered_map<std::string, ConfigValue>;

// Selection key to (value, required): tells the micro-services container which bundles to start
// when no bundle list is configured. A bundle is selected when every key its manifest declares
// is in the selection with a value the manifest lists ("*" for any), and it declares every key
// whose `required` flag is true.
using DeploymentSelection = std::unordered_map<std::string, std::pair<std::string, bool>>;

}  // namespace connector
