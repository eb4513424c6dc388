/*
 * Maps a request's method and path to a route function and turns the outcome into a response.
 * Adding a route parses its pattern into segments once and stores it in the table; handling a
 * request splits the path, picks the most specific matching entry, parses the query and runs the
 * route with a RouteRequest. Failures become plain-text errors: 404 or 405 without an entry, 400
 * for a malformed query, 500 for a standard exception from the route. The table has no lock, so
 * routes must be added before requests are handled on other threads.
 */
#include "connector/http/Router.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <sstream>
#include <stdexcept>

#include <Poco/JSON/Stringifier.h>

#include "Hex.hpp"
#include "connector/json/Json.hpp"

namespace connector::http {

namespace {

// One pattern segment: literal text, or a parameter (the text is then its name).
struct Segment {
    std::string text;
    bool parameter = false;
};

// A route as add stores it. The names are in the order of the parameter segments, and dispatch
// collects values in that same order, so a name and its value share an index.
struct Entry {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::string> names;
    Route route;
};

// Patterns and request paths both go through here, so both follow the same slash rules: "/a//b"
// gives "a", "", "b", and "/a/" gives "a", "", which keeps it distinct from "/a". The parts are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty() || path == "/") {
        return parts;
    }
    if (path.front() == '/') {
        path.remove_prefix(1);
    }
    for (;;) {
        const auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return parts;
        }
        path.remove_prefix(slash + 1);
    }
}

std::invalid_argument badPattern(std::string_view pattern, const std::string& why) {
    return std::invalid_argument("Route pattern '" + std::string(pattern) + "' " + why);
}

std::vector<Segment> parsePattern(std::string_view pattern, std::vector<std::string>& names) {
    if (pattern.empty() || pattern.front() != '/') {
        throw badPattern(pattern, "must start with '/'");
    }
    std::vector<Segment> segments;
    for (const auto part : splitPath(pattern)) {
        const bool opens = part.find('{') != std::string_view::npos;
        const bool closes = part.find('}') != std::string_view::npos;
        if (!opens && !closes) {
            segments.push_back({std::string(part), false});
            continue;
        }
        // The first brace after the opening one must be the last character. "{a}{b}" fails because
        // its next brace is at index 2, not 5, and "x{a}" fails because it does not begin with a
        // brace.
        if (part.size() < 2 || part.front() != '{' || part.back() != '}' ||
            part.find_first_of("{}", 1) != part.size() - 1) {
            throw badPattern(pattern, "has a segment that is not literal text or one {name}");
        }
        std::string name(part.substr(1, part.size() - 2));
        if (name.empty()) {
            throw badPattern(pattern, "has a parameter without a name");
        }
        // RouteRequest::param looks a value up by its name and takes the first hit, so a second
        // parameter of the same name could not be reached.
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            throw badPattern(pattern, "names the parameter '" + name + "' twice");
        }
        names.push_back(name);
        segments.push_back({std::move(name), true});
    }
    return segments;
}

// Parameter names do not count: "/users/{id}" and "/users/{name}" match the same paths and so have
// the same shape.
bool sameShape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Segment& x, const Segment& y) {
                          return x.parameter == y.parameter && (x.parameter || x.text == y.text);
                      });
}

bool matches(const Entry& entry, const std::vector<std::string_view>& parts) {
    if (entry.segments.size() != parts.size()) {
        return false;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& segment = entry.segments[i];
        // A parameter needs at least one character, so "/users/" does not match "/users/{id}".
        // Literal text is compared exactly, case included.
        if (segment.parameter ? parts[i].empty() : segment.text != parts[i]) {
            return false;
        }
    }
    return true;
}

// Both match the same path, so they have as many segments: the first literal-against-parameter
// position decides.
bool moreSpecific(const Entry& a, const Entry& b) {
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        if (a.segments[i].parameter != b.segments[i].parameter) {
            // The entry with the literal wins: for "/b/x", "/b/{c}" beats "/{a}/x" at the first
            // position, whatever follows.
            return !a.segments[i].parameter;
        }
    }
    return false;
}

