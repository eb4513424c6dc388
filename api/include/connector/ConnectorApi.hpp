#pragma once

#include <cstdint>
#include <string>

#include "connector/ConfigTypes.hpp"
#include "connector/Future.hpp"

namespace connector {

enum class ConnectorState : std::int32_t {
    Stopped = 0,
    Starting = 1,
    Running = 2,
    Stopping = 3,
    Failed = 4
};

// Where the running connector can be reached.
struct HostInfo {
    bool running = false;
    std::string address = "127.0.0.1";
    std::string protocol = "http";
    std::string url;
    std::string host;
    std::uint16_t port = 0;
    std::uint16_t securePort = 0;
};

// The process-exit hook: shuts the process's connector down through its factory, once, letting
// it stop for getJoinShutdownTimeout() milliseconds (connector/ShutdownHook.hpp) before the
// factory leaks it. The connector registers it with atexit itself.
void joinShutdownOrLeak();

// The embedded web connector. Every operation may be called from any thread. Those that change
// what runs (start, shutdown, the profile operations) only change the state and queue work: the
// work runs on the connector's own worker thread, one item after another in the order queued,
// and their futures complete when it has run. Unless said otherwise, failures are thrown, and
// futures fail, as std::runtime_error with the text given; the operations that reach a sibling
// bundle's service throw "Invalid CppMicroServices framework" when the host has set none. Each
// UTF-16 overload converts its text to UTF-8, calls the narrow one and converts the result back.
//
// The state (ConnectorState) and what moves it:
//   Stopped --startAsync, ensureServiceOn(Async)--> Starting --start work succeeds--> Running
//   Stopping --ensureServiceOn(Async)--> Starting (its start work runs after the pending stop)
//   Starting, Running, Stopping, Failed --shutdown--> Stopping --stop work succeeds--> Stopped
//   a start or stop work fails --> Failed, keeping the reason; only shutdown leaves it
//
// A "start future" below is resolved by the next start work to end, after the plug-ins have been
// told connectorStarted: with a value when the connector is then Running; otherwise it fails
// with the start's failure text (Boost's diagnostic text of the exception, which holds its
// message), or with "Services stopped before it fully started." when a shutdown came first. A
// connector destroyed before that fails it with "Promise destroyed before it provided a value.".
class ConnectorApi {
  public:
    // Ends the work queue (queued work is discarded; its futures fail with "Work not executed")
    // and fails the start futures still pending.
    virtual ~ConnectorApi();

