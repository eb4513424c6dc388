// The bundle's exports: the context handle and the factory pair of the component named in
// resources/manifest.json.

#include <tuple>

#include <cppmicroservices/BundleInitialization.h>
#include <cppmicroservices/GlobalConfig.h>
#include <cppmicroservices/servicecomponent/detail/ComponentInstanceImpl.hpp>

#include "MessagingComponent.hpp"

CPPMICROSERVICES_INITIALIZE_BUNDLE

namespace {

namespace ds = cppmicroservices::service::component::detail;

using MessagingInstance = ds::ComponentInstanceImpl<
    connector::messaging::MessagingComponent,
    std::tuple<connector::messaging::MessageService, connector::http::RequestHandler>>;

}  // namespace

extern "C" {

US_ABI_EXPORT ds::ComponentInstance* NewInstance_connector_messaging_MessagingComponent() {
    return new MessagingInstance();
}

US_ABI_EXPORT void DeleteInstance_connector_messaging_MessagingComponent(
    ds::ComponentInstance* instance) {
    delete instance;
}

}  // extern "C"
