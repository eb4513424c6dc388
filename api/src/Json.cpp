#include "connector/json/Json.hpp"

#include <algorithm>

#include <Poco/UTF8Encoding.h>

namespace connector::json {

namespace {

// The bytes of the sequence that `lead` begins, 0 for a byte that begins none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

// Whether the first `count` bytes at `bytes` can begin a sequence of `length` bytes: completed
// with continuation bytes, which the third and fourth byte of every sequence may be, it is legal.
bool beginsSequence(const unsigned char* bytes, std::size_t count, std::size_t length) {
    unsigned char sequence[4] = {0x80, 0x80, 0x80, 0x80};
    std::copy(bytes, bytes + count, sequence);
    return Poco::UTF8Encoding::isLegal(sequence, static_cast<int>(length));
}

}  // namespace

std::string validUtf8(std::string text) {
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return text;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size;) {
        const std::size_t length = sequenceLength(bytes[i]);
        if (length != 0 && i + length <= size &&
            Poco::UTF8Encoding::isLegal(bytes + i, static_cast<int>(length))) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        std::size_t part = 1;
        while (length != 0 && part < length && i + part < size &&
               beginsSequence(bytes + i, part + 1, length)) {
            ++part;
        }
        out.append("\xEF\xBF\xBD");  // U+FFFD
        i += part;
    }
    return out;
}

}  // namespace connector::json
