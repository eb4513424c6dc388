/*
 * Declares the interface through which a component instance passes service references to its
 * implementation object of type T. Each binder carries one reference name, by which
 * ComponentInstanceImpl finds it. The overloads without a ServiceReferenceBase run when all
 * references are bound or unbound together, and those with one run when a single named reference
 * changes.
 */
#ifndef CPPMICROSERVICES_SERVICECOMPONENT_DETAIL_BINDERS_HPP
#define CPPMICROSERVICES_SERVICECOMPONENT_DETAIL_BINDERS_HPP

#include "cppmicroservices/ServiceReference.h"
#include "cppmicroservices/servicecomponent/ComponentContext.hpp"

#include <memory>
#include <string>
#include <utility>

namespace cppmicroservices {
namespace service {
namespace component {
namespace detail {

/// Binds a named service reference into an instance of T.
template <class T>
class Binder {
  public:
    explicit Binder(std::string refName) : name(std::move(refName)) {}
    virtual ~Binder() = default;

    // Refers to the binder's own string, so a caller that outlives the binder must copy it.
    const std::string& GetReferenceName() const { return name; }

    virtual void Bind(const std::shared_ptr<ComponentContext>& ctxt,
                      const std::shared_ptr<T>& instance) = 0;
    virtual void Unbind(const std::shared_ptr<ComponentContext>& ctxt,
                        const std::shared_ptr<T>& instance) = 0;
    // Called by ComponentInstanceImpl::InvokeBindMethod, with the context it stored in
    // CreateInstance and the current implementation object.
    virtual void Bind(const cppmicroservices::ServiceReferenceBase& sRef,
                      const std::shared_ptr<ComponentContext>& ctxt,
                      const std::shared_ptr<T>& instance) = 0;
    virtual void Unbind(const cppmicroservices::ServiceReferenceBase& sRef,
                        const std::shared_ptr<ComponentContext>& ctxt,
                        const std::shared_ptr<T>& instance) = 0;

  private:
    std::string name;
};

// Reference binding policies; this runtime offers no service references to components.
template <class T, class R>
class StaticBinder;
template <class T, class R>
class DynamicBinder;

}  // namespace detail
}  // namespace component
}  // namespace service
}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICECOMPONENT_DETAIL_BINDERS_HPP
