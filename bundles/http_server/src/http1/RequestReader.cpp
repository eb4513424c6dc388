#include "http1/RequestReader.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "chain/ChainRunner.hpp"

namespace connector::http::server {

namespace beast = boost::beast;

namespace {

// Caps of a request head. Every field must fit whole in `headBytes`.
constexpr std::size_t headBytes = 32 * 1024;
constexpr std::size_t maxTargetBytes = 8192;
constexpr std::size_t maxFields = 100;
constexpr std::size_t maxNameBytes = 256;
constexpr std::size_t maxValueBytes = 8192;

// A ".." segment, with either separator: handlers match on path prefixes and serve files, so a
// path that climbs out of its prefix is refused before any of them sees it.
bool climbs(const std::string& path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (path.compare(start, i - start, "..") == 0) {
                return true;
            }
            start = i + 1;
        }
    }
    return false;
}

std::size_t countHeaders(const HeaderList& headers, const char* name) {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(),
        [name](const auto& header) { return Poco::icompare(header.first, name) == 0; }));
}

// A request whose length could be read in two ways: one Host, at most one Content-Length, and a
// Transfer-Encoding only as plain "chunked" and never beside a Content-Length. A length is one
// number: a list is refused even when its values are equal, as two fields of them are, so that
// both spellings get one answer.
bool ambiguous(const HeaderList& headers) {
    const std::size_t lengths = countHeaders(headers, "Content-Length");
    const std::size_t encodings = countHeaders(headers, "Transfer-Encoding");
    if (countHeaders(headers, "Host") > 1 || lengths > 1 || encodings > 1) {
        return true;
    }
    const std::string* length = findHeader(headers, "Content-Length");
    if (length != nullptr && length->find(',') != std::string::npos) {
        return true;
    }
    if (encodings == 1) {
        const std::string* coding = findHeader(headers, "Transfer-Encoding");
        return lengths != 0 || coding == nullptr || Poco::icompare(*coding, "chunked") != 0;
    }
    return false;
}

// The request line at the start of `data` is method, target and a version as HTTP writes it
// ("HTTP/" digit "." digit), then one that is not ours; else it is malformed.
bool wellFormedVersion(std::string_view data) {
    const auto end = data.find("\r\n");
    const std::string_view line = data.substr(0, end);
    const auto space = line.rfind(' ');
    if (end == std::string_view::npos || std::count(line.begin(), line.end(), ' ') != 2) {
        return false;
    }
    const std::string_view version = line.substr(space + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 && digit(version[5]) &&
           version[6] == '.' && digit(version[7]);
}

void refuse(HttpResponse& response, int status, const char* text) {
    setTextResponse(response, status, text);
    response.headers.emplace_back("Connection", "close");
}

}  // namespace

bool acceptHead(const RequestHead& head, const ListenerInfo& listener, HttpRequest& request,
                HttpResponse& response) {
    request.method = head.method;
    request.target = head.target;
    request.secure = listener.secure;
    request.profile = listener.profile;
    request.localAddress = listener.localAddress;
    request.localPort = listener.localPort;
    request.headers = head.headers;
    // Only origin-form targets: no absolute URLs, no "*".
    const auto queryAt = request.target.find('?');
    const std::string rawPath = request.target.substr(0, queryAt);
    if (rawPath.empty() || rawPath.front() != '/') {
        setTextResponse(response, 400, "Bad request");
        return false;
    }
    if (queryAt != std::string::npos) {
        request.query = request.target.substr(queryAt + 1);
    }
    try {
        Poco::URI::decode(rawPath, request.path);
    } catch (const Poco::Exception&) {
        setTextResponse(response, 400, "Bad request");
        return false;
    }
    if (request.path.find('\0') != std::string::npos || climbs(request.path)) {
        setTextResponse(response, 400, "Bad request");
        return false;
    }
    if (ambiguous(head.headers)) {
        refuse(response, 400, "Bad request");
        return false;
    }
    return true;
}

struct RequestParser::Impl {
    explicit Impl(std::size_t maxBodyBytes) : maxBodyBytes(maxBodyBytes) { start(); }
    // Beast's parser cannot be reset: a new one takes the old one's place.
    void start() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(headBytes));
        parser->body_limit(maxBodyBytes);
        parser->eager(false);
        parser->on_chunk_header(checkExtensions);
    }
    std::size_t maxBodyBytes;
    std::optional<beast::http::request_parser<beast::http::string_body>> parser;
    // Beast checks a chunk extension's shape but lets any byte stand inside a quoted string;
    // control characters are allowed nowhere in one, so a reader that refuses them never
    // disagrees with ours about where the body ends. Beast keeps a reference: it lives here.
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> checkExtensions =
        [](std::uint64_t, beast::string_view extensions, beast::error_code& error) {
            for (const char c : extensions) {
                const auto u = static_cast<unsigned char>(c);
                if ((u < 0x20 && c != '\t') || u == 0x7f) {
                    error = beast::http::error::bad_chunk_extension;
                    return;
                }
            }
        };
};

