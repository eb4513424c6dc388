#include "http1/ResponseWriter.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "chain/ChainRunner.hpp"
#include "common/Logging.hpp"

namespace connector::http::server {

namespace {

// A constant without a destructor: requests may still be answered while the process exits.
constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";

// The bytes of a token (RFC 9110 tchar): visible ASCII but the separators.
struct TokenTable {
    bool allowed[256];
};
constexpr TokenTable tokenTable() {
    TokenTable table{};
    for (int c = 33; c < 127; ++c) {
        table.allowed[c] = separators.find(static_cast<char>(c)) == std::string_view::npos;
    }
    return table;
}
constexpr TokenTable tokens = tokenTable();

// A token for a name, and a value without control characters other than tab.
bool validHeader(const std::pair<std::string, std::string>& header) {
    const auto& [name, value] = header;
    const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return tokens.allowed[static_cast<unsigned char>(c)];
    });
    return nameOk && std::all_of(value.begin(), value.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u == '\t' || (u >= 32 && u != 127);
           });
}

// One growth of `head` for the whole line rather than one per piece.
void addField(std::string& head, std::string_view name, std::string_view value) {
    const std::size_t at = head.size();
    head.resize(at + name.size() + value.size() + 4);
    char* out = head.data() + at;
    out = std::copy(name.begin(), name.end(), out);
    *out++ = ':';
    *out++ = ' ';
    out = std::copy(value.begin(), value.end(), out);
    *out++ = '\r';
    *out = '\n';
}

void addNumber(std::string& head, std::string_view name, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    addField(head, name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

struct PolicyField {
    std::string_view name;
    std::string_view value;
};

// What every answer carries unless its handler sent a field of the same name: no page of
// another origin may frame ours (frame-ancestors, and X-Frame-Options for browsers that know
// only that), no content type is guessed, and no URL of ours leaves in a Referer.
constexpr PolicyField defaultPolicy[] = {
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};
constexpr std::size_t policySize = sizeof defaultPolicy / sizeof defaultPolicy[0];
// All of them as framed, for the answers whose handler sent none of them: most.
constexpr std::string_view policyBlock =
    "Content-Security-Policy: frame-ancestors 'none'\r\n"
    "X-Frame-Options: DENY\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

// The fields whose names the framing looks at, told apart by length first: one comparison or
// two per field.
enum class Known {
    other,
    contentLength,
    transferEncoding,
    cacheControl,
    date,
    connection,
    policy,  // defaultPolicy[policyIndex]
};
Known classify(std::string_view name, std::size_t& policyIndex) noexcept {
    const auto is = [name](std::string_view known) { return equalsIgnoringCase(name, known); };
    switch (name.size()) {
        case 4:
            return is("Date") ? Known::date : Known::other;
        case 10:
            return is("Connection") ? Known::connection : Known::other;
        case 13:
            return is("Cache-Control") ? Known::cacheControl : Known::other;
        case 14:
            return is("Content-Length") ? Known::contentLength : Known::other;
        case 17:
            return is("Transfer-Encoding") ? Known::transferEncoding : Known::other;
        default:
            break;
    }
    for (std::size_t i = 0; i < policySize; ++i) {
        if (name.size() == defaultPolicy[i].name.size() && is(defaultPolicy[i].name)) {
            policyIndex = i;
            return Known::policy;
        }
    }
    return Known::other;
}

// "HTTP/1.1 <status> <reason>\r\n" for the statuses 100 to 599, framed once for the process.
// Without a destructor, as the constants above.
struct StatusLines {
    static constexpr int first = 100;
    static constexpr int count = 500;
    char text[count][64];
    unsigned char size[count];
};
const StatusLines& statusLines() {
    static const StatusLines lines = [] {
        StatusLines table{};
        for (int i = 0; i < StatusLines::count; ++i) {
            const int status = StatusLines::first + i;
            const auto reason = boost::beast::http::obsolete_reason(
                boost::beast::http::int_to_status(static_cast<unsigned>(status)));
            char* out = table.text[i];
            const int n = std::snprintf(out, sizeof table.text[i], "HTTP/1.1 %d %.*s\r\n", status,
                                        static_cast<int>(reason.size()), reason.data());
            table.size[i] = static_cast<unsigned char>(
                n > 0 && static_cast<std::size_t>(n) < sizeof table.text[i] ? n : 0);
        }
        return table;
    }();
    return lines;
}

void addStatusLine(std::string& head, int status) {
    const StatusLines& lines = statusLines();
    if (status >= StatusLines::first && status < StatusLines::first + StatusLines::count) {
        const auto i = static_cast<std::size_t>(status - StatusLines::first);
        if (lines.size[i] != 0) {
            head.append(lines.text[i], lines.size[i]);
            return;
        }
    }
    const auto reason = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
    head.append("HTTP/1.1 ")
        .append(digits, static_cast<std::size_t>(end - digits))
        .append(" ")
        .append(reason.data(), reason.size())
        .append("\r\n");
}

// Redirects and refusals are answers to one request at one moment: a cache that kept one would
// replay it after the session or the content changed.
bool uncacheable(int status) {
    return status >= 300 && status != 304;
}

// The Date field of now, an IMF-fixdate, framed once a second per thread: every response
// carries it, and formatting costs more than the rest of the head. Spelled out rather than by
// strftime, whose names follow the host application's locale.
std::string_view dateField() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t formattedSecond = -1;
    thread_local char text[48];
    thread_local int length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != formattedSecond) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        length = std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                               days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon],
                               utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        formattedSecond = now;
    }
    return {text, std::min(static_cast<std::size_t>(length), sizeof text - 1)};
}

}  // namespace

