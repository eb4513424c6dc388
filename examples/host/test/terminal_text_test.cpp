// terminalSafe: what a page's text becomes on the host's terminal.

#include <string>

#include <gtest/gtest.h>

#include "TerminalText.hpp"

namespace example {
namespace {

TEST(TerminalSafe, EscapesWhatATerminalWouldActOnAndCopiesTheRest) {
    struct Case {
        const char* label;
        // A std::string, as the NUL case needs its explicit length of 3: converted from the
        // literal alone, it would end after "a".
        std::string text;
        std::string printed;
    };
    // Neighbours pin the edge of a range: U+009F is escaped, U+00A0 is not. 0xC2 0x9B decodes to 2
    // * 64 + 0x1B = 0x9B, while 0xC0 0x9B would give 0x1B in an overlong form, so its bytes are
    // shown instead. "31m" is a separate literal because a hex escape swallows every hex digit
    // after it.
    const Case cases[] = {
        {"plain text", "hello, world", "hello, world"},
        {"letters beyond ASCII", "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5 \xf0\x9f\x98\x80",
         "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"NUL", std::string("a\0b", 3), "a\\u0000b"},
        {"escape and a colour", "\x1b[31mred", "\\u001b[31mred"},
        {"line feed, carriage return, tab", "a\nb\rc\td", "a\\u000ab\\u000dc\\u0009d"},
        {"unit separator, the last C0", "\x1f", "\\u001f"},
        {"space, the first after C0", " ", " "},
        {"DEL", "\x7f", "\\u007f"},
        {"tilde, before DEL", "~", "~"},
        {"the first C1 (U+0080)", "\xc2\x80", "\\u0080"},
        {"CSI (U+009B)",
         "\xc2\x9b"
         "31m",
         "\\u009b31m"},
        {"the last C1 (U+009F)", "\xc2\x9f", "\\u009f"},
        {"no-break space, after C1", "\xc2\xa0", "\xc2\xa0"},
        {"Arabic letter mark (U+061C)", "\xd8\x9c", "\\u061c"},
        {"left-to-right mark (U+200E)", "\xe2\x80\x8e", "\\u200e"},
        {"right-to-left mark (U+200F)", "\xe2\x80\x8f", "\\u200f"},
        {"zero-width joiner, before the marks (U+200D)", "\xe2\x80\x8d", "\xe2\x80\x8d"},
        {"left-to-right embedding (U+202A)", "\xe2\x80\xaa", "\\u202a"},
        {"right-to-left override (U+202E)",
         "\xe2\x80\xae"
         "cba",
         "\\u202ecba"},
        {"narrow no-break space, after the overrides (U+202F)", "\xe2\x80\xaf", "\xe2\x80\xaf"},
        {"left-to-right isolate (U+2066)", "\xe2\x81\xa6", "\\u2066"},
        {"pop directional isolate (U+2069)", "\xe2\x81\xa9", "\\u2069"},
        {"inhibit symmetric swapping, after the isolates (U+206A)", "\xe2\x81\xaa", "\xe2\x81\xaa"},
        {"a lone continuation byte", "a\x80z", "a\\x80z"},
        {"a truncated sequence", "a\xe2\x80", "a\\xe2\\x80"},
        {"an overlong C1 (0xC0 0x9B ...)", "\xc0\x9b", "\\xc0\\x9b"},
        {"an overlong ESC in three bytes", "\xe0\x80\x9b", "\\xe0\\x80\\x9b"},
        {"an overlong RLO in four bytes", "\xf0\x82\x80\xae", "\\xf0\\x82\\x80\\xae"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a bad byte before a good sequence", "\xff\xc2\x9b", "\\xff\\u009b"},
    };
    for (const auto& c : cases) {
        // A mismatch does not end the loop, so the label is what tells the failing cases apart.
        EXPECT_EQ(terminalSafe(c.text), c.printed) << c.label;
    }
}

}  // namespace
}  // namespace example
