#include "config/ConfigValues.hpp"

#include <cstdio>
#include <vector>

#include "connector/http/UrlPath.hpp"
#include "fl/i18n/codecvt.hpp"
#include "fl/i18n/converter.hpp"
#include "platform/Logging.hpp"

namespace connector::detail {

namespace {

bool isApiKeyCharacter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'-' || c == u'.' || c == u'_' || c == u'~';
}

}  // namespace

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

std::string utf8Of(const std::u16string& text) {
    static const fl::i18n::converter<fl::i18n::codecvt_ustring_to_string> convert("UTF-8");
    return convert(text);
}

std::u16string textFromUtf8(const std::string& text) {
    static const fl::i18n::converter<fl::i18n::codecvt_string_to_ustring> convert("UTF-8");
    return convert(text);
}

std::string configValueToString(const ConfigValue& value) {
    switch (value.which()) {
        case isBool:
            return boost::get<bool>(value) ? "1" : "0";
        case isUInt16:
            return std::to_string(boost::get<std::uint16_t>(value));
        case isText:
            return utf8Of(boost::get<std::u16string>(value));
        default: {
            std::string text = "[";
            const char* separator = "";
            for (const auto& element : boost::get<std::vector<std::u16string>>(value)) {
                text += separator;
                text += utf8Of(element);
                separator = ",";
            }
            return text + "]";
        }
    }
}

std::u16string validateApiKey(const std::u16string& key) {
    const auto n = key.size();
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
    if (path.size() < 3 || path.find("/..") == std::string::npos) {
        return;
    }
    const std::size_t length = path.size();
    std::size_t w = 0;
    std::size_t i = 0;
    while (i < length) {
        const bool dotDotSegment =
            path.compare(i, 3, "/..") == 0 && (i + 3 == length || path[i + 3] == '/');
        if (dotDotSegment) {
            if (w > 0) {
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
    const auto at = http::findNonContextRootCharacter(root);
    if (at == std::string::npos) {
        return {};
    }
    const auto hex = [](unsigned char c, const char* format) {
        char text[sizeof "byte 0xFF"];
        std::snprintf(text, sizeof text, format, static_cast<unsigned int>(c));
        return std::string(text);
    };
    // Control bytes escaped, so that a NUL cannot cut the message short nor a line feed split it.
    std::string shown = "'";
    for (const char c : root) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x20 || byte == 0x7F ? hex(byte, "\\x%02X") : std::string(1, c);
    }
    shown += "' holds ";
    const auto c = static_cast<unsigned char>(root[at]);
    return shown +
           (c >= 0x20 && c < 0x7F ? "'" + std::string(1, root[at]) + "'" : hex(c, "byte 0x%02X"));
}

}  // namespace connector::detail
