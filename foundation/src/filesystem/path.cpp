#include "fl/filesystem/path.hpp"

#include <algorithm>
#include <system_error>

#include "fl/i18n/ustring.hpp"

namespace fl::filesystem {

namespace {

bool isSeparator(char16_t c) {
    return c == u'/' || c == u'\\';
}

}  // namespace

std::filesystem::path to_path(const std::u16string& path) {
#ifdef _WIN32
    return std::filesystem::path(std::wstring(path.begin(), path.end()));
#else
    // Our own conversion: std::filesystem's would throw on an unpaired surrogate.
    return std::filesystem::path(i18n::ustring_to_utf8(path));
#endif
}

bool exists(const std::u16string& path) {
    if (path.empty()) {
        return false;
    }
    std::error_code error;
    return std::filesystem::exists(to_path(path), error) && !error;
}

std::u16string parent_path(const std::u16string& path) {
    // Let std::filesystem decide on roots and names over an ASCII stand-in of the path: a backslash
    // becomes '/' and every other non-ASCII unit a letter, so no conversion can fail and the
    // parent found there is, by length, a prefix of the original text.
    std::string generic(path.size(), 'x');
    std::transform(path.begin(), path.end(), generic.begin(), [](char16_t c) {
        return c == u'\\' ? '/' : (c < 0x80 ? static_cast<char>(c) : 'x');
    });
    const auto parent = std::filesystem::path(generic).parent_path().native();
    return path.substr(0, std::min(parent.size(), path.size()));
}

namespace detail {

std::u16string make_native_form(const std::u16string& path) {
    std::u16string native = path;
#ifdef _WIN32
    std::replace(native.begin(), native.end(), u'/', u'\\');
#endif
    return native;
}

std::u16string concatenate_pathname(const std::u16string& a, const std::u16string& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty() || isSeparator(a.back())) {
        return a + b;
    }
    return a + native_separator + b;
}

}  // namespace detail

}  // namespace fl::filesystem
