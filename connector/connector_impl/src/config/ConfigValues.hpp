#pragma once

// The rules for the values of the connector's configuration, on values alone: how a value reads
// as text, and what an API key and a context root may be. No lock, no store; any thread.

#include <string>

#include "connector/ConfigTypes.hpp"

namespace connector::detail {

// The alternatives of ConfigValue, by index.
enum ConfigAlternative : int { isBool = 0, isUInt16 = 1, isText = 2, isList = 3 };

// The type name of the value's alternative, as the typed readers' failures name it.
const char* alternativeName(const ConfigValue& value);

// Configuration text and UTF-8, both ways, with one converter for the whole configuration.
std::string utf8Of(const std::u16string& text);
std::u16string textFromUtf8(const std::string& text);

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

}  // namespace connector::detail
