#ifndef CPPMICROSERVICES_SERVICECOMPONENT_COMPONENTCONTEXT_HPP
#define CPPMICROSERVICES_SERVICECOMPONENT_COMPONENTCONTEXT_HPP

#include "cppmicroservices/Any.h"
#include "cppmicroservices/Bundle.h"
#include "cppmicroservices/BundleContext.h"
#include "cppmicroservices/ServiceInterface.h"
#include "cppmicroservices/servicecomponent/ServiceComponentExport.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace cppmicroservices {
namespace service {
namespace component {

/// What the component runtime tells a component instance about its environment.
class US_ServiceComponent_EXPORT ComponentContext {
  public:
    virtual ~ComponentContext() noexcept;

    /// The component's properties.
    virtual std::unordered_map<std::string, cppmicroservices::Any> GetProperties() const = 0;

    /// The context of the bundle that declares the component.
    virtual cppmicroservices::BundleContext GetBundleContext() const = 0;

    /// The bundle whose request caused the instance to be created.
    virtual cppmicroservices::Bundle GetUsingBundle() const = 0;

    virtual void EnableComponent(const std::string& name) = 0;
    virtual void DisableComponent(const std::string& name) = 0;

    /// The bound service of the named reference.
    template <class T>
    std::shared_ptr<T> LocateService(const std::string& refName) const {
        return std::static_pointer_cast<T>(LocateService(refName, us_service_interface_iid<T>()));
    }

    template <class T>
    std::vector<std::shared_ptr<T>> LocateServices(const std::string& refName) const {
        std::vector<std::shared_ptr<T>> result;
        for (auto& s : LocateServices(refName, us_service_interface_iid<T>())) {
            result.push_back(std::static_pointer_cast<T>(s));
        }
        return result;
    }

  protected:
    virtual std::shared_ptr<void> LocateService(const std::string& name,
                                                const std::string& type) const = 0;
    virtual std::vector<std::shared_ptr<void>> LocateServices(const std::string& name,
                                                              const std::string& type) const = 0;
};

}  // namespace component
}  // namespace service
}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICECOMPONENT_COMPONENTCONTEXT_HPP