    // Starts from Stopped and returns a start future. Never throws for the state: the future
    // fails at once with the kept reason in Failed, otherwise with "Can't start, Connector is not
    // stopped.".
    virtual Future<void> startAsync() = 0;
    // Blocks until Running: returns at once when Running, joins a start under way, starts from
    // Stopped or Stopping. Throws the kept reason in Failed, what a start future fails with, or
    // "Connector did not start in 10 minutes -- possible startup deadlock or other issue blocking
    // startup." when the start takes longer than the time-out (ten minutes unless the
    // implementation was given another; the text says ten minutes whatever it is). Called on the
    // connector's worker thread (from a plug-in's notification) while neither Running nor
    // Failed, it can only end in that time-out.
    virtual void ensureServiceOn() = 0;
    // ensureServiceOn without blocking: a ready future when Running, one failed with the kept
    // reason in Failed, otherwise a start future (a start is requested from Stopped or Stopping).
    virtual Future<void> ensureServiceOnAsync() = 0;
    // A ready future when Running, otherwise a start future. Starts nothing, also in Failed: it
    // waits for the next start that someone else requests.
    virtual Future<void> waitForRunning() = 0;
    // The state at the moment of the call.
    virtual ConnectorState getState() = 0;
    // Whether the state is Running.
    virtual bool isRunning() = 0;
    // Where the endpoint is reached, as the HTTP server reported it at the last profile change
    // or stop; the default record before. `running` comes from the HTTPS listeners only;
    // `url` is the first listener's.
    virtual HostInfo getHostInfo() = 0;
    // The host name of the HTTP server's first interface that has one and is not ignored;
    // "localhost" when there is none or no server.
    virtual std::string getHostName() = 0;
    // A URL for a browser. A path (a missing leading "/" is added) goes below the endpoint's
    // base URL and the context root; an absolute URL gets the context root before its path.
    // Paths and this endpoint's HTTPS URLs get a nonce (applyNonce with anyHost false) and then,
    // without a query, "?dk=dv" (unless CONNECTOR_DISABLE_PLACEHOLDER_SEP is "true"); other URLs
    // get neither. Throws "Connector must be running to generate a URL" unless Running, "HTTP
    // is not longer supported. Please use getUrl with a path instead of constructing a url
    // manually." for a URL on this endpoint's plain-HTTP port, and the URI library's error for
    // text it cannot parse.
    virtual std::u16string getUrl(const std::u16string& pathOrUrl) = 0;
    virtual std::string getUrl(const std::string& pathOrUrl) = 0;
    // The base URL, the context root and `path`: no nonce, no placeholder, in any state. Throws
    // "Paths must start with /" unless `path` starts with "/".
    virtual std::u16string getUrlWithoutNonce(const std::u16string& path) = 0;
    virtual std::string getUrlWithoutNonce(const std::string& path) = 0;
    // `url` as the nonce service returns it for this endpoint's ports; a fragment stays at the
    // end. The nonce bundle adds a fresh nonce to the endpoint's own URLs (isOwnEndpoint of
    // connector/LoopbackOrigin.hpp) and leaves others unchanged; `anyHost` adds it to any URL,
    // for one that reaches the endpoint through a proxy. Without a nonce service `url` comes back
    // as it is (a warning is logged); the service's failure passes through (an unparsable URL:
    // std::invalid_argument).
    virtual std::u16string applyNonce(const std::u16string& url, bool anyHost) = 0;
    virtual std::string applyNonce(const std::string& url, bool anyHost) = 0;
    // A fresh nonce of the nonce service, good for one request until it expires (60 s unless
    // QX_CONNECTOR_NONCE_LIFETIME_SECONDS says otherwise). Throws "Nonce service is not running,
    // not able to generate a nonce." without one.
    virtual std::string generateNonce() = 0;
    // Changes one key, keeping its type (the keys: README, "Configuration keys"). Throws
    // "Invalid config type for key: <key>" for an unknown key or another type;
    // std::invalid_argument "docroot must exist: <path>", or one naming a contextRoot and its
    // first character that a URL path cannot carry raw; and "Invalid api key, must match:
    // [a-zA-Z0-9\-\._~]{10,64}" for a refused apiKey, which also clears the stored one. Then
    // tells the plug-ins connectorConfigurationChanging(key) on this thread (also when a refused
    // key cleared one). A change lasts until the next stop.
    virtual void setConfig(const std::string& key, ConfigValue value) = 0;
    // A copy of one key's value; throws "Unknown Connector config key: <key>" (exact case).
    virtual ConfigValue getConfig(const std::string& key) = 0;
    // A copy of all fourteen keys.
    virtual ConfigMap getAllConfig() = 0;
    // Publishes the directory `path` (absolute) under "/<keyword>/" below the context root
    // through the static content service and returns that path; validators (ETag,
    // Last-Modified) on, no fallback to index.html for unknown paths. `allowHttp`: also served
    // on plain-HTTP profiles; `indexFiles`: a directory's index.html answers for it; `replace`:
    // a keyword that serves another directory moves to this one (refused without it). Throws
    // "StaticContentService not found, Connector has may not been started properly" while no
    // such service runs (not yet started, stopped), and the service's std::invalid_argument for
    // a keyword or directory it cannot use.
    virtual std::string addStaticContentOnPath(const std::string& keyword,
                                               const std::u16string& path, bool allowHttp,
                                               bool indexFiles, bool replace) = 0;
    // The same with allowHttp false, indexFiles true, replace false.
    virtual std::string addStaticContentOnPath(const std::string& keyword,
                                               const std::u16string& path) = 0;
    // Activates the catalogue profile `name` on the HTTP server, on the work queue: a profile of
    // that name is replaced, the `port`/`securePort` keys replace its port when not 0. The future
    // fails with the server's or the certificate set-up's error; it completes with a value when
    // done, and also when there is no server or no such profile (both only logged).
    virtual Future<void> startConnectionProfile(const std::string& name) = 0;
    // Destroys the server's profile `name` on the work queue (an unknown name is accepted); the
    // future fails with the server's error.
    virtual Future<void> stopConnectionProfile(const std::string& name) = 0;
    // Whether the server's profile `name` has a running listener that is not hidden; false
    // without a server, for a name it does not know, or when it fails.
    virtual bool isConnectionProfileRunning(const std::string& name) = 0;
    // Replaces the deployment selection that the next start uses when `bundleList` is empty,
    // until the next stop (ConfigTypes.hpp says how it selects bundles).
    virtual void setDeploymentSelection(const DeploymentSelection& selection) = 0;
    // Completes when every item queued before it has run (not the items those queue).
    virtual Future<void> flushWorkQueue() = 0;
    // Stops the connector. Ready at once when Stopped; otherwise the state becomes Stopping and
    // the future completes when the stop work has run (the configuration and the deployment
    // selection are then rebuilt from the environment), or fails with the stop's reason, with
    // "Services started before it fully stopped." when a start was requested meanwhile, or with
    // the environment's error when the configuration cannot be rebuilt.
    virtual Future<void> shutdown() = 0;
};

}  // namespace connector
