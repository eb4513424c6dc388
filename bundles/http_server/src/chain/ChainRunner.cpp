#include "chain/ChainRunner.hpp"

#include <algorithm>
#include <array>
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

// A link as the runner uses it: from the snapshot, or found for this request.
struct Reached {
    RequestFilter* filter = nullptr;
    HandlerSelector* selector = nullptr;
    RequestFilterWithTable* withTable = nullptr;
    bool nonBlocking = false;
    bool unknown = false;
};

// The links one runner call reaches, without an allocation for a chain of common length, and the
// ones found for it (not in the snapshot), held until the call returns.
class ReachedLinks {
  public:
    ReachedLinks(const std::vector<std::string>& chain, const ChainSnapshot& snapshot,
                 FilterSource& filters)
        : chain_(chain), snapshot_(snapshot), filters_(filters) {
        if (chain.size() > inline_.size()) {
            more_.resize(chain.size());
        }
    }
    Reached& operator[](std::size_t i) { return more_.empty() ? inline_[i] : more_[i]; }

    // Link `i` as `reach` may see it.
    Reached& reach(std::size_t i, Reach reach) {
        Reached& out = (*this)[i];
        out = Reached();
        if (i < snapshot_.links.size() && !snapshot_.links[i].unknown) {
            const auto& link = snapshot_.links[i];
            out.filter = link.filter;
            out.selector = link.selector;
            out.withTable = link.withTable;
            out.nonBlocking = link.nonBlocking;
            return out;
        }
        FoundLink found = filters_.findLink(chain_[i], reach);
        if (found.unknown) {
            out.unknown = true;
            return out;
        }
        out.nonBlocking = found.nonBlocking;
        if (found.filter) {
            out.filter = found.filter.get();
            out.selector = dynamic_cast<HandlerSelector*>(out.filter);
            out.withTable = dynamic_cast<RequestFilterWithTable*>(out.filter);
            found_.push_back(std::move(found.filter));
        }
        return out;
    }

  private:
    const std::vector<std::string>& chain_;
    const ChainSnapshot& snapshot_;
    FilterSource& filters_;
    std::array<Reached, 8> inline_{};
    std::vector<Reached> more_;
    std::vector<std::shared_ptr<RequestFilter>> found_;
};

// Runs links [begin, end) in order; true, with `response` set and `link` naming the one that
// answered (or was missing, or threw), when one answered.
bool runLinks(HttpRequest& request, const std::vector<std::string>& chain, ReachedLinks& links,
              const HandlerTable* table, std::size_t begin, std::size_t end, HttpResponse& response,
              std::string& link) {
    for (std::size_t i = begin; i < end; ++i) {
        Reached& one = links[i];
        if (!one.filter) {
            response = missing(chain[i], request);
            link = chain[i];
            return true;
        }
        HttpResponse answer;
        FilterResult result = FilterResult::proceed;
        if (!guarded("Filter ", chain[i], response, [&] {
                result = one.withTable ? one.withTable->filterWith(request, answer, table)
                                       : one.filter->filter(request, answer);
            })) {
            link = chain[i];
            return true;
        }
        if (result == FilterResult::respond) {
            response = std::move(answer);
            link = chain[i];
            return true;
        }
    }
    return false;
}

// runChain, noting in `noted` the link that answered ("" when the chain ended without an
// answer) and whether the handler it chose did (Kind::handler) or it did itself.
HttpResponse runWholeChain(HttpRequest& request, const std::vector<std::string>& chain,
                           const ChainSnapshot& snapshot, FilterSource& filters,
                           ChainStep& noted) noexcept {
    std::string& link = noted.link;
    noted.kind = ChainStep::Kind::respond;
    try {
        ChainStep step = runChainOnHead(request, chain, snapshot, filters);
        link = step.link;
        if (step.kind == ChainStep::Kind::handler) {
            noted.kind = ChainStep::Kind::handler;
            return runHandler(request, step);
        }
        if (step.kind == ChainStep::Kind::respond) {
            return std::move(step.response);
        }
        ReachedLinks links(chain, snapshot, filters);
        HttpResponse response;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            // Found one at a time: a link that answers comes before a missing one behind it.
            links.reach(i, Reach::any);
            if (runLinks(request, chain, links, snapshot.handlers.get(), i, i + 1, response,
                         link)) {
                return response;
            }
        }
        link.clear();
        return textResponse(404, "Not found");
    } catch (...) {
        // Only allocation can get here; there is nothing better to answer with.
        HttpResponse response;
        response.status = 500;
        return response;
    }
}

