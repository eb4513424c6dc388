/*
 * Keeps named connection profiles and turns them into running listeners. createProfile() validates
 * and stores a profile, startProfile() opens its listeners and destroyProfile() removes both;
 * report() builds the view handed to callers. Profiles and settings are guarded by mutex_, but
 * slow work such as loading certificates, binding and stopping listeners happens outside it, so
 * startProfile() looks the profile up again before storing its result. Settings come from the
 * environment or setSettings() and are copied when a profile starts. Once no profile has
 * listeners, the filter source and handler directory are emptied.
 */
#include "HttpServerImpl.hpp"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>

#include <Poco/Exception.h>

#include "chain/Filters.hpp"
#include "chain/RegisteredLinksAndHandlers.hpp"
#include "common/Logging.hpp"
#include "fl/i18n/ustring.hpp"
#include "tls/TlsIdentity.hpp"

namespace connector::http::server {

namespace {

constexpr const char* serverName = "connector-http/1";

// An address as text; `family` for masks, whose own family field may be unset.
std::string numericHost(const sockaddr* address, int family = AF_UNSPEC) {
    // A family other than AF_INET is read as IPv6 below, so callers pass only those two kinds.
    if (family == AF_UNSPEC) {
        family = address->sa_family;
    }
    // INET6_ADDRSTRLEN is enough for either family, and the empty result stands for a failed
    // conversion.
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return ::inet_ntop(family, raw, text, sizeof text) != nullptr ? std::string(text)
                                                                  : std::string();
}

constexpr std::size_t maxConnectionsCeiling = 1000000;

// Every server built with the default constructor shares this one source, and the static reference
// keeps it alive between servers.
std::shared_ptr<RegistryFilterSource> registryFilters() {
    static const auto source = std::make_shared<RegistryFilterSource>();
    return source;
}

}  // namespace

namespace {

// A count of connections from the environment: absent or empty leaves `count` as it is.
void connectionsFromEnvironment(const char* variable, std::size_t& count) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return;
    }
    std::size_t value = 0;
    // The loop also stops once the value passes the ceiling, so a very long number cannot
    // overflow: "99999999" stops after seven digits at 9999999 and is refused below. A character
    // that is not a digit, including a sign or a blank, resets the value to 0, which is refused in
    // the same way.
    for (const char* c = text; *c != '\0' && value <= maxConnectionsCeiling; ++c) {
        if (*c < '0' || *c > '9') {
            value = 0;
            break;
        }
        value = value * 10 + static_cast<std::size_t>(*c - '0');
    }
    if (value < 1 || value > maxConnectionsCeiling) {
        throw std::invalid_argument(std::string(variable) +
                                    " must be a whole number of connections from 1 to " +
                                    std::to_string(maxConnectionsCeiling) + ", not '" + text + "'");
    }
    // Reached only with a valid number, so a refused variable leaves the caller's count untouched.
    count = value;
}

// A count of I/O threads from the environment, from 1 to maxIoThreads(cores): absent or empty
// leaves `count` as it is.
void ioThreadsFromEnvironment(unsigned cores, int& count) {
    const char* text = std::getenv(kIoThreadsVariable);
    if (text == nullptr || *text == '\0') {
        return;
    }
    // The bound is at most 8, so the value never grows beyond two digits before the loop stops.
    const int bound = maxIoThreads(cores);
    int value = 0;
    for (const char* c = text; *c != '\0' && value <= bound; ++c) {
        if (*c < '0' || *c > '9') {
            value = 0;
            break;
        }
        value = value * 10 + (*c - '0');
    }
    if (value < 1 || value > bound) {
        throw std::invalid_argument(
            std::string(kIoThreadsVariable) + " must be a whole number of threads from 1 to " +
            std::to_string(bound) + " (the cores, at most 8), not '" + text + "'");
    }
    count = value;
}

