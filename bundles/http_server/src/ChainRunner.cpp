/*
 * Takes a request through a named chain of filters and turns every outcome, exceptions included,
 * into a response. runChainOnHead comes first and works without the body: if a link can select a
 * handler, the links before it run and the handler it picks is left for runHandler to call. If
 * none can, no link has run yet and the caller is told that the body is needed. runChain does all
 * of this in one call and, in the second case, runs the links one by one. A link that can't be
 * found refuses the request with 503, and one that throws gives 500.
 */
#include "ChainRunner.hpp"

#include <exception>

#include "Logging.hpp"

namespace connector::http::server {

FilterSource::~FilterSource() = default;

// Replaces the headers instead of adding to them, and clears both file fields so that the text is
// the only content left in the response.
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

namespace {

// Calls `step`, turning what it throws into 500 for `what`.
template <class Step>
bool guarded(const std::string& what, HttpResponse& failure, Step&& step) {
    // `failure` is written only when the step throws. The exception's text goes to the log, while
    // the client gets a fixed sentence.
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error) << what << " failed: " << e.what();
    } catch (...) {
        FOUNDATION_LOG(serverLog(), severity::error) << what << " failed";
    }
    failure = textResponse(500, "Internal server error");
    return false;
}

// A missing link refuses the request instead of being skipped, since skipping a whitelist would
// let through what it is there to stop.
HttpResponse missing(const std::string& name, const HttpRequest& request) {
    FOUNDATION_LOG(serverLog(), severity::error)
        << "Filter " << name << " of profile " << request.profile
        << " is not available; refusing the request";
    return textResponse(503, "Service unavailable");
}

// Runs links [begin, end) in order; true, with `response` set, when one answered.
bool runLinks(HttpRequest& request, const std::vector<std::string>& chain,
              const std::vector<std::shared_ptr<RequestFilter>>& links, std::size_t begin,
              std::size_t end, HttpResponse& response) {
    for (std::size_t i = begin; i < end; ++i) {
        if (!links[i]) {
            response = missing(chain[i], request);
            return true;
        }
        // A fresh response for each link: what a link writes before it returns proceed is dropped.
        // The request is the same object throughout, so changes to it do reach the later links.
        HttpResponse answer;
        FilterResult result = FilterResult::proceed;
        if (!guarded("Filter " + chain[i], response,
                     [&] { result = links[i]->filter(request, answer); })) {
            return true;
        }
        if (result == FilterResult::respond) {
            response = std::move(answer);
            return true;
        }
    }
    return false;
}

}  // namespace

HandlerSelector::~HandlerSelector() = default;

ChainStep runChainOnHead(HttpRequest& request, const std::vector<std::string>& chain,
                         FilterSource& filters) noexcept {
    ChainStep step;
    try {
        // Found before any runs: whether a link chooses a handler decides if the links may run
        // without the body.
        std::vector<std::shared_ptr<RequestFilter>> links;
        HandlerSelector* selector = nullptr;
        for (const auto& name : chain) {
            // Stops at the first missing link or the first selector. If b is missing from the
            // chain a, b, c, no selector is found and no link runs here; runChain then runs a and
            // answers 503 at b, unless a has answered.
            links.push_back(filters.find(name));
            if (!links.back()) {
                break;
            }
            selector = dynamic_cast<HandlerSelector*>(links.back().get());
            if (selector) {
                break;
            }
        }
        // Also covers an empty chain, which keeps links.size() - 1 below from wrapping around.
        if (!selector) {
            step.kind = ChainStep::Kind::body;
            return step;
        }
        // The selector is the last link found, so this runs those before it: with the selector
        // third, links has three entries and 0 and 1 run. Links behind the selector are never
        // looked up.
        if (runLinks(request, chain, links, 0, links.size() - 1, step.response)) {
            return step;
        }
        // If select throws, the handler stays null and the response is the 500. If it returns
        // null, what it wrote into the response is the answer.
        guarded("Filter " + chain[links.size() - 1], step.response,
                [&] { step.handler = selector->select(request, step.response); });
        if (step.handler) {
            step.kind = ChainStep::Kind::handler;
            step.link = chain[links.size() - 1];
        }
        return step;
    } catch (...) {
        // Only allocation can get here; there is nothing better to answer with.
        step = ChainStep();
        // Sets the status alone, as building a text would allocate again.
        step.response.status = 500;
        return step;
    }
}

// The step has to carry a handler, so call this only for Kind::handler. When the handler throws,
// its half-written response is dropped for the separate failure.
HttpResponse runHandler(HttpRequest& request, const ChainStep& step) noexcept {
    try {
        HttpResponse response;
        HttpResponse failure;
        if (!guarded("The handler chosen by " + step.link, failure,
                     [&] { step.handler->handle(request, response); })) {
            return failure;
        }
        return response;
    } catch (...) {
        HttpResponse response;
        response.status = 500;
        return response;
    }
}

HttpResponse runChain(HttpRequest& request, const std::vector<std::string>& chain,
                      FilterSource& filters) noexcept {
    try {
        ChainStep step = runChainOnHead(request, chain, filters);
        if (step.kind == ChainStep::Kind::handler) {
            return runHandler(request, step);
        }
        if (step.kind == ChainStep::Kind::respond) {
            return std::move(step.response);
        }
        // No link has run at this point, so starting from the first one runs none of them twice.
        std::vector<std::shared_ptr<RequestFilter>> links;
        HttpResponse response;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            // Found one at a time: a link that answers comes before a missing one behind it.
            links.push_back(filters.find(chain[i]));
            // A range of one: only the link just found runs, not those before it.
            if (runLinks(request, chain, links, i, i + 1, response)) {
                return response;
            }
        }
        // Reached when every link let the request pass, or when the chain is empty.
        return textResponse(404, "Not found");
    } catch (...) {
        // Only allocation can get here; there is nothing better to answer with.
        HttpResponse response;
        response.status = 500;
        return response;
    }
}

}  // namespace connector::http::server
