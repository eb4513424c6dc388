// The bundle's exports: the context handle, and one factory pair per Declarative Services
// component named in resources/manifest.json.

#include <tuple>

#include <cppmicroservices/BundleInitialization.h>
#include <cppmicroservices/GlobalConfig.h>
#include <cppmicroservices/servicecomponent/detail/ComponentInstanceImpl.hpp>

#include "ConnectorFactoryImpl.hpp"
#include "ConnectorImpl.hpp"

CPPMICROSERVICES_INITIALIZE_BUNDLE

namespace {

namespace ds = cppmicroservices::service::component::detail;

using ConnectorInstance =
    ds::ComponentInstanceImpl<connector::ConnectorImpl, std::tuple<connector::ConnectorApi>>;
using FactoryInstance = ds::ComponentInstanceImpl<connector::detail::ConnectorFactoryImpl,
                                                  std::tuple<connector::detail::ConnectorFactory>>;

}  // namespace

extern "C" {

US_ABI_EXPORT ds::ComponentInstance* NewInstance_connector_ConnectorImpl() {
    return new ConnectorInstance();
}

US_ABI_EXPORT void DeleteInstance_connector_ConnectorImpl(ds::ComponentInstance* instance) {
    delete instance;
}

US_ABI_EXPORT ds::ComponentInstance* NewInstance_connector_detail_ConnectorFactoryImpl() {
    return new FactoryInstance();
}

US_ABI_EXPORT void DeleteInstance_connector_detail_ConnectorFactoryImpl(
    ds::ComponentInstance* instance) {
    delete instance;
}

}  // extern "C"
