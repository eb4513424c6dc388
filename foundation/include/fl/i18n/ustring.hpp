#pragma once

// Shorthands for the UTF-8 conversions; invalid input is skipped as described in codecvt.hpp.

#include <string>

namespace fl::i18n {

std::string ustring_to_utf8(const std::u16string& text);

// Narrow text is taken as UTF-8. A null pointer gives an empty string.
std::u16string to_ustring(const char* text);
std::u16string to_ustring(const std::string& text);

}  // namespace fl::i18n
