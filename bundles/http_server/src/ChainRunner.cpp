#include "ChainRunner.hpp"

#include <exception>

#include "Logging.hpp"

namespace connector::http::server {

FilterSource::~FilterSource() = default;

void setTextResponse(HttpResponse& response, int status, const std::string& text) {
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Cache-Control", "no-store"}};
    response.body = text + "\n";
    response.file.clear();
    response.openFile = {};
}

HttpResponse textResponse(int status, const std::string& text) {
    HttpResponse response;
    setTextResponse(response, status, text);
    return response;
}

HttpResponse runChain(HttpRequest& request, const std::vector<std::string>& chain,
                      FilterSource& filters) noexcept {
    try {
        for (const auto& name : chain) {
            const auto filter = filters.find(name);
            if (!filter) {
                FOUNDATION_LOG(serverLog(), severity::error)
                    << "Filter " << name << " of profile " << request.profile
                    << " is not available; refusing the request";
                return textResponse(503, "Service unavailable");
            }
            HttpResponse response;
            try {
                if (filter->filter(request, response) == FilterResult::respond) {
                    return response;
                }
            } catch (const std::exception& e) {
                FOUNDATION_LOG(serverLog(), severity::error)
                    << "Filter " << name << " failed: " << e.what();
                return textResponse(500, "Internal server error");
            } catch (...) {
                FOUNDATION_LOG(serverLog(), severity::error) << "Filter " << name << " failed";
                return textResponse(500, "Internal server error");
            }
        }
        return textResponse(404, "Not found");
    } catch (...) {
        // Only allocation can get here; there is nothing better to answer with.
        HttpResponse response;
        response.status = 500;
        return response;
    }
}

}  // namespace connector::http::server
