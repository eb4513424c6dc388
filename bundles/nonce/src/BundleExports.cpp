// The bundle's exports: the factory pair of the component named in resources/manifest.json
// (connector_add_bundle adds the context handle).

#include "NonceComponent.hpp"
#include "connector/bundle/Component.hpp"

CONNECTOR_DS_COMPONENT(connector_nonce_NonceComponent, connector::nonce::NonceComponent,
                       connector::security::v1::NonceService,
                       connector::security::v1::NonceValidator,
                       connector::security::v1::SessionValidator, connector::http::RequestFilter);
