// The bundle's exports: one factory pair per Declarative Services component named in
// resources/manifest.json (connector_add_bundle adds the context handle).

#include "ConnectorFactoryImpl.hpp"
#include "ConnectorImpl.hpp"
#include "connector/bundle/Component.hpp"

CONNECTOR_DS_COMPONENT(connector_ConnectorImpl, connector::ConnectorImpl, connector::ConnectorApi);
CONNECTOR_DS_COMPONENT(connector_detail_ConnectorFactoryImpl,
                       connector::detail::ConnectorFactoryImpl,
                       connector::detail::ConnectorFactory);