// Empty when `settings` hold a budget of unauthenticated connections that fits their limit.
std::string budgetProblem(const ServerSettings& settings) {
    // A budget of 0 always passes. Otherwise it must be smaller than the whole, so that at least
    // one connection stays reserved: 99 of 100 passes and 100 of 100 does not. The exception is a
    // limit of 1, where nothing could be reserved and a budget of 1 is accepted.
    const std::size_t budget = settings.maxUnauthenticatedConnections;
    const std::size_t whole = settings.maxConnections;
    if (budget == 0 || budget < whole || (whole == 1 && budget == 1)) {
        return {};
    }
    return "maxUnauthenticatedConnections (" + std::to_string(budget) +
           ") must be below maxConnections (" + std::to_string(whole) +
           "): the rest is kept for connections with a session";
}

}  // namespace

// hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 1. Four
// cores give 4 and sixteen give 8.
int maxIoThreads(unsigned cores) {
    return static_cast<int>(std::clamp(cores, 1u, 8u));
}

int maxIoThreads() {
    return maxIoThreads(std::thread::hardware_concurrency());
}

ServerSettings settingsFromEnvironment() {
    return settingsFromEnvironment(std::thread::hardware_concurrency());
}

// Variables that are absent or empty keep the defaults of ServerSettings; a malformed one throws
// std::invalid_argument instead of being ignored. The core count is a parameter, so the bound on
// I/O threads does not depend on the machine.
ServerSettings settingsFromEnvironment(unsigned cores) {
    ServerSettings settings;
    ioThreadsFromEnvironment(cores, settings.ioThreads);
    connectionsFromEnvironment(kMaxConnectionsVariable, settings.maxConnections);
    connectionsFromEnvironment(kMaxUnauthenticatedConnectionsVariable,
                               settings.maxUnauthenticatedConnections);
    if (const char* log = std::getenv(kAccessLogVariable); log != nullptr && *log != '\0') {
        // Only the exact lower-case words are accepted, so "1" or "TRUE" throws.
        if (std::strcmp(log, "true") != 0 && std::strcmp(log, "false") != 0) {
            throw std::invalid_argument(std::string(kAccessLogVariable) +
                                        " must be 'true' or 'false', not '" + log + "'");
        }
        settings.accessLog = std::strcmp(log, "true") == 0;
    }
    // Checked last because it compares two values that may each come from the environment or from
    // a default. Setting only maxConnections can therefore fail if it drops to the default budget
    // or below.
    const std::string problem = budgetProblem(settings);
    if (!problem.empty()) {
        throw std::invalid_argument(std::string(kMaxUnauthenticatedConnectionsVariable) + " and " +
                                    kMaxConnectionsVariable + ": " + problem);
    }
    return settings;
}

// The delegated constructor has finished before the environment is read. If reading it throws, the
// object already counts as constructed and the destructor runs.
HttpServerImpl::HttpServerImpl() : HttpServerImpl(registryFilters()) {
    settings_ = settingsFromEnvironment();
    settings_.allowForeignCertificates = foreignCertificatesAllowedByEnvironment();
}

// Takes the filter source from the caller and does not read the environment, so settings_ keeps
// its defaults.
HttpServerImpl::HttpServerImpl(std::shared_ptr<FilterSource> filters)
    : filters_(std::move(filters)) {}

HttpServerImpl::~HttpServerImpl() {
    // The profiles are swapped out under the lock and destroyed after it, so listeners do not stop
    // while mutex_ is held. releaseWhenIdle() then finds an empty map and goes on to release the
    // services.
    std::map<std::string, Held> profiles;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        profiles.swap(profiles_);
    }
    profiles.clear();
    releaseWhenIdle();
}

std::string HttpServerImpl::getServerName() {
    return serverName;
}

std::uint32_t HttpServerImpl::getRequestTimeoutMs() {
    const foundation::core::sync::LockGuard lock(mutex_);
    return settings_.requestTimeoutMs;
}

void HttpServerImpl::setRequestTimeoutMs(std::uint32_t timeoutMs) {
    if (timeoutMs == 0) {
        throw std::invalid_argument("Request time-out must be at least 1 ms");
    }
    // startProfile() works with its own copy of the settings, so the new time-out applies to
    // profiles started from now on.
    const foundation::core::sync::LockGuard lock(mutex_);
    settings_.requestTimeoutMs = timeoutMs;
}

ServerSettings HttpServerImpl::settings() {
    const foundation::core::sync::LockGuard lock(mutex_);
    return settings_;
}