// What a source that keeps no snapshot gives: every link asked of it as it is reached.
const ChainSnapshot& knowingNothing() {
    static const ChainSnapshot* none = new ChainSnapshot();
    return *none;
}

}  // namespace

HandlerSelector::~HandlerSelector() = default;

RequestFilterWithTable::~RequestFilterWithTable() = default;

bool prefixCovers(const std::string& prefix, const std::string& path) {
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

const HandlerMatch* HandlerTable::match(const std::string& path, bool obtainedOnly) const noexcept {
    const HandlerMatch* best = nullptr;
    for (const auto& [id, candidate] : entries) {
        if (obtainedOnly && !candidate.handler) {
            continue;
        }
        // The table is in ranking order, so only a strictly longer prefix wins.
        if (prefixCovers(candidate.prefix, path) &&
            (!best || candidate.prefix.size() > best->prefix.size())) {
            best = &candidate;
        }
    }
    return best;
}

std::shared_ptr<const ChainSnapshot> ChainSnapshot::unknownLinks(std::size_t count) {
    auto snapshot = std::make_shared<ChainSnapshot>();
    snapshot->links.resize(count);
    for (auto& link : snapshot->links) {
        link.unknown = true;
    }
    return snapshot;
}

void ChainSnapshot::set(std::size_t i, std::shared_ptr<RequestFilter> filter, bool nonBlocking) {
    Link& link = links.at(i);
    link = Link();
    link.nonBlocking = nonBlocking;
    link.filter = filter.get();
    if (filter) {
        link.selector = dynamic_cast<HandlerSelector*>(link.filter);
        link.withTable = dynamic_cast<RequestFilterWithTable*>(link.filter);
        held.push_back(std::move(filter));
    }
}

std::shared_ptr<const ChainSnapshot> FilterSource::snapshot(const std::vector<std::string>& chain) {
    return ChainSnapshot::unknownLinks(chain.size());
}

const ChainSnapshot& HeldSnapshot::get(FilterSource& filters,
                                       const std::vector<std::string>& chain) {
    const std::uint64_t generation = filters.generation();
    if (generation == 0) {
        // The source keeps no snapshot: every link is asked of it, as each request reaches it.
        snapshot_.reset();
        generation_ = 0;
        return knowingNothing();
    }
    if (!snapshot_ || generation != generation_) {
        // Read before the snapshot is taken: a change meanwhile makes the next request take
        // another.
        auto fresh = filters.snapshot(chain);
        snapshot_ = fresh ? std::move(fresh) : ChainSnapshot::unknownLinks(chain.size());
        generation_ = generation;
    }
    return *snapshot_;
}

void HeldSnapshot::dropIfStale(const FilterSource& filters) noexcept {
    if (snapshot_ && filters.generation() != generation_) {
        snapshot_.reset();
    }
}

ChainStep runChainOnHead(HttpRequest& request, const std::vector<std::string>& chain,
                         const ChainSnapshot& snapshot, FilterSource& filters, Reach reach,
                         std::size_t from) noexcept {
    ChainStep step;
    try {
        // Found before any runs: whether a link chooses a handler decides if the links may run
        // without the body.
        ReachedLinks links(chain, snapshot, filters);
        std::size_t count = 0;
        HandlerSelector* selector = nullptr;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const Reached& link = links.reach(i, reach);
            ++count;
            if (link.unknown) {
                // Looked up where it may take its time; nothing has run yet.
                step.kind = ChainStep::Kind::handOver;
                step.next = from;
                return step;
            }
            if (!link.filter) {
                break;
            }
            selector = link.selector;
            if (selector) {
                break;
            }
        }
        if (!selector) {
            step.kind = ChainStep::Kind::body;
            return step;
        }
        const std::size_t choosing = count - 1;
        std::size_t stop = count;  // the first link this thread must leave to another
        if (reach == Reach::nonBlocking) {
            for (std::size_t i = from; i < count; ++i) {
                if (!links[i].nonBlocking) {
                    stop = i;
                    break;
                }
            }
        }
        const HandlerTable* table = snapshot.handlers.get();
        if (runLinks(request, chain, links, table, from, std::min(stop, choosing), step.response,
                     step.link)) {
            return step;
        }
        if (stop <= choosing) {
            step.kind = ChainStep::Kind::handOver;
            step.next = stop;
            return step;
        }
        HandlerSelector::Held choice;
        guarded("Filter ", chain[choosing], step.response,
                [&] { choice = selector->chooseWith(request, step.response, table); });
        // The link answers whether it chose a handler or refused.
        step.link = chain[choosing];
        if (choice.held) {
            step.kind = ChainStep::Kind::handler;
            step.handler = choice.held;
            step.handlerNonBlocking = choice.choice.nonBlocking;
        } else if (choice.choice.handler) {
            step.kind = ChainStep::Kind::handler;
            step.handlerOwner = std::move(choice.choice.handler);
            step.handler = step.handlerOwner.get();
            step.handlerNonBlocking = choice.choice.nonBlocking;
        }
        return step;
    } catch (...) {
        // Only allocation can get here; there is nothing better to answer with.
        step = ChainStep();
        step.response.status = 500;
        return step;
    }
}

