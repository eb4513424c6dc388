#include "http1/RequestReader.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "chain/ChainRunner.hpp"
#include "common/AccessLog.hpp"

namespace connector::http::server {

namespace beast = boost::beast;

namespace {

// Caps of a request head. Every field must fit whole in `headBytes`.
constexpr std::size_t headBytes = std::size_t{32} * 1024;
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

// Names compared as HTTP does, ASCII case aside; the length first, as most names differ in it.
bool sameName(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && equalsIgnoringCase(a, b);
}

// A request whose length could be read in two ways: one Host, at most one Content-Length, and a
// Transfer-Encoding only as plain "chunked" and never beside a Content-Length. A length is one
// number: a list is refused even when its values are equal, as two fields of them are, so that
// both spellings get one answer.
bool ambiguous(const std::vector<FieldView>& headers) {
    std::size_t hosts = 0;
    std::size_t lengths = 0;
    std::size_t encodings = 0;
    std::string_view length;
    std::string_view coding;
    for (const auto& [name, value] : headers) {
        if (sameName(name, "Host")) {
            ++hosts;
        } else if (sameName(name, "Content-Length")) {
            if (lengths++ == 0) {
                length = value;
            }
        } else if (sameName(name, "Transfer-Encoding")) {
            if (encodings++ == 0) {
                coding = value;
            }
        }
    }
    if (hosts > 1 || lengths > 1 || encodings > 1) {
        return true;
    }
    if (lengths == 1 && length.find(',') != std::string_view::npos) {
        return true;
    }
    if (encodings == 1) {
        return lengths != 0 || !sameName(coding, "chunked");
    }
    return false;
}

// Percent-decodes `raw` into `decoded` as Poco::URI::decode does (no '+' for a blank): false
// when a '%' is not followed by two hex digits.
bool percentDecode(std::string_view raw, std::string& decoded) {
    decoded.clear();
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t escape = raw.find('%', i);
        if (escape == std::string_view::npos) {
            decoded.append(raw.substr(i));
            break;
        }
        decoded.append(raw.substr(i, escape - i));
        if (escape + 2 >= raw.size()) {
            return false;
        }
        const int high = hex(raw[escape + 1]);
        const int low = hex(raw[escape + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        decoded.push_back(static_cast<char>(high * 16 + low));
        i = escape + 3;
    }
    return true;
}

// `to` holding `from`, whose bytes lie elsewhere: copied over the old bytes when the length is
// the same, as a field of a connection's requests mostly is from one request to the next.
void assignText(std::string& to, std::string_view from) {
    if (to.size() == from.size()) {
        std::copy(from.begin(), from.end(), to.begin());
    } else {
        to.assign(from.data(), from.size());
    }
}

// `into` holding `from`'s fields, its strings reused where they are long enough.
void assignFields(HeaderList& into, const std::vector<FieldView>& from) {
    into.resize(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        assignText(into[i].first, from[i].first);
        assignText(into[i].second, from[i].second);
    }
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

const std::string_view* findField(const std::vector<FieldView>& fields,
                                  std::string_view name) noexcept {
    for (const auto& field : fields) {
        if (sameName(field.first, name)) {
            return &field.second;
        }
    }
    return nullptr;
}

bool acceptHead(const RequestHead& head, const ListenerInfo& listener, HttpRequest& request,
                HttpResponse& response) {
    // Every member: the request may be the one of the connection's request before.
    assignText(request.method, head.method);
    assignText(request.target, head.target);
    request.path.clear();
    request.query.clear();
    assignFields(request.headers, head.headers);
    request.body.clear();
    request.secure = listener.secure;
    assignText(request.profile, listener.profile);
    assignText(request.localAddress, listener.localAddress);
    request.localPort = listener.localPort;
    request.contextRoot.clear();
    // Only origin-form targets: no absolute URLs, no "*".
    const std::string_view target = head.target;
    const auto queryAt = target.find('?');
    const std::string_view rawPath = target.substr(0, queryAt);
    if (rawPath.empty() || rawPath.front() != '/') {
        setTextResponse(response, 400, "Bad request");
        return false;
    }
    if (queryAt != std::string_view::npos) {
        request.query.assign(target.substr(queryAt + 1));
    }
    if (!percentDecode(rawPath, request.path)) {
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

namespace {

// Beast's parser without its message: the head goes into storage that the connection's
// requests share, the body into one string. Beast's parsers cannot be reset; this one holds
// nothing allocated, so a new one per request costs no allocation (RequestParser::Impl).
class HeadParser final : public beast::http::basic_parser<true> {
  public:
    // Where a head and body go. Reused: cleared, not freed, for each request.
    struct Storage {
        // Offsets into `bytes`, turned into the head's views once the head is complete:
        // appending may move `bytes` until then.
        struct Span {
            std::size_t nameAt;
            std::size_t nameSize;
            std::size_t valueAt;
            std::size_t valueSize;
        };
        std::string bytes;  // the method, target, names and values, one after another
        std::size_t targetAt = 0;
        std::vector<Span> spans;
        RequestHead head;  // views into `bytes`
        std::string body;
        unsigned version = 11;
        bool overCap = false;  // a field beyond the caps: refused once the head is complete

        void clear() {
            bytes.clear();
            targetAt = 0;
            spans.clear();
            head.method = {};
            head.target = {};
            head.headers.clear();
            body.clear();
            version = 11;
            overCap = false;
        }
    };

    explicit HeadParser(Storage& storage) : storage_(storage) {}

  private:
    void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code&) override {
        storage_.bytes.append(method.data(), method.size());
        storage_.targetAt = storage_.bytes.size();
        storage_.bytes.append(target.data(), target.size());
        storage_.version = static_cast<unsigned>(version);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                       beast::error_code& error) override {
        if (is_header_done()) {
            // A trailer field would land among the head's, after the chain could have seen
            // them; none is taken.
            error = beast::http::error::bad_field;
            return;
        }
        if (storage_.spans.size() == maxFields || name.size() > maxNameBytes ||
            value.size() > maxValueBytes) {
            storage_.overCap = true;
            return;
        }
        const std::size_t at = storage_.bytes.size();
        storage_.bytes.append(name.data(), name.size());
        storage_.bytes.append(value.data(), value.size());
        storage_.spans.push_back({at, name.size(), at + name.size(), value.size()});
    }
    void on_header_impl(beast::error_code&) override {
        const std::string_view bytes = storage_.bytes;
        storage_.head.method = bytes.substr(0, storage_.targetAt);
        storage_.head.target = bytes.substr(
            storage_.targetAt, storage_.spans.empty()
                                   ? std::string_view::npos
                                   : storage_.spans.front().nameAt - storage_.targetAt);
        storage_.head.headers.reserve(storage_.spans.size());
        for (const auto& span : storage_.spans) {
            storage_.head.headers.emplace_back(bytes.substr(span.nameAt, span.nameSize),
                                               bytes.substr(span.valueAt, span.valueSize));
        }
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           beast::error_code&) override {
        storage_.body.clear();
        if (length) {
            // Not beyond the body limit: Beast refused a longer one before.
            storage_.body.reserve(static_cast<std::size_t>(*length));
        }
    }
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        storage_.body.append(body.data(), body.size());
        return body.size();
    }
    // Beast checks a chunk extension's shape but lets any byte stand inside a quoted string;
    // control characters are allowed nowhere in one, so a reader that refuses them never
    // disagrees with ours about where the body ends.
    void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                              beast::error_code& error) override {
        for (const char c : extensions) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f) {
                error = beast::http::error::bad_chunk_extension;
                return;
            }
        }
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        storage_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    Storage& storage_;
};

}  // namespace

struct RequestParser::Impl {
    explicit Impl(std::size_t limit) : maxBodyBytes(limit) { start(); }
    // Beast's parser cannot be reset: a new one takes the old one's place, on the same storage.
    void start() {
        const bool large = storage.bytes.size() > keptBufferBytes;
        storage.clear();
        if (large) {
            storage = HeadParser::Storage();
        }
        if (storage.body.capacity() > keptBufferBytes) {
            std::string().swap(storage.body);
        }
        parser.emplace(storage);
        parser->header_limit(static_cast<std::uint32_t>(headBytes));
        parser->body_limit(maxBodyBytes);
        parser->eager(false);
    }
    std::size_t maxBodyBytes;
    HeadParser::Storage storage;
    std::optional<HeadParser> parser;
};

RequestParser::RequestParser(std::size_t maxBodyBytes)
    : impl_(std::make_unique<Impl>(maxBodyBytes)) {}

void RequestParser::reset() {
    impl_->start();
    if (refused_) {
        refusal_ = HttpResponse();
        refused_ = false;
    }
    begun_ = false;
}

RequestParser::~RequestParser() = default;

std::size_t RequestParser::headSize() const noexcept {
    return impl_->storage.bytes.size();
}

const RequestHead& RequestParser::head() const noexcept {
    return impl_->storage.head;
}

RequestParser::Status RequestParser::put(std::string_view data, std::size_t& used) {
    used = 0;
    if (!begun_ && !data.empty()) {
        begun_ = true;
        began_ = requestTimingWanted() ? std::chrono::steady_clock::now()
                                       : std::chrono::steady_clock::time_point();
    }
    const auto refuseWith = [this](int status, const char* text) {
        refuse(refusal_, status, text);
        refused_ = true;
        return Status::refused;
    };
    auto& parser = *impl_->parser;
    const HeadParser::Storage& storage = impl_->storage;
    const bool hadHead = parser.is_header_done();
    beast::error_code error;
    used = parser.put(boost::asio::buffer(data.data(), data.size()), error);
    if (error == beast::http::error::need_more) {
        error = {};
    }
    if (error == beast::http::error::body_limit) {
        return refuseWith(413, "Payload too large");
    }
    if (error == beast::http::error::bad_version && wellFormedVersion(data)) {
        return refuseWith(505, "HTTP version not supported");
    }
    if (error) {
        return refuseWith(400, "Bad request");
    }
    if (!parser.is_header_done()) {
        return Status::more;
    }
    if (!hadHead) {
        // Our own major version only; the status line always carries ours.
        if (storage.version / 10 != 1) {
            return refuseWith(505, "HTTP version not supported");
        }
        // A fragment never travels in a request: a '#' would be read as part of the path or
        // query by one reader and cut off by another.
        const std::string_view target = storage.head.target;
        if (target.size() > maxTargetBytes || target.find('#') != std::string_view::npos) {
            return refuseWith(400, "Bad request");
        }
        if (storage.overCap) {
            return refuseWith(400, "Bad request");
        }
        parser.eager(true);
    }
    if (!parser.is_done()) {
        return Status::head;
    }
    return Status::complete;
}

std::string RequestParser::takeBody() {
    return std::move(impl_->storage.body);
}

void RequestParser::takeBody(std::string& into) {
    into.swap(impl_->storage.body);
    impl_->storage.body.clear();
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