// Every check comes before the assignment, so refused settings leave the previous ones fully in
// place. As with the time-out, accepted ones are picked up by the next startProfile().
void HttpServerImpl::setSettings(const ServerSettings& settings) {
    // ioThreads may be 0 here, unlike in the environment, where the lowest accepted value is 1.
    if (settings.requestTimeoutMs == 0 || settings.maxThreads < 1 || settings.ioThreads < 0 ||
        settings.maxKeepAliveRequests < 1) {
        throw std::invalid_argument(
            "Server settings need a request time-out, at least one handler thread and one "
            "request per connection, and no negative thread count");
    }
    if (settings.maxConnections < 1) {
        throw std::invalid_argument("Server settings: maxConnections must be at least 1");
    }
    if (const std::string problem = budgetProblem(settings); !problem.empty()) {
        throw std::invalid_argument("Server settings: " + problem);
    }
    // The bound is that of the machine this runs on: with four cores, 5 is refused.
    if (settings.ioThreads > maxIoThreads()) {
        throw std::invalid_argument("Server settings: ioThreads " +
                                    std::to_string(settings.ioThreads) + " is above " +
                                    std::to_string(maxIoThreads()) + " (the cores, at most 8)");
    }
    if (settings.minThreads < 0) {
        throw std::invalid_argument("Server settings: minThreads " +
                                    std::to_string(settings.minThreads) + " is negative");
    }
    if (settings.maxQueuedRequests < 0) {
        throw std::invalid_argument("Server settings: maxQueuedRequests " +
                                    std::to_string(settings.maxQueuedRequests) + " is negative");
    }
    const foundation::core::sync::LockGuard lock(mutex_);
    settings_ = settings;
}

// An interface counts as ignored when any profile blacklists it, started or not. The names are
// collected under the lock and the system is asked after it is released.
std::vector<InterfaceRecord> HttpServerImpl::getInterfaces(bool includeAll) {
    std::vector<std::string> blacklist;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        for (const auto& [name, held] : profiles_) {
            blacklist.insert(blacklist.end(), held.profile.interfacesBlacklist.begin(),
                             held.profile.interfacesBlacklist.end());
        }
    }
    return listInterfaces(blacklist, includeAll);
}

