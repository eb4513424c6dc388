#include "http1/ResponseWriter.hpp"

#include <sys/stat.h>

#include <algorithm>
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

// A token for a name, and a value without control characters other than tab.
bool validHeader(const std::pair<std::string, std::string>& header) {
    const auto& [name, value] = header;
    const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 32 && u < 127 && separators.find(c) == std::string::npos;
    });
    return nameOk && std::all_of(value.begin(), value.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u == '\t' || (u >= 32 && u != 127);
           });
}

void addField(std::string& head, std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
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

// Redirects and refusals are answers to one request at one moment: a cache that kept one would
// replay it after the session or the content changed.
bool uncacheable(int status) {
    return status >= 300 && status != 304;
}

// Now as an IMF-fixdate, formatted once a second per thread: every response carries it, and
// formatting costs more than the rest of the head. Spelled out rather than by strftime, whose
// names follow the host application's locale.
std::string_view httpDate() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t formattedSecond = -1;
    thread_local char text[32];
    thread_local int length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != formattedSecond) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                               days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon],
                               utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        formattedSecond = now;
    }
    return {text, static_cast<std::size_t>(length)};
}

}  // namespace

FramedResponse frameResponse(const std::string& method, HttpResponse response, bool keepAlive,
                             const std::string& serverName, const std::string& profile) {
    if (!std::all_of(response.headers.begin(), response.headers.end(), validHeader)) {
        // A line break in a value would let request data forge headers or a second response.
        FOUNDATION_LOG(serverLog(), severity::error)
            << "A response of profile " << profile << " for " << method
            << " had a malformed header; sending 500 instead";
        return frameResponse(method, textResponse(500, "Internal server error"), keepAlive,
                             serverName, profile);
    }
    FramedResponse framed;
    std::uint64_t fileSize = 0;
    const bool opened = response.openFile.descriptor != nullptr;
    if (opened) {
        fileSize = response.openFile.length;
    } else if (!response.file.empty()) {
        struct stat info {};
        if (::stat(response.file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "Cannot open " << response.file << " for a response";
            return frameResponse(method, textResponse(500, "Internal server error"), keepAlive,
                                 serverName, profile);
        }
        fileSize = static_cast<std::uint64_t>(info.st_size);
    }
    const bool head = method == "HEAD";
    const bool bodiless = response.status == 204 || response.status == 304 ||
                          (response.status >= 100 && response.status < 200);
    const auto reason = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(response.status)));
    std::string& text = framed.head;
    text.reserve(256);
    text.append("HTTP/1.1 ").append(std::to_string(response.status)).append(" ");
    text.append(reason.data(), reason.size()).append("\r\n");
    bool hasLength = false;
    bool hasDate = false;
    bool hasCacheControl = false;
    bool hasPolicy[policySize] = {};
    framed.close = !keepAlive;
    for (const auto& [name, value] : response.headers) {
        if (equalsIgnoringCase(name, "Content-Length")) {
            if (!head && !bodiless) {
                continue;
            }
            hasLength = true;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            continue;
        } else if (equalsIgnoringCase(name, "Cache-Control")) {
            hasCacheControl = true;
        } else if (equalsIgnoringCase(name, "Date")) {
            hasDate = true;
        } else if (equalsIgnoringCase(name, "Connection")) {
            framed.close = true;
            continue;
        }
        for (std::size_t i = 0; i < policySize; ++i) {
            hasPolicy[i] = hasPolicy[i] || equalsIgnoringCase(name, defaultPolicy[i].name);
        }
        addField(text, name, value);
    }
    for (std::size_t i = 0; i < policySize; ++i) {
        if (!hasPolicy[i]) {
            addField(text, defaultPolicy[i].name, defaultPolicy[i].value);
        }
    }
    if (!hasCacheControl && uncacheable(response.status)) {
        addField(text, "Cache-Control", "no-store");
    }
    if (!hasDate) {
        addField(text, "Date", httpDate());
    }
    if (!serverName.empty()) {
        addField(text, "Server", serverName);
    }
    const bool noBody = head || bodiless;
    if (opened || !response.file.empty()) {
        if (!hasLength) {
            addField(text, "Content-Length", std::to_string(fileSize));
        }
        if (!noBody) {
            framed.file = opened ? "the handler's open file" : std::move(response.file);
            framed.fileSize = fileSize;
            if (opened) {
                framed.descriptor = response.openFile.descriptor;
                framed.fileOffset = response.openFile.offset;
            }
        }
    } else {
        if (!hasLength && !bodiless) {
            addField(text, "Content-Length", std::to_string(response.body.size()));
        }
        if (!noBody) {
            framed.body = std::move(response.body);
        }
    }
    if (framed.close) {
        addField(text, "Connection", "close");
    }
    text.append("\r\n");
    return framed;
}

}  // namespace connector::http::server
