#pragma once

// Frames the chain's response for the wire, without a socket: the status line and header block
// as text, and what follows it. The server frames what it sends itself; a handler's
// Content-Length stands only where no body follows (HEAD, 304), and its Transfer-Encoding and
// Connection fields never go out as they are, so a wrong one cannot split the stream.
//
// Every answer carries the endpoint's default policy: Content-Security-Policy
// "frame-ancestors 'none'", X-Frame-Options DENY, X-Content-Type-Options nosniff and
// Referrer-Policy no-referrer; redirects and error answers also Cache-Control no-store. A field
// of the same name that the handler set stands instead of the default one, so a handler whose
// pages may be framed says so with its own Content-Security-Policy and X-Frame-Options.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connector/http/RequestHandler.hpp"

namespace connector::http::server {

struct FramedResponse {
    std::string head;  // status line, fields and the blank line
    std::string body;  // sent after the head unless `file` is set
    std::string file;  // a file's bytes follow the head instead, exactly `fileSize` of them
    std::uint64_t fileSize = 0;
    // Or the handler's open file, from `fileOffset`; `file` then only names it in the log.
    std::shared_ptr<const int> descriptor;
    std::uint64_t fileOffset = 0;
    bool close = false;  // the connection ends after this response
};

// `keepAlive`: the connection may stay open. A response with a malformed field (a name that is
// not a token, a value with a line break), or a file that cannot be opened, becomes 500.
// Takes `response` by value: its body moves into the framed one.
FramedResponse frameResponse(const std::string& method, HttpResponse response, bool keepAlive,
                             const std::string& serverName, const std::string& profile);

// The same into `framed`, a connection's own: its head keeps its capacity from answer to
// answer, and the parts that every answer of a status shares (the status line, the default
// policy fields) are copied as framed once. `response`'s body moves into `framed`.
void frameResponse(FramedResponse& framed, std::string_view method, HttpResponse&& response,
                   bool keepAlive, std::string_view serverName, std::string_view profile);

}  // namespace connector::http::server
