#pragma once

// Content codings: which ones a request accepts, which content types are worth compressing,
// and gzip itself.

#include <string>
#include <string_view>

namespace connector::static_content {

// Whether the Accept-Encoding value `header` accepts `coding` ("gzip", "br"): named with a
// non-zero quality, or left to a non-zero "*". A missing header accepts none here, so that a
// client that says nothing gets the file as it is.
bool acceptsCoding(const std::string* header, std::string_view coding);

// Text, JavaScript, JSON, XML, SVG and wasm: types whose bytes gzip shrinks.
bool compressibleType(std::string_view contentType);

// `bytes` as a gzip member (RFC 1952), deterministic for the same input. Throws std::bad_alloc
// when zlib cannot get its memory.
std::string gzip(std::string_view bytes);

}  // namespace connector::static_content