using connector::detail::hexValue;

// Decodes one key or value of a query. On false, out may hold the part decoded so far and must not
// be used.
bool decodeComponent(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c != '%') {
            out.push_back(c);
        } else {
            // Both digits must lie inside the text, so "%4" is malformed. For "%41" the digits are
            // 4 and 1, and 4 * 16 + 1 is 65, 'A'.
            const int high = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
            const int low = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return false;
            }
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
    }
    return true;
}

bool isMethodToken(const std::string& method) {
    return !method.empty() &&
           std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // Statuses without a case get a general phrase, for example 502 "Server Error" and 418
            // "Client Error".
            return status >= 500 ? "Server Error" : "Client Error";
    }
}

}  // namespace

struct Router::Table {
    std::vector<Entry> entries;
};

// Keeps the pairs in order, duplicates included. "a=1&&b" gives ("a", "1") and ("b", ""), as empty
// pieces are skipped. One malformed escape rejects the whole query with nullopt.
std::optional<QueryList> parseQuery(std::string_view query) {
    QueryList list;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        // Without the npos case, amp + 1 would wrap to 0 after the last piece, nothing would be
        // removed and the loop would never end.
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (piece.empty()) {
            continue;
        }
        // Only the first '=' separates, so "a=b=c" has the key "a" and the value "b=c".
        const auto eq = piece.find('=');
        std::string key;
        std::string value;
        if (!decodeComponent(piece.substr(0, eq), key) ||
            (eq != std::string_view::npos && !decodeComponent(piece.substr(eq + 1), value))) {
            return std::nullopt;
        }
        list.emplace_back(std::move(key), std::move(value));
    }
    return list;
}

RouteRequest::RouteRequest(const HttpRequest& request, const std::vector<std::string>& names,
                           std::vector<std::string> values, const QueryList& query)
    : request_(request), names_(names), values_(std::move(values)), query_(query) {}

// A name the pattern lacks throws; if the route lets that escape, dispatch answers 500. The
// reference points into this request object's values.
const std::string& RouteRequest::param(std::string_view name) const {
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end()) {
        throw std::out_of_range("The route has no parameter '" + std::string(name) + "'");
    }
    return values_[static_cast<std::size_t>(it - names_.begin())];
}

// The first value wins when a key repeats; queryAll returns them all. A key given without '='
// yields an empty string, not nullopt.
std::optional<std::string> RouteRequest::query(std::string_view key) const {
    for (const auto& [k, v] : query_) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

std::vector<std::string> RouteRequest::queryAll(std::string_view key) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : query_) {
        if (k == key) {
            values.push_back(v);
        }
    }
    return values;
}

Router::Router() : table_(std::make_unique<Table>()) {}
// Defaulted here because Table is a complete type only in this file, and destroying the owned
// table needs that.
Router::~Router() = default;

// Everything is checked before the table changes, so a refused route leaves it as it was.
// Returning the router lets calls be chained.
Router& Router::add(std::string method, std::string_view pattern, Route route) {
    if (!isMethodToken(method)) {
        throw badPattern(pattern, "has a method that is not an upper-case token: '" + method + "'");
    }
    if (!route) {
        throw badPattern(pattern, "has no route function");
    }
    Entry entry;
    entry.segments = parsePattern(pattern, entry.names);
    for (const auto& other : table_->entries) {
        // Refusing equal shapes under one method leaves no ties in dispatch, so the order in which
        // routes are added does not affect the choice.
        if (other.method == method && sameShape(other.segments, entry.segments)) {
            throw badPattern(pattern, "has the same shape as '" + other.pattern +
                                          "', already routed for " + method);
        }
    }
    entry.method = std::move(method);
    entry.pattern = std::string(pattern);
    entry.route = std::move(route);
    table_->entries.push_back(std::move(entry));
    return *this;
}

