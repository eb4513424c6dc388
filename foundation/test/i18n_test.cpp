#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fl/i18n/codecvt.hpp"
#include "fl/i18n/converter.hpp"
#include "fl/i18n/ustring.hpp"

namespace {

using fl::i18n::codecvt_string_to_ustring;
using fl::i18n::codecvt_ustring_to_string;
using fl::i18n::converter;

struct RoundTrip {
    const char* label;
    std::u16string utf16;
    std::string utf8;
};

// ASCII, Latin-1, the BMP beyond it, and a pair of surrogates for a character outside the BMP.
const RoundTrip kRoundTrips[] = {
    {"empty", u"", ""},
    {"ascii", u"plain/path", "plain/path"},
    {"latin", u"Gr\u00FC\u00DFe",
     "Gr\xC3\xBC\xC3\x9F"
     "e"},
    {"cjk", u"\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
    {"astral", u"a\U0001F600b",
     "a\xF0\x9F\x98\x80"
     "b"},
};

TEST(I18n, ConvertsBothWaysThroughEveryEntryPoint) {
    const converter<codecvt_ustring_to_string> toNarrow("UTF-8");
    const converter<codecvt_string_to_ustring> toWide(codecvt_string_to_ustring("UTF-8"));
    for (const auto& c : kRoundTrips) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(toNarrow(c.utf16), c.utf8);
        EXPECT_EQ(fl::i18n::ustring_to_utf8(c.utf16), c.utf8);
        EXPECT_EQ(toWide.convert(c.utf8), c.utf16);
        EXPECT_EQ(fl::i18n::to_ustring(c.utf8), c.utf16);
        EXPECT_EQ(fl::i18n::to_ustring(c.utf8.c_str()), c.utf16);
    }
    EXPECT_EQ(std::u16string(u"a\U0001F600b").size(), 4u);
}

TEST(I18n, NullCStringGivesEmptyText) {
    EXPECT_EQ(fl::i18n::to_ustring(nullptr), u"");
}

TEST(I18n, EncodingNamesOtherThanUtf8AreRefused) {
    for (const char* name : {"UTF-8", "utf-8", "utf8"}) {
        EXPECT_NO_THROW(codecvt_ustring_to_string{name}) << name;
        EXPECT_NO_THROW(codecvt_string_to_ustring{name}) << name;
    }
    for (const char* name : {"", "ISO-8859-1", "UTF-16", "UTF-8 "}) {
        EXPECT_THROW(codecvt_ustring_to_string{name}, std::invalid_argument) << name;
        EXPECT_THROW(converter<codecvt_string_to_ustring>{name}, std::invalid_argument) << name;
    }
}

TEST(I18n, InvalidInputIsSkipped) {
    // Unpaired surrogates: a lone low one, and a high one at the end of the text.
    EXPECT_EQ(fl::i18n::ustring_to_utf8(std::u16string{u'A', 0xDC00, u'B'}), "AB");
    EXPECT_EQ(fl::i18n::ustring_to_utf8(std::u16string{u'A', u'B', 0xD800}), "AB");
    // A byte that never occurs in UTF-8, and a sequence cut off by the end of the text.
    EXPECT_EQ(fl::i18n::to_ustring(std::string("A\xFF"
                                               "B")),
              u"AB");
    EXPECT_EQ(fl::i18n::to_ustring(std::string("AB\xE2\x82")), u"AB");
}

}  // namespace
