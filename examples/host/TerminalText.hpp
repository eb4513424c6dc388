#pragma once

// Text that a page sent, made safe to print on a terminal. A page is not trusted: a control
// character could move the cursor, rewrite earlier lines or forge a line of the host's own, and
// a bidirectional control could make the text read differently from the bytes it holds.

#include <string>
#include <string_view>

namespace example {

// `text` with every character that a terminal would act on, rather than show, written as an
// escape: C0 controls (line feed and tab included), DEL and C1 controls (U+0080 to U+009F, such
// as the CSI U+009B) and the bidirectional marks, embeddings, overrides and isolates (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) become "\u" and four lower-case hex digits;
// a byte that is not part of well-formed UTF-8 (overlong forms and surrogates included) becomes
// "\x" and two. Everything else is copied as it is.
std::string terminalSafe(std::string_view text);

}  // namespace example