Router& Router::get(std::string_view pattern, Route route) {
    return add("GET", pattern, std::move(route));
}
Router& Router::post(std::string_view pattern, Route route) {
    return add("POST", pattern, std::move(route));
}
Router& Router::put(std::string_view pattern, Route route) {
    return add("PUT", pattern, std::move(route));
}
Router& Router::patch(std::string_view pattern, Route route) {
    return add("PATCH", pattern, std::move(route));
}
Router& Router::del(std::string_view pattern, Route route) {
    return add("DELETE", pattern, std::move(route));
}

void Router::handle(const HttpRequest& request, HttpResponse& response) {
    const bool head = request.method == "HEAD";
    dispatch(request, response);
    // A response that names a file is left untouched. Error texts are treated like other bodies: a
    // 404 to HEAD gets Content-Length 9, the length of "Not Found", and no body.
    if (head && response.file.empty()) {
        // The length a GET would have had, and no body.
        if (findHeader(response.headers, "Content-Length") == nullptr) {
            response.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
        }
        response.body.clear();
    }
}

void Router::dispatch(const HttpRequest& request, HttpResponse& response) const {
    const auto parts = splitPath(request.path);
    const bool head = request.method == "HEAD";
    // Both point into the table's vector, so a route must not add routes to this router while it
    // runs.
    const Entry* best = nullptr;
    const Entry* bestGet = nullptr;
    std::set<std::string> allowed;
    for (const auto& entry : table_->entries) {
        if (!matches(entry, parts)) {
            continue;
        }
        // Collected for every entry matching the path, whatever its method, so that a 405 can list
        // them. The set sorts and removes duplicates: GET and POST routes give "GET, HEAD, POST".
        allowed.insert(entry.method);
        if (entry.method == "GET") {
            allowed.insert("HEAD");
            if (head && (bestGet == nullptr || moreSpecific(entry, *bestGet))) {
                bestGet = &entry;
            }
        }
        if (entry.method == request.method && (best == nullptr || moreSpecific(entry, *best))) {
            best = &entry;
        }
    }
    if (best == nullptr) {
        // A HEAD route of its own takes precedence; the GET route answers only when none matches,
        // and handle then drops the body.
        best = bestGet;
    }
    if (best == nullptr) {
        setError(response, allowed.empty() ? 404 : 405);
        if (!allowed.empty()) {
            std::string allow;
            for (const auto& method : allowed) {
                allow.append(allow.empty() ? "" : ", ").append(method);
            }
            response.headers.emplace_back("Allow", std::move(allow));
        }
        return;
    }
    // Parsed once a route is found, so a malformed query on an unknown path is a 404, not a 400.
    const auto query = parseQuery(request.query);
    if (!query) {
        setError(response, 400);
        return;
    }
    std::vector<std::string> values;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (best->segments[i].parameter) {
            values.emplace_back(parts[i]);
        }
    }
    // Headers the chain set before the route stay when the route fails.
    const HttpResponse before = response;
    try {
        best->route(RouteRequest(request, best->names, std::move(values), *query), response);
    } catch (const std::exception&) {
        // What went wrong may hold request data: the client learns only that it failed.
        response = before;
        // Set after the rollback, so a Content-Type the route had already added does not stand
        // beside this one.
        setError(response, 500);
    }
}

// Bytes that are not valid UTF-8 are replaced with U+FFFD. The text is not checked to be JSON.
void setJson(HttpResponse& response, std::string text, int status) {
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = json::validUtf8(std::move(text));
}

// The wrap flag makes the result a complete JSON string, surrounding quotes included, ready to be
// placed in a document.
std::string jsonQuote(std::string_view text) {
    std::ostringstream out;
    Poco::JSON::Stringifier::formatString(json::validUtf8(std::string(text)), out,
                                          Poco::JSON_WRAP_STRINGS);
    return out.str();
}

void setError(HttpResponse& response, int status) {
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = reasonPhrase(status);
}

}  // namespace connector::http
