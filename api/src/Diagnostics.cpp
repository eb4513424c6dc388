/*
 * Gathers the figures of the HTTP server and of messaging into one snapshot and puts such a
 * snapshot into words on a single line. Reading looks both services up in the registry, and the
 * flags in the snapshot tell a service that was not found from one that reports zeros. Describing
 * works from the snapshot alone, so it can run later and needs no framework.
 */
#include "connector/http/ServerDiagnostics.hpp"

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ServiceReference.h>

#include <sstream>
#include <stdexcept>

namespace connector::http {

// A missing service is no error: its flag stays false and its part keeps its defaults. The two
// services are asked one after the other, so their figures may be moments apart.
DiagnosticsSnapshot readDiagnostics(const cppmicroservices::BundleContext& context) {
    if (!context) {
        throw std::invalid_argument("readDiagnostics: the bundle context is not valid");
    }
    cppmicroservices::BundleContext ctx = context;
    DiagnosticsSnapshot snapshot;
    if (auto reference = ctx.GetServiceReference<ServerDiagnosticsService>()) {
        // The service may have gone since its reference was found, so the pointer is tested as
        // well.
        if (auto service = ctx.GetService(reference)) {
            snapshot.server = service->serverDiagnostics();
            snapshot.serverFound = true;
        }
    }
    if (auto reference = ctx.GetServiceReference<messaging::MessageService>()) {
        if (auto service = ctx.GetService(reference)) {
            snapshot.messaging = service->diagnostics();
            snapshot.messagingFound = true;
        }
    }
    return snapshot;
}

namespace {

const char* plural(std::uint64_t count, const char* one, const char* many) {
    return count == 1 ? one : many;
}

// Classes with a zero count are left out: 12 successes and 1 client error give "answered 2xx=12
// 4xx=1", and no answers at all give "answered none".
void describeClasses(std::ostream& out, const StatusClassCounts& counts) {
    const std::pair<const char*, std::uint64_t> classes[] = {{"1xx", counts.informational},
                                                             {"2xx", counts.success},
                                                             {"3xx", counts.redirection},
                                                             {"4xx", counts.clientError},
                                                             {"5xx", counts.serverError}};
    out << "answered";
    bool any = false;
    for (const auto& [name, count] : classes) {
        if (count != 0) {
            out << ' ' << name << '=' << count;
            any = true;
        }
    }
    if (!any) {
        out << " none";
    }
}

}  // namespace

// One profile may read "profile main: 2 connections, 1 websocket, answered 2xx=12, refused none,
// handlers 1/8 busy, 0/64 queued; messaging: 3 pages, channels demo.clock=2".
std::string describeDiagnostics(const DiagnosticsSnapshot& snapshot) {
    std::ostringstream out;
    if (!snapshot.serverFound) {
        out << "no HTTP server";
    } else if (snapshot.server.profiles.empty()) {
        out << "no profile started";
    }
    bool first = true;
    for (const auto& profile : snapshot.server.profiles) {
        out << (first ? "" : "; ") << "profile " << profile.profile << ": " << profile.connections
            << ' ' << plural(profile.connections, "connection", "connections") << ", "
            << profile.webSockets << ' ' << plural(profile.webSockets, "websocket", "websockets")
            << ", ";
        describeClasses(out, profile.answered);
        out << ", refused";
        if (profile.refusalsByLink.empty()) {
            out << " none";
        }
        for (const auto& [link, count] : profile.refusalsByLink) {
            out << ' ' << link << '=' << count;
        }
        out << ", handlers " << profile.handlerBusy << '/' << profile.handlerThreads << " busy, "
            << profile.handlerQueued << '/' << profile.handlerQueueCap << " queued";
        first = false;
    }
    // The leading "; " always has text before it: a profile or one of the two notices above.
    out << "; messaging: ";
    // Returns early, since zero counts would read as a running service without pages.
    if (!snapshot.messagingFound) {
        out << "not running";
        return out.str();
    }
    out << snapshot.messaging.connections << ' '
        << plural(snapshot.messaging.connections, "page", "pages") << ", channels";
    if (snapshot.messaging.channels.empty()) {
        out << " none";
    }
    // The counts need not add up to the pages: one page subscribed to two channels counts in both.
    for (const auto& [channel, pages] : snapshot.messaging.channels) {
        out << ' ' << channel << '=' << pages;
    }
    return out.str();
}

}  // namespace connector::http
