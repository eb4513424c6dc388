#ifndef CPPMICROSERVICES_SERVICECOMPONENT_DETAIL_COMPONENTINSTANCE_HPP
#define CPPMICROSERVICES_SERVICECOMPONENT_DETAIL_COMPONENTINSTANCE_HPP

#include "cppmicroservices/ServiceInterface.h"
#include "cppmicroservices/ServiceReference.h"
#include "cppmicroservices/servicecomponent/ComponentContext.hpp"
#include "cppmicroservices/servicecomponent/ServiceComponentExport.h"

#include <memory>
#include <string>

namespace cppmicroservices {
namespace service {
namespace component {
namespace detail {

/**
 * How the component runtime drives one instance of a component's implementation class:
 * create, bind, activate, hand out its interface map, deactivate, unbind. Instances are made by
 * a bundle's NewInstance_<component> export and destroyed by its DeleteInstance_<component>.
 */
class US_ServiceComponent_EXPORT ComponentInstance {
  public:
    virtual ~ComponentInstance() noexcept;

    virtual void CreateInstance(const std::shared_ptr<ComponentContext>& ctxt) = 0;
    virtual void BindReferences(const std::shared_ptr<ComponentContext>& ctxt) = 0;
    virtual void UnbindReferences() = 0;
    virtual void Activate() = 0;
    virtual void Deactivate() = 0;
    virtual void Modified() = 0;
    virtual bool DoesModifiedMethodExist() = 0;
    virtual void InvokeUnbindMethod(const std::string& refName,
                                    const cppmicroservices::ServiceReferenceBase& sRef) = 0;
    virtual void InvokeBindMethod(const std::string& refName,
                                  const cppmicroservices::ServiceReferenceBase& sRef) = 0;
    virtual cppmicroservices::InterfaceMapPtr GetInterfaceMap() = 0;
};

}  // namespace detail
}  // namespace component
}  // namespace service
}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICECOMPONENT_DETAIL_COMPONENTINSTANCE_HPP
