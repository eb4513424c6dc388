#pragma once

// The HTTP server service: holds the connection profiles the connector creates and runs their
// listeners.
//
// Threading: every operation may be called from any thread; a mutex guards the profiles, and
// no operation calls into the connector (the connector calls these on its worker thread, some
// under its own mutex). Listeners are stopped outside the mutex, so getProfiles never waits for
// requests in flight.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connector/http/HttpServer.hpp"
#include "connector/http/ServerDiagnostics.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "net/ProfileListener.hpp"

namespace connector::http::server {

class RegistryFilterSource;

// The connection limit of every listener, for hosts that expect more (or fewer) clients.
inline constexpr char kMaxConnectionsVariable[] = "QX_CONNECTOR_HTTP_MAX_CONNECTIONS";
// How many of them may be held before a request of theirs is authenticated; below the limit.
inline constexpr char kMaxUnauthenticatedConnectionsVariable[] =
    "QX_CONNECTOR_HTTP_MAX_UNAUTHENTICATED_CONNECTIONS";

// "true" switches the access log on (common/AccessLog.hpp), "false" or unset leaves it off.
inline constexpr char kAccessLogVariable[] = "QX_CONNECTOR_HTTP_ACCESS_LOG";

// I/O threads of every listener: unset, the cores up to 4; at most maxIoThreads().
inline constexpr char kIoThreadsVariable[] = "QX_CONNECTOR_HTTP_IO_THREADS";

// The most I/O threads a listener may run on `cores` cores: past 8 each request costs more
// than the extra threads give, and past the cores they only take turns.
int maxIoThreads(unsigned cores);
int maxIoThreads();

// The defaults with what the environment sets; a value out of range is refused naming it.
// `cores` bounds the I/O threads (see maxIoThreads).
ServerSettings settingsFromEnvironment(unsigned cores);
ServerSettings settingsFromEnvironment();

class HttpServerImpl : public HttpServer, public ServerDiagnosticsService {
  public:
    // Allows foreign certificates when QX_CONNECTOR_ALLOW_FOREIGN_CERTIFICATES is "true".
    HttpServerImpl();
    // Takes its links from `filters` instead of the framework's registry.
    explicit HttpServerImpl(std::shared_ptr<FilterSource> filters);
    ~HttpServerImpl() override;

    std::string getServerName() override;
    // Applies to profiles started afterwards.
    std::uint32_t getRequestTimeoutMs() override;
    void setRequestTimeoutMs(std::uint32_t timeoutMs) override;

    // All interfaces, the ones named in a held profile's blacklist marked `ignored`
    // (`includeAll` false leaves those out).
    std::vector<InterfaceRecord> getInterfaces(bool includeAll) override;
    std::vector<ConnectionProfile> getProfiles() override;
    // Throws std::out_of_range for a name that is not held.
    ConnectionProfile getProfile(const std::string& name) override;
    // Throws std::invalid_argument, holding nothing new, for a profile that cannot be run: no
    // name, a name already held, an empty filter chain, an unknown interface mode or scheme,
    // HTTPS without certificate and key locations.
    ConnectionProfile createProfile(const ConnectionProfile& profile) override;
    void destroyProfile(const std::string& name) override;
    // Opens the profile's listeners: 127.0.0.1 for loopback; for wildcard all interfaces, or,
    // with a blacklist, each IPv4 address of the interfaces it does not name; none for noop. Throws
    // std::out_of_range for a name not held, std::runtime_error when the certificate pair cannot be
    // had or no port of the range can be bound; the profile then stays created and stopped.
    ConnectionProfile startProfile(const std::string& name) override;

    // The started profiles' counts, by name.
    ServerDiagnostics serverDiagnostics() override;

    // Further settings for profiles started afterwards.
    ServerSettings settings();
    void setSettings(const ServerSettings& settings);

  private:
    struct Held {
        ConnectionProfile profile;
        std::vector<std::shared_ptr<ProfileListener>> listeners;  // empty while stopped
        std::string certificatePem;
    };
    ConnectionProfile report(const Held& held) const;
    static std::vector<InterfaceRecord> listInterfaces(const std::vector<std::string>& blacklist,
                                                       bool includeAll);
    // Address and interface name of each listener the profile opens.
    std::vector<std::pair<std::string, std::string>> bindAddresses(
        const ConnectionProfile& profile);
    void releaseWhenIdle();

    std::shared_ptr<FilterSource> filters_;
    foundation::core::sync::Mutex mutex_;
    ServerSettings settings_ FOUNDATION_GUARDED_BY(mutex_);
    std::map<std::string, Held> profiles_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace connector::http::server
