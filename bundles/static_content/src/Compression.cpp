/*
 * Answers whether a client takes a content coding and whether a media type is worth compressing,
 * and makes the gzip form of a body. The header is read item by item, with the quality of each
 * item judged separately before the named coding and the wildcard are weighed. The functions share
 * no state, so a caller may use them in any order, and the compressed body is built whole in
 * memory.
 */
#include "Compression.hpp"

#include <zlib.h>

#include <new>

#include "connector/http/RequestHandler.hpp"

namespace connector::static_content {

namespace {

using http::equalsIgnoringCase;
using http::trimWhitespace;

// A qvalue above zero; a malformed one counts as zero, so that it never turns a coding on.
bool positiveQuality(std::string_view parameters) {
    // The first "q" decides and other parameters are skipped. If there is none, the result is
    // true, as the default quality is 1.
    while (!parameters.empty()) {
        const auto end = parameters.find(';');
        const auto parameter = trimWhitespace(parameters.substr(0, end));
        parameters =
            end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
        const auto equals = parameter.find('=');
        if (equals == std::string_view::npos ||
            !equalsIgnoringCase(trimWhitespace(parameter.substr(0, equals)), "q")) {
            continue;
        }
        const auto value = trimWhitespace(parameter.substr(equals + 1));
        // At most three decimals fit into five characters. "0.5" is positive, "0.000" is not, and
        // "1.5" fails in the loop below because only zeros may follow a 1.
        if (value.empty() || (value[0] != '0' && value[0] != '1') || value.size() > 5 ||
            (value.size() > 1 && value[1] != '.')) {
            return false;
        }
        bool nonZero = value[0] == '1';
        for (std::size_t i = 2; i < value.size(); ++i) {
            if (value[i] < '0' || value[i] > '9' || (value[0] == '1' && value[i] != '0')) {
                return false;
            }
            nonZero = nonZero || value[i] != '0';
        }
        return nonZero;
    }
    return true;
}

}  // namespace

bool acceptsCoding(const std::string* header, std::string_view coding) {
    if (header == nullptr) {
        return false;
    }
    std::string_view rest = *header;
    // Kept apart so that a named coding beats "*" in either order: "*, gzip;q=0" refuses gzip but
    // accepts others through the wildcard.
    int named = -1;  // -1 not named, else whether accepted
    int any = -1;
    while (!rest.empty()) {
        const auto end = rest.find(',');
        const auto item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto semicolon = item.find(';');
        const auto name = trimWhitespace(item.substr(0, semicolon));
        const bool positive = positiveQuality(
            semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1));
        if (equalsIgnoringCase(name, coding) ||
            (coding == "gzip" && equalsIgnoringCase(name, "x-gzip"))) {
            named = positive ? 1 : 0;
        } else if (name == "*") {
            any = positive ? 1 : 0;
        }
    }
    return named >= 0 ? named == 1 : any == 1;
}

bool compressibleType(std::string_view contentType) {
    // Parameters are cut off first, so "text/html; charset=utf-8" is judged as "text/html". The
    // comparisons are case-sensitive.
    const auto type = trimWhitespace(contentType.substr(0, contentType.find(';')));
    if (type.substr(0, 5) == "text/") {
        return true;
    }
    for (const std::string_view listed :
         {"application/javascript", "application/json", "application/xml", "image/svg+xml",
          "application/wasm", "application/manifest+json"}) {
        if (type == listed) {
            return true;
        }
    }
    return false;
}

std::string gzip(std::string_view bytes) {
    z_stream stream{};
    // 15 window bits plus 16 asks for the gzip wrapper, with no name and no time in it.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::bad_alloc();
    }
    // deflateBound needs the initialised stream, since the wrapper and settings affect the size.
    // With that much room a single Z_FINISH call can complete the output.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Read before deflateEnd releases the stream's state; the buffer is later cut from the bound
    // to this length.
    const auto produced = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::bad_alloc();  // the bound was not enough: only memory can be short here
    }
    out.resize(produced);
    return out;
}

}  // namespace connector::static_content