ChainStep runChainOnHead(HttpRequest& request, const std::vector<std::string>& chain,
                         FilterSource& filters, Reach reach, std::size_t from) noexcept {
    // No snapshot outlives the call, so none with a handler table: a handler chosen is owned.
    return runChainOnHead(request, chain, knowingNothing(), filters, reach, from);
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
                         const ChainSnapshot& snapshot, FilterSource& filters,
                         ChainStep& step) noexcept {
    try {
        switch (step.kind) {
            case ChainStep::Kind::handler:
                return runHandler(request, step);
            case ChainStep::Kind::body:
                return runWholeChain(request, chain, snapshot, filters, step);
            case ChainStep::Kind::handOver: {
                ChainStep rest =
                    runChainOnHead(request, chain, snapshot, filters, Reach::any, step.next);
                step.link = rest.link;
                if (rest.kind == ChainStep::Kind::handler) {
                    step.kind = ChainStep::Kind::handler;
                    return runHandler(request, rest);
                }
                if (rest.kind == ChainStep::Kind::body) {
                    // With links run already, one went away since: running them again would
                    // apply them twice.
                    if (step.next == 0) {
                        return runWholeChain(request, chain, snapshot, filters, step);
                    }
                    step.link = chain[step.next];
                    return missing(chain[step.next], request);
                }
                step.kind = ChainStep::Kind::respond;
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

HttpResponse finishChain(HttpRequest& request, const std::vector<std::string>& chain,
                         FilterSource& filters, ChainStep& step) noexcept {
    return finishChain(request, chain, knowingNothing(), filters, step);
}

HttpResponse finishChain(HttpRequest& request, const std::vector<std::string>& chain,
                         FilterSource& filters, const ChainStep& step) noexcept {
    try {
        ChainStep noted = step;
        return finishChain(request, chain, filters, noted);
    } catch (...) {
        HttpResponse response;
        response.status = 500;
        return response;
    }
}

HttpResponse runChain(HttpRequest& request, const std::vector<std::string>& chain,
                      FilterSource& filters) noexcept {
    ChainStep noted;
    return runWholeChain(request, chain, knowingNothing(), filters, noted);
}

}  // namespace connector::http::server