FramedResponse frameResponse(const std::string& method, HttpResponse response, bool keepAlive,
                             const std::string& serverName, const std::string& profile) {
    FramedResponse framed;
    frameResponse(framed, method, std::move(response), keepAlive, serverName, profile);
    return framed;
}

void frameResponse(FramedResponse& framed, std::string_view method, HttpResponse&& response,
                   bool keepAlive, std::string_view serverName, std::string_view profile) {
    if (!std::all_of(response.headers.begin(), response.headers.end(), validHeader)) {
        // A line break in a value would let request data forge headers or a second response.
        FOUNDATION_LOG(serverLog(), severity::error)
            << "A response of profile " << profile << " for " << method
            << " had a malformed header; sending 500 instead";
        frameResponse(framed, method, textResponse(500, "Internal server error"), keepAlive,
                      serverName, profile);
        return;
    }
    std::uint64_t fileSize = 0;
    const bool opened = response.openFile.descriptor != nullptr;
    if (opened) {
        fileSize = response.openFile.length;
    } else if (!response.file.empty()) {
        struct stat info {};
        if (::stat(response.file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "Cannot open " << response.file << " for a response";
            frameResponse(framed, method, textResponse(500, "Internal server error"), keepAlive,
                          serverName, profile);
            return;
        }
        fileSize = static_cast<std::uint64_t>(info.st_size);
    }
    const bool head = method == "HEAD";
    const bool bodiless = response.status == 204 || response.status == 304 ||
                          (response.status >= 100 && response.status < 200);
    std::string& text = framed.head;
    text.clear();
    framed.body.clear();
    framed.file.clear();
    framed.fileSize = 0;
    framed.descriptor.reset();
    framed.fileOffset = 0;
    text.reserve(256);
    addStatusLine(text, response.status);
    bool hasLength = false;
    bool hasDate = false;
    bool hasCacheControl = false;
    bool hasPolicy[policySize] = {};
    bool anyPolicy = false;
    framed.close = !keepAlive;
    for (const auto& [name, value] : response.headers) {
        std::size_t policyIndex = 0;
        switch (classify(name, policyIndex)) {
            case Known::contentLength:
                if (!head && !bodiless) {
                    continue;
                }
                hasLength = true;
                break;
            case Known::transferEncoding:
                continue;
            case Known::cacheControl:
                hasCacheControl = true;
                break;
            case Known::date:
                hasDate = true;
                break;
            case Known::connection:
                framed.close = true;
                continue;
            case Known::policy:
                hasPolicy[policyIndex] = true;
                anyPolicy = true;
                break;
            case Known::other:
                break;
        }
        addField(text, name, value);
    }
    if (!anyPolicy) {
        text.append(policyBlock);
    } else {
        for (std::size_t i = 0; i < policySize; ++i) {
            if (!hasPolicy[i]) {
                addField(text, defaultPolicy[i].name, defaultPolicy[i].value);
            }
        }
    }
    if (!hasCacheControl && uncacheable(response.status)) {
        text.append("Cache-Control: no-store\r\n");
    }
    if (!hasDate) {
        text.append(dateField());
    }
    if (!serverName.empty()) {
        addField(text, "Server", serverName);
    }
    const bool noBody = head || bodiless;
    if (opened || !response.file.empty()) {
        if (!hasLength) {
            addNumber(text, "Content-Length", fileSize);
        }
        if (!noBody) {
            if (opened) {
                framed.file.assign("the handler's open file");
            } else {
                framed.file.swap(response.file);
            }
            framed.fileSize = fileSize;
            if (opened) {
                framed.descriptor = std::move(response.openFile.descriptor);
                framed.fileOffset = response.openFile.offset;
            }
        }
    } else {
        if (!hasLength && !bodiless) {
            addNumber(text, "Content-Length", response.body.size());
        }
        if (!noBody) {
            framed.body = std::move(response.body);
        }
    }
    if (framed.close) {
        text.append("Connection: close\r\n");
    }
    text.append("\r\n");
}

}  // namespace connector::http::server
