/*
 * Picks a Content-Type from a file's name alone, by looking its lower-cased extension up in a
 * constant table; the file itself is never opened.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "StaticContentHandler.hpp"

namespace connector::static_content {

// The returned view points at a string literal, so it stays valid after the call. Only the last
// extension counts: "app.min.js" is looked up as ".js", and a file named just ".html" has no
// extension at all.
std::string_view contentTypeFor(const std::filesystem::path& file) {
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Entry table[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
    };
    std::string extension = file.extension().string();
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& entry : table) {
        if (entry.extension == extension) {
            return entry.type;
        }
    }
    // Unknown or missing extensions are announced as plain bytes.
    return "application/octet-stream";
}

}  // namespace connector::static_content
