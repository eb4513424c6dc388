/*
 * Converts text between UTF-8 and UTF-16 through Boost.Locale, dropping malformed sequences
 * instead of throwing. The two codecvt classes check their encoding name once, at construction, so
 * their convert calls run the same UTF conversion as the free functions.
 */
#include <cctype>
#include <stdexcept>
#include <string>

#include <boost/locale/encoding_utf.hpp>

#include "fl/i18n/codecvt.hpp"
#include "fl/i18n/converter.hpp"
#include "fl/i18n/ustring.hpp"

namespace fl::i18n {

namespace {

using boost::locale::conv::skip;
using boost::locale::conv::utf_to_utf;

// "UTF-8", "utf8" and the like; the name is kept as given.
std::string checkedEncoding(const std::string& encoding) {
    std::string folded;
    for (const char c : encoding) {
        if (c != '-' && c != '_') {
            // The cast matters because std::tolower is undefined for negative values other than
            // EOF, which a plain char can hold.
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    // "UTF_8" folds to "utf8" and passes; "latin1" or an empty name throws.
    if (folded != "utf8") {
        throw std::invalid_argument("Unsupported text encoding: " + encoding);
    }
    return encoding;
}

}  // namespace

codecvt_ustring_to_string::codecvt_ustring_to_string(const std::string& encoding)
    : encoding_(checkedEncoding(encoding)) {}

std::string codecvt_ustring_to_string::convert(const char16_t* begin, const char16_t* end) const {
    return utf_to_utf<char>(begin, end, skip);
}

codecvt_string_to_ustring::codecvt_string_to_ustring(const std::string& encoding)
    : encoding_(checkedEncoding(encoding)) {}

std::u16string codecvt_string_to_ustring::convert(const char* begin, const char* end) const {
    return utf_to_utf<char16_t>(begin, end, skip);
}

std::string ustring_to_utf8(const std::u16string& text) {
    return utf_to_utf<char>(text.data(), text.data() + text.size(), skip);
}

std::u16string to_ustring(const char* text) {
    // Building a std::string from a null pointer is undefined, so null becomes empty text here.
    if (text == nullptr) {
        return {};
    }
    return to_ustring(std::string(text));
}

std::u16string to_ustring(const std::string& text) {
    return utf_to_utf<char16_t>(text.data(), text.data() + text.size(), skip);
}

}  // namespace fl::i18n
