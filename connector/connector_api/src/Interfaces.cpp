// Out-of-line virtual destructors: each interface's type information lives here only, so it is
// unique across every library loaded into the process.

#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/http/HttpServer.hpp"
#include "connector/http/StaticContentService.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/lifecycle/LifecyclePlugin.hpp"
#include "connector/security/v1/NonceService.hpp"

namespace connector {
ConnectorApi::~ConnectorApi() = default;
}

namespace connector::detail {
ConnectorFactory::~ConnectorFactory() = default;
}

namespace connector::http {
HttpServer::~HttpServer() = default;
StaticContentService::~StaticContentService() = default;
}  // namespace connector::http

namespace connector::lifecycle {
LifecyclePlugin::~LifecyclePlugin() = default;
ExtendedLifecyclePlugin::~ExtendedLifecyclePlugin() = default;
}  // namespace connector::lifecycle

namespace connector::security::v1 {
NonceService::~NonceService() = default;
}
