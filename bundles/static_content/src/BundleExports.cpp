// The bundle's exports: the context handle and the factory pair of the component named in
// resources/manifest.json.

#include <tuple>

#include <cppmicroservices/BundleInitialization.h>
#include <cppmicroservices/GlobalConfig.h>
#include <cppmicroservices/servicecomponent/detail/ComponentInstanceImpl.hpp>

#include "StaticContentComponent.hpp"

CPPMICROSERVICES_INITIALIZE_BUNDLE

namespace {

namespace ds = cppmicroservices::service::component::detail;

using StaticContentInstance =
    ds::ComponentInstanceImpl<connector::static_content::StaticContentComponent,
                              std::tuple<connector::http::StaticContentService>>;

}  // namespace

extern "C" {

US_ABI_EXPORT ds::ComponentInstance* NewInstance_connector_static_content_StaticContentComponent() {
    return new StaticContentInstance();
}

US_ABI_EXPORT void DeleteInstance_connector_static_content_StaticContentComponent(
    ds::ComponentInstance* instance) {
    delete instance;
}

}  // extern "C"
