#pragma once

// A request's JSON body for a route, and JSON answers built with Poco JSON
// (connector/json/Json.hpp: compiled into the bundle, link `connector_json`).
//
//     router->post("/api/todo", [](const connector::http::RouteRequest& request,
//                                  connector::http::HttpResponse& response) {
//         const auto body = connector::http::readJsonBody(request, response);
//         if (!body) {
//             return;  // response holds 400, 413 or 415
//         }
//         auto todo = connector::json::object();
//         todo->set("title", body->extract<Poco::JSON::Object::Ptr>()->optValue<std::string>(
//                                "title", ""));
//         connector::http::setJson(response, todo, 201);
//     });
//
// readJsonBody refuses, filling `response` as setError does (the reason phrase only, nothing of
// the request):
//   415  a Content-Type other than application/json or application/<name>+json, or none, or a
//        charset parameter other than utf-8 (JSON is UTF-8), or a Content-Encoding other than
//        identity (the body is read as it arrived);
//   413  a body larger than Limits::maxBytes;
//   400  a body that is not one JSON value (an empty one included), nests deeper than
//        Limits::maxDepth, or is not UTF-8.

#include <optional>
#include <string_view>

#include "connector/http/RequestHandler.hpp"
#include "connector/http/Router.hpp"
#include "connector/json/Json.hpp"

namespace connector::http {

// True for `application/json` and `application/<name>+json`, in any case, with no parameter
// but an optional charset of utf-8.
inline bool isJsonContentType(std::string_view value) {
    const auto semicolon = value.find(';');
    const auto type = trimWhitespace(value.substr(0, semicolon));
    constexpr std::string_view application = "application/";
    constexpr std::string_view suffix = "+json";
    const bool json = equalsIgnoringCase(type, "application/json") ||
                      (type.size() > application.size() + suffix.size() &&
                       equalsIgnoringCase(type.substr(0, application.size()), application) &&
                       equalsIgnoringCase(type.substr(type.size() - suffix.size()), suffix));
    if (!json) {
        return false;
    }
    if (semicolon == std::string_view::npos) {
        return true;
    }
    const auto parameter = trimWhitespace(value.substr(semicolon + 1));
    const auto eq = parameter.find('=');
    if (eq == std::string_view::npos ||
        !equalsIgnoringCase(trimWhitespace(parameter.substr(0, eq)), "charset")) {
        return false;
    }
    auto charset = trimWhitespace(parameter.substr(eq + 1));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
        charset = charset.substr(1, charset.size() - 2);
    }
    return equalsIgnoringCase(charset, "utf-8");
}

// The body of `request` as a JSON value, or nullopt with `response` set to the refusal.
inline std::optional<Poco::Dynamic::Var> readJsonBody(const HttpRequest& request,
                                                      HttpResponse& response,
                                                      const json::Limits& limits = {}) {
    const std::string* type = findHeader(request.headers, "Content-Type");
    const std::string* coding = findHeader(request.headers, "Content-Encoding");
    if (type == nullptr || !isJsonContentType(*type) ||
        (coding != nullptr && !equalsIgnoringCase(trimWhitespace(*coding), "identity"))) {
        setError(response, 415);
        return std::nullopt;
    }
    try {
        return json::parse(request.body, limits);
    } catch (const json::ParseError& e) {
        setError(response, e.tooLarge() ? 413 : 400);
        return std::nullopt;
    }
}

inline std::optional<Poco::Dynamic::Var> readJsonBody(const RouteRequest& request,
                                                      HttpResponse& response,
                                                      const json::Limits& limits = {}) {
    return readJsonBody(request.http(), response, limits);
}

// `value` as the body, with its content type, as setJson(response, text, status) writes it.
inline void setJson(HttpResponse& response, const Poco::JSON::Object::Ptr& value,
                    int status = 200) {
    setJson(response, json::stringify(value), status);
}
inline void setJson(HttpResponse& response, const Poco::JSON::Array::Ptr& value, int status = 200) {
    setJson(response, json::stringify(value), status);
}

}  // namespace connector::http
