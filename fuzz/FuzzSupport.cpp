/*
 * Supplies fuzz targets with independent helpers for dropping log output, ending the process on a
 * broken invariant, splitting input and recognising the IPv6 loopback address. Only the logging
 * helper changes lasting state, the process-wide Boost.Log core.
 */
#include "FuzzSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

namespace connector::fuzz {

namespace {

class DroppingBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    void consume(const boost::log::record_view&) {}
};

}  // namespace

void silenceLogs() {
    // The static makes repeated calls add the sink only once. Without any sink Boost.Log would
    // fall back to printing records itself.
    static const bool installed = [] {
        using Sink = boost::log::sinks::synchronous_sink<DroppingBackend>;
        boost::log::core::get()->add_sink(boost::make_shared<Sink>());
        return true;
    }();
    (void)installed;
}

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    // An abort is what a fuzzer records as a crash.
    std::abort();
}

// Keeps empty fields: "a,,b" split at a comma gives "a", "" and "b", and empty input gives one
// empty field.
std::vector<std::string> fields(std::string_view input, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = input.find(separator, start);
        parts.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool isIpv6LoopbackLiteral(std::string_view bracketed) {
    // Three characters are the least that leave something between the brackets.
    if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') {
        return false;
    }
    // inet_pton() needs a terminated string, which a view does not promise, hence the copy.
    const std::string inside(bracketed.substr(1, bracketed.size() - 2));
    in6_addr address{};
    return inet_pton(AF_INET6, inside.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
}

}  // namespace connector::fuzz
