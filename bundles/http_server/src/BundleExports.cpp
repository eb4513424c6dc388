// The bundle's exports: the context handle, and one factory pair per Declarative Services
// component named in resources/manifest.json.

#include <tuple>

#include <cppmicroservices/BundleInitialization.h>
#include <cppmicroservices/GlobalConfig.h>
#include <cppmicroservices/servicecomponent/detail/ComponentInstanceImpl.hpp>

#include "ContextRoot.hpp"
#include "Filters.hpp"
#include "HttpServerImpl.hpp"

CPPMICROSERVICES_INITIALIZE_BUNDLE

namespace {

namespace ds = cppmicroservices::service::component::detail;
namespace server = connector::http::server;

template <class Impl, class Interface>
using Instance = ds::ComponentInstanceImpl<Impl, std::tuple<Interface>>;

}  // namespace

#define CONNECTOR_HTTP_COMPONENT(name, Impl, Interface)                                    \
    extern "C" US_ABI_EXPORT ds::ComponentInstance* NewInstance_##name() {                 \
        return new Instance<Impl, Interface>();                                            \
    }                                                                                      \
    extern "C" US_ABI_EXPORT void DeleteInstance_##name(ds::ComponentInstance* instance) { \
        delete instance;                                                                   \
    }

CONNECTOR_HTTP_COMPONENT(connector_http_server_HttpServerImpl, server::HttpServerImpl,
                         connector::http::HttpServer)
CONNECTOR_HTTP_COMPONENT(connector_http_server_ContextRootFilter, server::ContextRootFilter,
                         connector::http::RequestFilter)
CONNECTOR_HTTP_COMPONENT(connector_http_server_HttpWhitelistFilter, server::HttpWhitelistFilter,
                         connector::http::RequestFilter)
CONNECTOR_HTTP_COMPONENT(connector_http_server_OriginWhitelistFilter, server::OriginWhitelistFilter,
                         connector::http::RequestFilter)
CONNECTOR_HTTP_COMPONENT(connector_http_server_RouterFilter, server::RouterFilter,
                         connector::http::RequestFilter)
CONNECTOR_HTTP_COMPONENT(connector_http_server_ContextRootWatcher, server::ContextRootWatcher,
                         connector::lifecycle::ExtendedLifecyclePlugin)
