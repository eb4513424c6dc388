/*
 * Makes the validators of a file and judges request headers against them. Tags and dates are built
 * in the exact form they take in a header, so matchesTag and ifRangeHolds can compare text instead
 * of parsing it. The functions share no state, and a header that cannot be understood leads to the
 * full answer rather than to an error.
 */
#include "ConditionalRequests.hpp"

#include <cstdio>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Timestamp.h>

#include "connector/http/RequestHandler.hpp"

namespace connector::static_content {

namespace {

// Eighteen digits stay below 10^18 and so fit 64 bits without an overflow check; longer numbers
// are refused even when they would fit. On failure `value` may hold a partial result.
bool decimal(std::string_view digits, std::uint64_t& value) {
    if (digits.empty() || digits.size() > 18) {
        return false;
    }
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// `text` and the coding that tells a file's forms apart, quoted as an entity tag.
std::string quotedTag(std::string_view text, std::string_view coding) {
    std::string tag = "\"";
    tag += text;
    if (!coding.empty()) {
        tag.append("-").append(coding);
    }
    tag += '"';
    return tag;
}

}  // namespace

std::string entityTag(const struct stat& info, std::string_view coding) {
    // The inode tells a file replaced by rename apart even with the same size and times; the
    // change time, which no one can set, a rewrite whose modification time was set back.
    char text[96];
    // Six hex numbers of at most 80 digits together, plus five separators, fit the buffer with its
    // closing NUL. Inode 10 and size 255 start the tag with a-ff.
    std::snprintf(text, sizeof text, "%llx-%llx-%llx.%lx-%llx.%lx",
                  static_cast<unsigned long long>(info.st_ino),
                  static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec),
                  static_cast<long>(info.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(info.st_ctim.tv_sec),
                  static_cast<long>(info.st_ctim.tv_nsec));
    return quotedTag(text, coding);
}

// A CRC of 0x1f and a size of 16 give "m0000001f-10", or "m0000001f-10-gzip" for the gzip form.
// The leading m is no hex digit, so such a tag never equals one made from a stat.
std::string entityTag(std::uint32_t crc32, std::uint64_t size, std::string_view coding) {
    char text[48];
    std::snprintf(text, sizeof text, "m%08x-%llx", static_cast<unsigned>(crc32),
                  static_cast<unsigned long long>(size));
    return quotedTag(text, coding);
}

// Splits at every comma, which suits the tags made here because they contain none. An empty header
// matches nothing.
bool matchesTag(std::string_view header, const std::string& tag) {
    std::size_t start = 0;
    while (start < header.size()) {
        auto end = header.find(',', start);
        if (end == std::string_view::npos) {
            end = header.size();
        }
        auto candidate = http::trimWhitespace(header.substr(start, end - start));
        // Dropping the weak mark gives the weak comparison: W/"a" matches the tag "a".
        if (candidate.substr(0, 2) == "W/") {
            candidate.remove_prefix(2);
        }
        if (candidate == "*" || candidate == tag) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool notModifiedSince(const std::string* header, std::time_t modified) {
    if (header == nullptr) {
        return false;
    }
    Poco::DateTime since;
    int zone = 0;
    if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, *header, since, zone)) {
        return false;
    }
    // Subtracting the zone's offset in seconds brings the parsed time to UTC. Both sides are whole
    // seconds, so a file modified in the very second named counts as not modified.
    return modified <= since.timestamp().epochTime() - zone;
}

std::string httpDate(std::time_t time) {
    return Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(time),
                                           Poco::DateTimeFormat::HTTP_FORMAT);
}

bool ifRangeHolds(const std::string* header, const std::string& tag, std::time_t modified,
                  bool validators, std::time_t now) {
    if (header == nullptr) {
        return true;
    }
    if (!validators) {
        return false;  // nothing was announced that it could name
    }
    const std::string_view value = http::trimWhitespace(*header);
    // Unlike matchesTag, this keeps the W/ in place; the tags built here start with a quote, so a
    // weak value cannot be equal. Anything else is taken as a date and must match the text of
    // httpDate, so even a later date fails.
    if (value.substr(0, 1) == "\"" || value.substr(0, 2) == "W/") {
        return value == tag;
    }
    // Within the second the file was last written, another write may come with the same date:
    // the date is a strong validator only once that second is over.
    return now > modified && value == httpDate(modified);
}

// For a size of 1000, "bytes=900-2000" gives first 900 and length 100, "bytes=500-" gives 500 and
// 500, and "bytes=-200" gives 800 and 200. Every early return of the untouched `range` means none.
ByteRange parseRange(std::string_view header, std::uint64_t size) {
    ByteRange range;
    header = http::trimWhitespace(header);
    constexpr std::string_view unit = "bytes=";
    if (!http::equalsIgnoringCase(header.substr(0, unit.size()), unit)) {
        return range;
    }
    header.remove_prefix(unit.size());
    if (header.find(',') != std::string_view::npos) {
        return range;
    }
    while (!header.empty() && header.front() == ' ') {
        header.remove_prefix(1);
    }
    const auto dash = header.find('-');
    if (dash == std::string_view::npos) {
        return range;
    }
    const auto firstText = header.substr(0, dash);
    const auto lastText = header.substr(dash + 1);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (firstText.empty()) {
        std::uint64_t suffix = 0;
        if (!decimal(lastText, suffix)) {
            return range;
        }
        // A suffix of zero bytes, or a suffix of an empty file, selects nothing. A suffix longer
        // than the file is cut to the whole of it below.
        if (suffix == 0 || size == 0) {
            range.kind = ByteRange::Kind::unsatisfiable;
            return range;
        }
        range.kind = ByteRange::Kind::satisfiable;
        range.length = std::min(suffix, size);
        range.first = size - range.length;
        return range;
    }
    if (!decimal(firstText, first)) {
        return range;
    }
    if (lastText.empty()) {
        // The test for zero keeps size - 1 from wrapping; an empty file is then found
        // unsatisfiable by the check on `first`.
        last = size == 0 ? 0 : size - 1;
    } else if (!decimal(lastText, last) || last < first) {
        return range;
    }
    if (first >= size) {
        range.kind = ByteRange::Kind::unsatisfiable;
        return range;
    }
    range.kind = ByteRange::Kind::satisfiable;
    range.first = first;
    // Both ends are inclusive, hence the + 1: 0-0 is one byte. `first` is below size here, so the
    // subtraction cannot wrap.
    range.length = std::min(last, size - 1) - first + 1;
    return range;
}

}  // namespace connector::static_content
