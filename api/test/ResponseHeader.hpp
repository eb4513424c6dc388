#pragma once

#include <string>

#include "connector/http/RequestHandler.hpp"

namespace connector::http::testing {

// The value of a response's header, or "<none>", so that a missing one reads plainly in a
// failure.
inline std::string header(const HttpResponse& response, const char* name) {
    const auto* value = findHeader(response.headers, name);
    return value == nullptr ? "<none>" : *value;
}

}  // namespace connector::http::testing
