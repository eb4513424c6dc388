#include "chain/ChainRunner.hpp"

#include <algorithm>
#include <exception>

#include "common/Logging.hpp"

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

namespace {

// Calls `step`, turning what it throws into 500 for `kind` `name`. The two are joined only for
// the log: every link of every request passes here.
template <class Step>
bool guarded(const char* kind, const std::string& name, HttpResponse& failure, Step&& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error) << kind << name << " failed: " << e.what();
    } catch (...) {
        FOUNDATION_LOG(serverLog(), severity::error) << kind << name << " failed";
    }
    failure = textResponse(500, "Internal server error");
    return false;
}

HttpResponse missing(const std::string& name, const HttpRequest& request) {
    FOUNDATION_LOG(serverLog(), severity::error)
        << "Filter " << name << " of profile " << request.profile
        << " is not available; refusing the request";
    return textResponse(503, "Service unavailable");
}

// Runs links [begin, end) in order; true, with `response` set, when one answered.
bool runLinks(HttpRequest& request, const std::vector<std::string>& chain,
              const std::vector<FoundLink>& links, std::size_t begin, std::size_t end,
              HttpResponse& response) {
    for (std::size_t i = begin; i < end; ++i) {
        if (!links[i].filter) {
            response = missing(chain[i], request);
            return true;
        }
        HttpResponse answer;
        FilterResult result = FilterResult::proceed;
        if (!guarded("Filter ", chain[i], response,
                     [&] { result = links[i].filter->filter(request, answer); })) {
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
                         FilterSource& filters, Reach reach, std::size_t from) noexcept {
    ChainStep step;
    try {
        // Found before any runs: whether a link chooses a handler decides if the links may run
        // without the body.
        std::vector<FoundLink> links;
        links.reserve(chain.size());
        HandlerSelector* selector = nullptr;
        for (const auto& name : chain) {
            links.push_back(filters.findLink(name, reach));
            if (links.back().unknown) {
                // Looked up where it may take its time; nothing has run yet.
                step.kind = ChainStep::Kind::handOver;
                step.next = from;
                return step;
            }
            if (!links.back().filter) {
                break;
            }
            selector = dynamic_cast<HandlerSelector*>(links.back().filter.get());
            if (selector) {
                break;
            }
        }
        if (!selector) {
            step.kind = ChainStep::Kind::body;
            return step;
        }
        const std::size_t choosing = links.size() - 1;
        std::size_t stop = links.size();  // the first link this thread must leave to another
        if (reach == Reach::nonBlocking) {
            for (std::size_t i = from; i < links.size(); ++i) {
                if (!links[i].nonBlocking) {
                    stop = i;
                    break;
                }
            }
        }
        if (runLinks(request, chain, links, from, std::min(stop, choosing), step.response)) {
            return step;
        }
        if (stop <= choosing) {
            step.kind = ChainStep::Kind::handOver;
            step.next = stop;
            return step;
        }
        HandlerSelector::Choice choice;
        guarded("Filter ", chain[choosing], step.response,
                [&] { choice = selector->choose(request, step.response); });
        if (choice.handler) {
            step.kind = ChainStep::Kind::handler;
            step.handler = std::move(choice.handler);
            step.handlerNonBlocking = choice.nonBlocking;
            step.link = chain[choosing];
        }
        return step;
    } catch (...) {
        // Only allocation can get here; there is nothing better to answer with.
        step = ChainStep();
        step.response.status = 500;
        return step;
    }
}

HttpResponse runHandler(HttpRequest& request, const ChainStep& step) noexcept {
    try {
        HttpResponse response;
        HttpResponse failure;
        if (!guarded("The handler chosen by ", step.link, failure,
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

HttpResponse finishChain(HttpRequest& request, const std::vector<std::string>& chain,
                         FilterSource& filters, const ChainStep& step) noexcept {
    try {
        switch (step.kind) {
            case ChainStep::Kind::handler:
                return runHandler(request, step);
            case ChainStep::Kind::body:
                return runChain(request, chain, filters);
            case ChainStep::Kind::handOver: {
                ChainStep rest = runChainOnHead(request, chain, filters, Reach::any, step.next);
                if (rest.kind == ChainStep::Kind::handler) {
                    return runHandler(request, rest);
                }
                if (rest.kind == ChainStep::Kind::body) {
                    // With links run already, one went away since: running them again would
                    // apply them twice.
                    return step.next == 0 ? runChain(request, chain, filters)
                                          : missing(chain[step.next], request);
                }
                return std::move(rest.response);
            }
            case ChainStep::Kind::respond:
                break;
        }
        return step.response;
    } catch (...) {
        // Only allocation can get here; there is nothing better to answer with.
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
        std::vector<FoundLink> links;
        HttpResponse response;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            // Found one at a time: a link that answers comes before a missing one behind it.
            links.push_back({filters.find(chain[i]), false});
            if (runLinks(request, chain, links, i, i + 1, response)) {
                return response;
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
