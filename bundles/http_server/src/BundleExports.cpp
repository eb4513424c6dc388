// The bundle's exports: one factory pair per Declarative Services component named in
// resources/manifest.json (connector_add_bundle adds the context handle).

#include "HttpServerImpl.hpp"
#include "chain/Filters.hpp"
#include "connector/bundle/Component.hpp"

// The first argument is the component's name, the second the class that implements it, and the
// rest are the interfaces it is offered under. The server has two: one to serve and one for
// diagnostics.
CONNECTOR_DS_COMPONENT(connector_http_server_HttpServerImpl,
                       connector::http::server::HttpServerImpl, connector::http::HttpServer,
                       connector::http::ServerDiagnosticsService);
// Chain links are offered as RequestFilter alone. The chain runner finds out by dynamic_cast
// whether a link also selects handlers, so that needs no interface here.
CONNECTOR_DS_COMPONENT(connector_http_server_ContextRootFilter,
                       connector::http::server::ContextRootFilter, connector::http::RequestFilter);
CONNECTOR_DS_COMPONENT(connector_http_server_HttpWhitelistFilter,
                       connector::http::server::HttpWhitelistFilter,
                       connector::http::RequestFilter);
CONNECTOR_DS_COMPONENT(connector_http_server_OriginWhitelistFilter,
                       connector::http::server::OriginWhitelistFilter,
                       connector::http::RequestFilter);
CONNECTOR_DS_COMPONENT(connector_http_server_HandlerDispatchLink,
                       connector::http::server::HandlerDispatchLink,
                       connector::http::RequestFilter);
