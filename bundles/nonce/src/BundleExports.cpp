// The bundle's exports: the context handle and the factory pair of the component named in
// resources/manifest.json.

#include <tuple>

#include <cppmicroservices/BundleInitialization.h>
#include <cppmicroservices/GlobalConfig.h>
#include <cppmicroservices/servicecomponent/detail/ComponentInstanceImpl.hpp>

#include "NonceComponent.hpp"

CPPMICROSERVICES_INITIALIZE_BUNDLE

namespace {

namespace ds = cppmicroservices::service::component::detail;

using NonceInstance = ds::ComponentInstanceImpl<
    connector::nonce::NonceComponent,
    std::tuple<connector::security::v1::NonceService, connector::security::v1::NonceValidator,
               connector::security::v1::SessionValidator, connector::http::RequestFilter>>;

}  // namespace

extern "C" {

US_ABI_EXPORT ds::ComponentInstance* NewInstance_connector_nonce_NonceComponent() {
    return new NonceInstance();
}

US_ABI_EXPORT void DeleteInstance_connector_nonce_NonceComponent(ds::ComponentInstance* instance) {
    delete instance;
}

}  // extern "C"
