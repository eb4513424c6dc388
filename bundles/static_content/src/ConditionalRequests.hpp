#pragma once

// What a GET's conditional and range headers ask of one file: its entity tag and date, whether
// If-None-Match, If-Modified-Since and If-Range hold, and the one byte range it may ask for.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace connector::static_content {

// A strong tag of the file's inode, size, and modification and change times to the nanosecond;
// `coding` ("gzip", "br") tells the forms of one file apart, which may share all of that.
std::string entityTag(const struct stat& info, std::string_view coding = {});
// A strong tag of a file held in memory, whose content its CRC-32 and size stand for.
std::string entityTag(std::uint32_t crc32, std::uint64_t size, std::string_view coding = {});

// Whether the If-None-Match value `header` names `tag` (weakly, as the header compares) or "*".
bool matchesTag(std::string_view header, const std::string& tag);

// Whether the If-Modified-Since value `header` is a date no earlier than `modified`; false when
// there is none or it cannot be read.
bool notModifiedSince(const std::string* header, std::time_t modified);

// `time` as an HTTP date (IMF-fixdate).
std::string httpDate(std::time_t time);

// If-Range holds when it names the current form exactly: the same strong tag, or the same date
// as Last-Modified once that second is over at `now` (two writes within one second share a
// date). A weak tag never does, and without `validators` announced nothing does.
bool ifRangeHolds(const std::string* header, const std::string& tag, std::time_t modified,
                  bool validators, std::time_t now);

struct ByteRange {
    enum class Kind { none, satisfiable, unsatisfiable } kind = Kind::none;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// One "bytes=" range of a file of `size` bytes. Anything else - another unit, a malformed
// value, several ranges - is none: the whole file is sent, as if no Range had been asked.
ByteRange parseRange(std::string_view header, std::uint64_t size);

}  // namespace connector::static_content
