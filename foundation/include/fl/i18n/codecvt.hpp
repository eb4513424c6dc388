#pragma once

// Code converters between UTF-16 text (std::u16string) and narrow text. Only UTF-8 is
// supported as the narrow encoding.
//
// Invalid input is skipped, never replaced and never an error: an unpaired surrogate or a
// malformed UTF-8 sequence is left out of the result. When a sequence is cut short by a unit
// that cannot continue it, that unit is consumed with the broken sequence.

#include <string>

namespace fl::i18n {

// UTF-16 to narrow text.
class codecvt_ustring_to_string {
  public:
    using from_type = std::u16string;
    using to_type = std::string;

    // Throws std::invalid_argument for any encoding but UTF-8 (case and hyphen optional).
    explicit codecvt_ustring_to_string(const std::string& encoding);

    const std::string& encoding() const noexcept { return encoding_; }
    std::string convert(const char16_t* begin, const char16_t* end) const;

  private:
    std::string encoding_;
};

// Narrow text to UTF-16.
class codecvt_string_to_ustring {
  public:
    using from_type = std::string;
    using to_type = std::u16string;

    // Throws std::invalid_argument for any encoding but UTF-8 (case and hyphen optional).
    explicit codecvt_string_to_ustring(const std::string& encoding);

    const std::string& encoding() const noexcept { return encoding_; }
    std::u16string convert(const char* begin, const char* end) const;

  private:
    std::string encoding_;
};

}  // namespace fl::i18n