// getifaddrs() returns one entry per address, so an interface can appear several times; entries
// are merged by name into one record. A failure is logged and gives an empty list, which callers
// cannot tell from a machine without interfaces.
std::vector<InterfaceRecord> HttpServerImpl::listInterfaces(
    const std::vector<std::string>& blacklist, bool includeAll) {
    std::vector<InterfaceRecord> records;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        FOUNDATION_LOG(serverLog(), severity::error)
            << "Listing interfaces failed: " << std::generic_category().message(errno);
        return records;
    }
    // Frees the list on every way out, including an exception while the records are being built.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
    // In the order the system lists them; one record per interface.
    std::vector<std::string> order;
    std::map<std::string, InterfaceRecord> byName;
    std::map<std::string, bool> hasIpv4;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        const std::string name = entry->ifa_name;
        // try_emplace leaves an existing record as it is, so `added` is true only for the first
        // entry of a name, when the fixed fields are filled in.
        auto [it, added] = byName.try_emplace(name);
        InterfaceRecord& record = it->second;
        if (added) {
            order.push_back(name);
            record.name = name;
            record.description = name;
            record.index = ::if_nametoindex(entry->ifa_name);
        }
        // Read before the address is looked at, so that an entry without one still marks its
        // interface as loopback.
        record.loopback = record.loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr) {
            continue;
        }
        // These entries carry the link-layer address instead of an IP address. Each byte becomes
        // two hex digits, high half first: 0x0a is written as "0a". The string is cleared first,
        // so a repeated entry replaces it rather than adding to it.
        if (address->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
            static const char digits[] = "0123456789abcdef";
            record.hardwareAddress.clear();
            for (int i = 0; i < link->sll_halen; ++i) {
                if (i != 0) {
                    record.hardwareAddress += ':';
                }
                record.hardwareAddress += digits[link->sll_addr[i] >> 4];
                record.hardwareAddress += digits[link->sll_addr[i] & 0xF];
            }
            continue;
        }
        if (address->sa_family != AF_INET && address->sa_family != AF_INET6) {
            continue;
        }
        // The IPv4 address when there is one, else the first; interfaces without an address
        // leave the fields empty.
        const bool ipv4 = address->sa_family == AF_INET;
        // For an interface listed with an IPv6 address and then two IPv4 ones, the first is
        // stored, the second replaces it and sets hasIpv4, and the third is skipped. A second IPv6
        // address is skipped because the field is already filled.
        if (hasIpv4[name] || (!ipv4 && !record.address.empty())) {
            continue;
        }
        hasIpv4[name] = ipv4;
        record.address = numericHost(address);
        record.netmask = entry->ifa_netmask != nullptr
                             ? numericHost(entry->ifa_netmask, address->sa_family)
                             : std::string();
    }
    for (const auto& name : order) {
        // The name is sure to be in the map, since both containers were filled together.
        InterfaceRecord& record = byName[name];
        // Host names are left empty: the connector then names the host "localhost", the one
        // name the origin whitelist accepts besides the loopback addresses.
        record.ignored = std::any_of(blacklist.begin(), blacklist.end(), [&](const auto& entry) {
            return entry == record.name || entry == record.address || entry == record.description;
        });
        // With includeAll a blacklisted interface is still returned, with `ignored` set so that
        // the caller can tell.
        if (includeAll || !record.ignored) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

// Callers hold mutex_, as `held` lives in profiles_. The endpoints are built anew from the
// listeners on each call, so a profile that has not been started reports none.
ConnectionProfile HttpServerImpl::report(const Held& held) const {
    ConnectionProfile profile = held.profile;
    profile.endpoints.clear();
    const bool secure = profile.scheme == Scheme::https;
    for (const auto& listener : held.listeners) {
        const auto& config = listener->config();
        ProfileEndpoint record;
        record.filterChain = profile.filterChain;
        record.name = profile.name;
        record.description = std::string(secure ? "HTTPS" : "HTTP") + " on " + config.address;
        // Clients on this machine reach an all-interfaces listener through the loopback.
        record.host = config.address == "0.0.0.0" ? "127.0.0.1" : config.address;
        record.address = config.address;
        // The port comes from the listener itself, while requestedPort below keeps the one the
        // profile asked for, so a caller can see when they differ.
        record.port = listener->port();
        record.url = std::string(secure ? "https" : "http") + "://" + record.host + ":" +
                     std::to_string(record.port) + "/";
        record.interfaceName = config.interfaceName;
        // Fixed at 4 because bindAddresses() hands out IPv4 addresses only.
        record.addressFamily = 4;
        record.certificateLocation = profile.certificateLocation;
        record.pkeyLocation = profile.pkeyLocation;
        record.certificate = held.certificatePem;
        record.connectionCount = listener->connectionCount();
        record.requestedPort = profile.port;
        record.portAttempts = profile.portAttempts;
        record.scheme = profile.scheme;
        record.state = kEndpointRunning;
        profile.endpoints.push_back(std::move(record));
    }
    return profile;
}

// Gives pairs of address and interface name, one for each listener to open. A noop profile does
// not get this far, since startProfile() returns before calling this.
std::vector<std::pair<std::string, std::string>> HttpServerImpl::bindAddresses(
    const ConnectionProfile& profile) {
    if (profile.interfaceMode == InterfaceMode::loopback) {
        return {{"127.0.0.1", "lo"}};
    }
    if (profile.interfacesBlacklist.empty()) {
        return {{"0.0.0.0", "*"}};
    }
    // All interfaces but the blacklisted ones: one listener per IPv4 address, loopback first so
    // that the first record is the one this machine's clients use.
    std::vector<std::pair<std::string, std::string>> addresses;
    for (const auto& record : listInterfaces(profile.interfacesBlacklist, false)) {
        const bool listed = std::any_of(addresses.begin(), addresses.end(),
                                        [&](const auto& a) { return a.first == record.address; });
        // A dot marks an IPv4 address here. An interface without an address has an empty string
        // and is dropped by the same test.
        const bool ipv4 = record.address.find('.') != std::string::npos;
        if (!ipv4 || listed) {
            continue;
        }
        // Loopback goes to the front and the rest are appended: eth0, lo, eth1 becomes lo, eth0,
        // eth1.
        const auto at = record.loopback ? addresses.begin() : addresses.end();
        addresses.insert(at, {record.address, record.name});
    }
    // An empty list would otherwise start a profile that has no listeners and looks as if it had
    // never been started.
    if (addresses.empty()) {
        throw std::runtime_error("Connection profile '" + profile.name +
                                 "' has no interface left to listen on after its blacklist");
    }
    return addresses;
}

// The profiles come sorted by name, the order of the map, and are copies taken at one moment under
// the lock.
std::vector<ConnectionProfile> HttpServerImpl::getProfiles() {
    const foundation::core::sync::LockGuard lock(mutex_);
    std::vector<ConnectionProfile> result;
    result.reserve(profiles_.size());
    for (const auto& [name, held] : profiles_) {
        result.push_back(report(held));
    }
    return result;
}

ServerDiagnostics HttpServerImpl::serverDiagnostics() {
    const foundation::core::sync::LockGuard lock(mutex_);
    ServerDiagnostics result;
    for (const auto& [name, held] : profiles_) {
        // Profiles that are not listening are left out rather than reported with empty figures.
        if (held.listeners.empty()) {
            continue;
        }
        ProfileDiagnostics profile;
        profile.profile = name;
        for (const auto& listener : held.listeners) {
            listener->addDiagnostics(profile);
        }
        result.profiles.push_back(std::move(profile));
    }
    return result;
}

// Throws std::out_of_range for an unknown name, whereas destroyProfile() treats one as already
// done.
ConnectionProfile HttpServerImpl::getProfile(const std::string& name) {
    const foundation::core::sync::LockGuard lock(mutex_);
    const auto it = profiles_.find(name);
    if (it == profiles_.end()) {
        throw std::out_of_range("No connection profile named '" + name + "'");
    }
    return report(it->second);
}

// Only checks and stores the profile; nothing is opened and no certificate is read until
// startProfile(). The checks on the profile alone run before the lock, and only the test for a
// duplicate name needs it.
ConnectionProfile HttpServerImpl::createProfile(const ConnectionProfile& profile) {
    const std::string& name = profile.name;
    if (name.empty()) {
        throw std::invalid_argument("A connection profile needs a name");
    }
    // An enum can hold a number outside its named values after a cast, so the mode and the scheme
    // are both checked against the known ones.
    if (profile.interfaceMode != InterfaceMode::loopback &&
        profile.interfaceMode != InterfaceMode::wildcard &&
        profile.interfaceMode != InterfaceMode::noop) {
        throw std::invalid_argument("Connection profile '" + name +
                                    "' has the unknown interface mode " +
                                    std::to_string(static_cast<int>(profile.interfaceMode)));
    }
    if (profile.scheme != Scheme::http && profile.scheme != Scheme::https) {
        throw std::invalid_argument("Connection profile '" + name + "' has the unknown scheme " +
                                    std::to_string(static_cast<int>(profile.scheme)));
    }
    // A noop profile never listens, so it may lack a filter chain and, with HTTPS, the certificate
    // and key locations.
    if (profile.interfaceMode != InterfaceMode::noop) {
        if (profile.filterChain.names().empty()) {
            throw std::invalid_argument("Connection profile '" + name + "' has no filter chain");
        }
        if (profile.scheme == Scheme::https &&
            (profile.certificateLocation.empty() || profile.pkeyLocation.empty())) {
            throw std::invalid_argument("Connection profile '" + name +
                                        "' uses HTTPS but lacks a certificate or private key "
                                        "location");
        }
    }
    const foundation::core::sync::LockGuard lock(mutex_);
    if (profiles_.count(name) != 0) {
        throw std::invalid_argument("Connection profile '" + name +
                                    "' exists already; destroy it first");
    }
    Held held;
    held.profile = profile;
    // Endpoints passed in by the caller are discarded, since report() derives them from the
    // listeners.
    held.profile.endpoints.clear();
    return report(profiles_.emplace(name, std::move(held)).first->second);
}

void HttpServerImpl::destroyProfile(const std::string& name) {
    std::vector<std::shared_ptr<ProfileListener>> listeners;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        const auto it = profiles_.find(name);
        if (it == profiles_.end()) {
            return;
        }
        // Moved out so that the entry can be erased under the lock while the listeners outlive it
        // and are stopped without it. The name is free for createProfile() from here on.
        listeners = std::move(it->second.listeners);
        profiles_.erase(it);
    }
    for (const auto& listener : listeners) {
        FOUNDATION_LOG(serverLog(), severity::progress)
            << "Stopping connection profile " << name << " on " << listener->config().address << ":"
            << listener->port();
    }
    // The references go before releaseWhenIdle(), because the listeners were given filters_ and
    // should be done with it when its services are released.
    listeners.clear();
    releaseWhenIdle();
}

