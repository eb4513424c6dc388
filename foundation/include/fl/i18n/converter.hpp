/*
 * Wraps a code converter that works on pointer ranges so that callers can pass and receive whole
 * strings; the string types in both directions come from the converter class.
 */
#pragma once

#include <string>
#include <utility>

#include "fl/i18n/codecvt.hpp"

namespace fl::i18n {

// Applies one code converter to whole strings:
//   converter<codecvt_ustring_to_string> toUtf8("UTF-8");
//   std::string narrow = toUtf8(text);
template <class Codecvt>
class converter {
  public:
    using codecvt_type = Codecvt;
    using from_type = typename Codecvt::from_type;
    using to_type = typename Codecvt::to_type;

    explicit converter(const std::string& encoding) : codecvt_(encoding) {}
    explicit converter(Codecvt codecvt) : codecvt_(std::move(codecvt)) {}

    to_type convert(const from_type& text) const {
        // The range is taken from the size, so embedded null characters are passed on and empty
        // text gives an empty range.
        return codecvt_.convert(text.data(), text.data() + text.size());
    }
    to_type operator()(const from_type& text) const { return convert(text); }

    const Codecvt& codecvt() const noexcept { return codecvt_; }

  private:
    Codecvt codecvt_;
};

}  // namespace fl::i18n
