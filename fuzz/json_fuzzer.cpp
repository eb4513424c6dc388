// The JSON helpers over arbitrary bytes. The reader refuses with ParseError or gives a value
// whose text reads back to the same text; a request body gets 200, 400 or 413 and an answer that
// repeats nothing of it; the UTF-8 mend gives UTF-8 (checked by Poco's decoder, which shares no
// code with it), keeps every ASCII byte in order, and leaves UTF-8 as it is.

#include <cstddef>
#include <cstdint>
#include <string>

#include <Poco/TextConverter.h>
#include <Poco/UTF8Encoding.h>

#include "FuzzSupport.hpp"
#include "connector/http/JsonBody.hpp"
#include "connector/json/Json.hpp"

namespace {

namespace fz = connector::fuzz;
namespace json = connector::json;

bool isUtf8(const std::string& text) {
    Poco::UTF8Encoding utf8;
    Poco::TextConverter converter(utf8, utf8);
    std::string out;
    return converter.convert(text, out) == 0;
}

std::string ascii(const std::string& text) {
    std::string kept;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x80) {
            kept.push_back(c);
        }
    }
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = fz::text(data, size);

    const std::string mended = json::validUtf8(input);
    fz::check(isUtf8(mended), "the mended text is not UTF-8");
    fz::check(ascii(mended) == ascii(input), "the mend lost or added an ASCII byte");
    if (isUtf8(input)) {
        fz::check(mended == input, "the mend changed UTF-8");
    }

    json::Limits limits;
    limits.maxBytes = 2048;
    limits.maxDepth = 8;
    std::string written;
    try {
        written = json::stringify(json::parse(input, limits));
    } catch (const json::ParseError&) {
    }
    if (!written.empty()) {
        json::Limits again;
        again.maxDepth = limits.maxDepth;
        try {
            fz::check(json::stringify(json::parse(written, again)) == written,
                      "a value's text does not read back to itself: " + written);
        } catch (const json::ParseError&) {
            fz::fail("a value's text is not JSON: " + written);
        }
    }

    connector::http::HttpRequest request;
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = input;
    connector::http::HttpResponse response;
    const auto value = connector::http::readJsonBody(request, response, limits);
    fz::check(value ? response.status == 200 : response.status == 400 || response.status == 413,
              "a body got " + std::to_string(response.status));
    fz::check(value || response.body == "Bad Request" || response.body == "Payload Too Large",
              "a refusal says more than its reason: " + response.body);
    return 0;
}