RequestParser::RequestParser(std::size_t maxBodyBytes)
    : impl_(std::make_unique<Impl>(maxBodyBytes)) {}

void RequestParser::reset() {
    impl_->start();
    head_.method.clear();
    head_.target.clear();
    head_.headers.clear();
    refusal_ = HttpResponse();
}

RequestParser::~RequestParser() = default;

RequestParser::Status RequestParser::put(std::string_view data, std::size_t& used) {
    used = 0;
    auto& parser = *impl_->parser;
    const bool hadHead = parser.is_header_done();
    beast::error_code error;
    used = parser.put(boost::asio::buffer(data.data(), data.size()), error);
    if (error == beast::http::error::need_more) {
        error = {};
    }
    if (error == beast::http::error::body_limit) {
        refuse(refusal_, 413, "Payload too large");
        return Status::refused;
    }
    if (error == beast::http::error::bad_version && wellFormedVersion(data)) {
        refuse(refusal_, 505, "HTTP version not supported");
        return Status::refused;
    }
    if (error) {
        refuse(refusal_, 400, "Bad request");
        return Status::refused;
    }
    if (!parser.is_header_done()) {
        return Status::more;
    }
    if (!hadHead) {
        const auto& message = parser.get();
        // Our own major version only; the status line always carries ours.
        if (message.version() / 10 != 1) {
            refuse(refusal_, 505, "HTTP version not supported");
            return Status::refused;
        }
        head_.method = std::string(message.method_string());
        head_.target = std::string(message.target());
        // A fragment never travels in a request: a '#' would be read as part of the path or
        // query by one reader and cut off by another.
        if (head_.target.size() > maxTargetBytes || head_.target.find('#') != std::string::npos) {
            refuse(refusal_, 400, "Bad request");
            return Status::refused;
        }
        for (const auto& field : message) {
            if (head_.headers.size() == maxFields || field.name_string().size() > maxNameBytes ||
                field.value().size() > maxValueBytes) {
                refuse(refusal_, 400, "Bad request");
                return Status::refused;
            }
            head_.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
        }
        parser.eager(true);
        if (!parser.is_done()) {
            return Status::head;
        }
    }
    if (!parser.is_done()) {
        return Status::head;
    }
    // Trailer fields would land among the head's, after the chain could have seen them; none is
    // taken.
    if (parser.chunked() &&
        static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end())) !=
            head_.headers.size()) {
        refuse(refusal_, 400, "Bad request");
        return Status::refused;
    }
    return Status::complete;
}

std::string RequestParser::takeBody() {
    return std::move(impl_->parser->get().body());
}

bool RequestParser::keepAlive() const {
    return impl_->parser->keep_alive();
}

bool RequestParser::announcesBody() const {
    const auto length = impl_->parser->content_length();
    return impl_->parser->chunked() || (length && *length > 0);
}

bool readRequest(std::string_view raw, std::size_t maxBodyBytes, const ListenerInfo& listener,
                 HttpRequest& request, HttpResponse& response) {
    RequestParser parser(maxBodyBytes);
    std::size_t offset = 0;
    RequestParser::Status status = RequestParser::Status::more;
    bool headChecked = false;
    while (true) {
        std::size_t used = 0;
        status = parser.put(raw.substr(offset), used);
        offset += used;
        if (status == RequestParser::Status::refused) {
            response = parser.refusal();
            return false;
        }
        if (status != RequestParser::Status::more && !headChecked) {
            if (!acceptHead(parser.head(), listener, request, response)) {
                return false;
            }
            headChecked = true;
        }
        if (status == RequestParser::Status::complete) {
            request.body = parser.takeBody();
            return true;
        }
        if (used == 0) {
            if (!headChecked) {
                setTextResponse(response, 400, "Bad request");
                response.headers.emplace_back("Connection", "close");
                return false;
            }
            // The bytes end inside the body: the request is what came.
            request.body = parser.takeBody();
            return true;
        }
    }
}

}  // namespace connector::http::server
