// A chunked request whose body is the input, followed on the same connection by a request that
// must never be served: whatever the server takes as the end of a body must be where a strict
// reading of the chunked coding ends it. A body cut short at a malformed chunk line would hand
// the bytes after it to the next request, which a proxy in front reads differently (smuggling).
//
// The input is driven through the request parser the way a connection drives it: in pieces
// whose sizes the input's first byte chooses; the request after it on a fresh parser and on the
// same one reset, as a connection reads it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "http1/RequestReader.hpp"

namespace {

namespace fz = connector::fuzz;
using connector::http::server::RequestParser;

constexpr std::size_t kMaxBody = 1 << 16;
constexpr std::string_view kHead =
    "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:31415\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1:31415\r\n\r\n";

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isTchar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Where a chunked body that begins `text` ends, read strictly (RFC 9112 7.1: sizes in hex,
// extensions as tokens or quoted strings, CRLF line ends, no trailer field), and its decoded
// bytes; nothing when it is malformed or not over within `text`.
struct Chunked {
    std::size_t end = 0;
    std::string body;
};

std::optional<Chunked> readChunked(std::string_view text) {
    Chunked result;
    std::size_t at = 0;
    for (;;) {
        std::uint64_t size = 0;
        const std::size_t digits = at;
        while (at < text.size() && isHex(text[at])) {
            if (size > (std::uint64_t{1} << 40)) {
                return std::nullopt;
            }
            const char c = text[at++];
            size =
                size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (at == digits) {
            return std::nullopt;
        }
        // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
        const auto skipBlanks = [&] {
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
                ++at;
            }
        };
        const auto token = [&] {
            const std::size_t from = at;
            while (at < text.size() && isTchar(text[at])) {
                ++at;
            }
            return at > from;
        };
        for (skipBlanks(); at < text.size() && text[at] == ';'; skipBlanks()) {
            ++at;
            skipBlanks();
            if (!token()) {
                return std::nullopt;
            }
            skipBlanks();
            if (at < text.size() && text[at] == '=') {
                ++at;
                skipBlanks();
                if (at < text.size() && text[at] == '"') {
                    for (++at; at < text.size() && text[at] != '"'; ++at) {
                        const auto u = static_cast<unsigned char>(text[at]);
                        if (text[at] == '\\') {
                            ++at;
                        } else if ((u < 0x20 && u != '\t') || u == 0x7f) {
                            return std::nullopt;
                        }
                    }
                    if (at >= text.size()) {
                        return std::nullopt;
                    }
                    ++at;
                } else if (!token()) {
                    return std::nullopt;
                }
            }
        }
        if (text.substr(at, 2) != "\r\n") {
            return std::nullopt;
        }
        at += 2;
        if (size == 0) {
            if (text.substr(at, 2) != "\r\n") {
                return std::nullopt;  // a trailer field, or not over yet
            }
            result.end = at + 2;
            return result;
        }
        if (text.size() - at < size + 2 || text.substr(at + size, 2) != "\r\n") {
            return std::nullopt;
        }
        result.body.append(text.substr(at, size));
        at += size + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::silenceLogs();
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 64;
    const std::string body = fz::text(data + 1, size - 1);
    const std::string stream = std::string(kHead) + body + std::string(kSmuggled);
    const auto strict = readChunked(body);

    // Bytes arrive `piece` at a time; the parser is handed all that has arrived and not been
    // taken, as a connection's buffer holds it.
    RequestParser first(kMaxBody);
    std::size_t at = 0;
    std::size_t arrived = 0;
    RequestParser::Status status = RequestParser::Status::more;
    while (status == RequestParser::Status::more || status == RequestParser::Status::head) {
        if (arrived == stream.size()) {
            break;
        }
        arrived = std::min(stream.size(), arrived + piece);
        std::size_t used = 0;
        status = first.put(std::string_view(stream).substr(at, arrived - at), used);
        at += used;
    }
    if (status != RequestParser::Status::complete) {
        return 0;  // refused (the connection closes) or never over: nothing after it is read
    }
    const std::size_t bodyEnd = at - kHead.size();
    fz::check(strict.has_value(),
              "a chunked body taken as complete where a strict reading finds it malformed");
    fz::check(bodyEnd == strict->end, "a chunked body ended at " + std::to_string(bodyEnd) +
                                          " where a strict reading ends it at " +
                                          std::to_string(strict->end));
    fz::check(first.takeBody() == strict->body, "a chunked body decoded differently");

    if (strict->end != body.size()) {
        return 0;  // the input's own bytes come next: a request of theirs, or a refusal
    }
    // What follows must be the request the stream was built with, whole and first.
    RequestParser next(kMaxBody);
    std::size_t used = 0;
    const auto after = next.put(std::string_view(stream).substr(at), used);
    fz::check(after == RequestParser::Status::complete && next.head().target == "/smuggled" &&
                  at + used == stream.size(),
              "the bytes after a chunked body were not the next request");
    // A connection reads it with the same parser, reset: it must read it as the fresh one did,
    // with nothing of the chunked request's head or body.
    first.reset();
    const auto again = first.put(std::string_view(stream).substr(at), used);
    fz::check(again == RequestParser::Status::complete && first.head().method == "GET" &&
                  first.head().target == "/smuggled" && first.head().headers.size() == 1 &&
                  !first.announcesBody() && first.takeBody().empty() && at + used == stream.size(),
              "a reset parser read the next request otherwise than a fresh one");
    return 0;
}