// Takes mutex_ itself, so the destructor and destroyProfile() call it after their own lock is
// gone. A single profile that still listens keeps everything in place.
void HttpServerImpl::releaseWhenIdle() {
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        for (const auto& [name, held] : profiles_) {
            if (!held.listeners.empty()) {
                return;
            }
        }
    }
    // Nothing listens: the services found for requests are not held on, so that the bundles
    // providing them can stop (the connector destroys every profile before it unloads them).
    filters_->release();
    handlerDirectory().clear();
}

// Works in three steps: copy the profile and settings under the lock, open the listeners without
// it, then lock again and store them if the profile is still there and not yet started. Starting a
// running or noop profile changes nothing and returns its current report. A failure in the middle
// step leaves the stored profile unstarted, so it can be tried again.
ConnectionProfile HttpServerImpl::startProfile(const std::string& name) {
    ConnectionProfile profile;
    ServerSettings settings;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        const auto it = profiles_.find(name);
        if (it == profiles_.end()) {
            throw std::out_of_range("No connection profile named '" + name + "'");
        }
        if (!it->second.listeners.empty() ||
            it->second.profile.interfaceMode == InterfaceMode::noop) {
            return report(it->second);
        }
        profile = it->second.profile;
        settings = settings_;
    }

    // Certificates and binding happen outside the lock: key generation takes a moment.
    ListenerConfig config;
    config.profile = name;
    config.chain = profile.filterChain.names();
    config.port = profile.port;
    config.attempts = profile.portAttempts;
    config.serverName = serverName;
    // For plain HTTP config.tls stays unset, which is why the certificate text below is empty in
    // that case.
    if (profile.scheme == Scheme::https) {
        config.tls = TlsIdentity::loadOrCreate(
            nativePath(profile.certificateLocation), nativePath(profile.pkeyLocation),
            settings.allowForeignCertificates ? ForeignCertificates::allow
                                              : ForeignCertificates::refuse);
    }
    const std::string certificatePem = config.tls ? config.tls->certificatePem() : std::string();
    // The links and handlers are followed from before the first request: its I/O thread then
    // only reads their snapshot.
    filters_->follow();
    // All or none: a listener that fails stops the ones opened before it.
    std::vector<std::shared_ptr<ProfileListener>> listeners;
    for (const auto& [address, interfaceName] : bindAddresses(profile)) {
        // Each listener consumes its configuration, so every address gets its own copy of the
        // common one.
        ListenerConfig one = config;
        one.address = address;
        one.interfaceName = interfaceName;
        listeners.push_back(std::make_shared<ProfileListener>(std::move(one), settings, filters_));
    }

    // Declared after `listeners` and therefore destroyed before it: on the early return or the
    // throw below, the lock is released first and the unwanted listeners stop afterwards.
    const foundation::core::sync::LockGuard lock(mutex_);
    const auto it = profiles_.find(name);
    if (it == profiles_.end() || !it->second.listeners.empty()) {
        // Destroyed, or started by another caller, meanwhile: these listeners are not wanted.
        // They stop when the last reference goes, which is after the lock is released.
        if (it == profiles_.end()) {
            throw std::out_of_range("Connection profile '" + name +
                                    "' was destroyed while starting");
        }
        return report(it->second);
    }
    // From here on the profile counts as started: other calls see its endpoints, and
    // releaseWhenIdle() keeps the services.
    it->second.listeners = std::move(listeners);
    it->second.certificatePem = certificatePem;
    for (const auto& listener : it->second.listeners) {
        FOUNDATION_LOG(serverLog(), severity::progress)
            << "Connection profile " << name << " listening on " << listener->config().address
            << ":" << listener->port();
    }
    return report(it->second);
}

}  // namespace connector::http::server
