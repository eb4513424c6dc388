#pragma once

// What every source of files answers alike, whether its files lie on disk or in memory: the
// plain refusals, which request paths are refused before anything is looked up, the fields a
// file's answer starts with, and the validators, 304, range and HEAD that end it.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "connector/http/RequestHandler.hpp"

namespace connector::static_content::detail {

// `text` as a plain-text answer with `status`, replacing whatever the response held.
void plain(http::HttpResponse& response, int status, const char* text);
void forbidden(http::HttpResponse& response);
void notFound(http::HttpResponse& response);
// 405 with Allow: GET, HEAD.
void methodNotAllowed(http::HttpResponse& response);

// Whether the raw target's path holds an encoded dot, slash, backslash or NUL, or a '%' not
// followed by two characters: what decoding would turn into a way out.
bool containsEncodedSeparator(std::string_view target);

// Whether `relative`, the path below a prefix, is made of plain segments: not absolute, no
// backslash, '%' or NUL, no empty, "." or ".." segment.
bool isPlainRelative(std::string_view relative);

// The path of a GET or HEAD below `prefix` ('/' at both ends), without its trailing slash, and
// whether it named a folder (ended in '/'); nullopt with `response` filled otherwise: 405 for
// another method, 301 to the prefix for the prefix without its slash, 404 outside the prefix,
// 403 for a path that is not plain (isPlainRelative) or a target with an encoded separator.
struct RequestedPath {
    std::string_view relative;
    bool folder = false;
};
std::optional<RequestedPath> requestedPath(const http::HttpRequest& request,
                                           const std::string& prefix, http::HttpResponse& response);

// 301 to the request's path with a slash added, its query kept: relative links in the
// folder's index file need the slash.
void redirectToFolder(const http::HttpRequest& request, http::HttpResponse& response);

// Whether the query still carries the nonce that the nonce filter redeems.
bool carriesNonce(std::string_view query);

// Whether the answer carries a secret (a session cookie set, a nonce asked with) that
// compressing it beside other content could leak.
bool isSecret(const http::HttpRequest& request, const http::HttpResponse& response);

// The fields a file's answer begins with; fields a filter set before stay.
void startAnswer(std::string_view type, http::HttpResponse& response);

// One form of a file as it goes out.
struct AnswerForm {
    std::string tag;                        // its entity tag
    std::time_t modified = 0;               // for Last-Modified
    std::uint64_t size = 0;                 // of the whole form
    std::string_view coding;                // "" for the file as it is
    std::optional<std::string_view> bytes;  // the body, when it is in memory
};

struct BodyPart {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// The validators (when `validators`), 304, range and HEAD, and the body when the form is in
// memory; the part of the file still to be sent otherwise. `now` judges an If-Range date.
std::optional<BodyPart> finishAnswer(const http::HttpRequest& request, const AnswerForm& form,
                                     bool negotiable, bool validators, std::time_t now,
                                     http::HttpResponse& response);

}  // namespace connector::static_content::detail
