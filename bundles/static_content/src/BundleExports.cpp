// The bundle's exports: the factory pair of the component named in resources/manifest.json
// (connector_add_bundle adds the context handle).

#include "StaticContentComponent.hpp"
#include "connector/bundle/Component.hpp"

CONNECTOR_DS_COMPONENT(connector_static_content_StaticContentComponent,
                       connector::static_content::StaticContentComponent,
                       connector::http::StaticContentService);
