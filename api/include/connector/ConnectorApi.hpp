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

// The process-exit hook: shuts the process's connector down through its factory, once.
void joinShutdownOrLeak();

// The embedded web connector. Every operation may be called from any thread.
class ConnectorApi {
  public:
    virtual ~ConnectorApi();

    virtual Future<void> startAsync() = 0;
    virtual void ensureServiceOn() = 0;
    virtual Future<void> ensureServiceOnAsync() = 0;
    virtual Future<void> waitForRunning() = 0;
    virtual ConnectorState getState() = 0;
    virtual bool isRunning() = 0;
    virtual HostInfo getHostInfo() = 0;
    virtual std::string getHostName() = 0;
    virtual std::u16string getUrl(const std::u16string& pathOrUrl) = 0;
    virtual std::string getUrl(const std::string& pathOrUrl) = 0;
    virtual std::u16string getUrlWithoutNonce(const std::u16string& path) = 0;
    virtual std::string getUrlWithoutNonce(const std::string& path) = 0;
    virtual std::u16string applyNonce(const std::u16string& url, bool flag) = 0;
    virtual std::string applyNonce(const std::string& url, bool flag) = 0;
    virtual std::string generateNonce() = 0;
    virtual void setConfig(const std::string& key, ConfigValue value) = 0;
    virtual ConfigValue getConfig(const std::string& key) = 0;
    virtual ConfigMap getAllConfig() = 0;
    virtual std::string addStaticContentOnPath(const std::string& keyword,
                                               const std::u16string& path, bool flag1, bool flag2,
                                               bool flag3) = 0;
    virtual std::string addStaticContentOnPath(const std::string& keyword,
                                               const std::u16string& path) = 0;
    virtual Future<void> startConnectionProfile(const std::string& name) = 0;
    virtual Future<void> stopConnectionProfile(const std::string& name) = 0;
    virtual bool isConnectionProfileRunning(const std::string& name) = 0;
    virtual void setDeploymentSelection(const DeploymentSelection& selection) = 0;
    virtual Future<void> flushWorkQueue() = 0;
    virtual Future<void> shutdown() = 0;
};

}  // namespace connector
