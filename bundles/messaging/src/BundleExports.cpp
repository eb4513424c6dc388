// The bundle's exports: the factory pair of the component named in resources/manifest.json
// (connector_add_bundle adds the context handle).

#include "MessagingComponent.hpp"
#include "connector/bundle/Component.hpp"

CONNECTOR_DS_COMPONENT(connector_messaging_MessagingComponent,
                       connector::messaging::MessagingComponent,
                       connector::messaging::MessageService, connector::http::RequestHandler);
