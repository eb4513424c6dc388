/*
 * Hands out the objects of one service through a typed front over an untyped base. The base holds
 * the state and deals in void pointers and interface maps, while the templates add only casts and
 * reference conversions. They inherit privately, so callers cannot reach the untyped calls, and
 * only BundleContext can construct them from a context and a reference.
 */
#ifndef CPPMICROSERVICES_SERVICEOBJECTS_H
#define CPPMICROSERVICES_SERVICEOBJECTS_H

#include "cppmicroservices/BundleContext.h"
#include "cppmicroservices/ServiceInterface.h"
#include "cppmicroservices/ServiceReference.h"

#include <memory>

namespace cppmicroservices {

class ServiceObjectsBasePrivate;

class US_Framework_EXPORT ServiceObjectsBase {
  public:
    ServiceObjectsBase(const ServiceObjectsBase& other) = delete;
    ServiceObjectsBase& operator=(const ServiceObjectsBase& other) = delete;

    ServiceObjectsBase(ServiceObjectsBase&& other) noexcept;
    ServiceObjectsBase& operator=(ServiceObjectsBase&& other) noexcept;

  protected:
    ServiceObjectsBase(const std::shared_ptr<BundleContextPrivate>& context,
                       const ServiceReferenceBase& reference);
    // Protected and not virtual, so nobody outside can delete a derived object through a base
    // pointer.
    ~ServiceObjectsBase();

    std::shared_ptr<void> GetService() const;
    InterfaceMapConstPtr GetServiceInterfaceMap() const;
    ServiceReferenceBase GetReference() const;

  private:
    // The type is incomplete here, so the destructor and the move operations must be defined where
    // it is complete.
    std::unique_ptr<ServiceObjectsBasePrivate> d;
};

/**
 * Obtains service objects for one referenced service. Each object is counted as used by the
 * creating context's bundle until the returned pointer (and its copies) is released. Empty once
 * the service has been unregistered.
 */
template <class S>
class ServiceObjects : private ServiceObjectsBase {
  public:
    ServiceObjects(const ServiceObjects& other) = delete;
    ServiceObjects& operator=(const ServiceObjects& other) = delete;
    ServiceObjects(ServiceObjects&& other) noexcept : ServiceObjectsBase(std::move(other)) {}
    ServiceObjects& operator=(ServiceObjects&& other) noexcept {
        ServiceObjectsBase::operator=(std::move(other));
        return *this;
    }

    std::shared_ptr<S> GetService() const {
        // The qualified call avoids recursion, since this method hides the base's. The cast from
        // void is valid only for a pointer stored as an S, as MakeInterfaceMap does under the
        // identifier of S; with multiple inheritance another interface's pointer may hold a
        // different address.
        return std::static_pointer_cast<S>(this->ServiceObjectsBase::GetService());
    }

    ServiceReference<S> GetServiceReference() const {
        // The conversion to ServiceReference<S> rebinds the reference to S, and gives a false one
        // if that is impossible.
        return this->ServiceObjectsBase::GetReference();
    }

  private:
    friend class BundleContext;

    ServiceObjects(const std::shared_ptr<BundleContextPrivate>& context,
                   const ServiceReference<S>& reference)
        : ServiceObjectsBase(context, reference) {}
};

template <>
class ServiceObjects<void> : private ServiceObjectsBase {
  public:
    ServiceObjects(const ServiceObjects& other) = delete;
    ServiceObjects& operator=(const ServiceObjects& other) = delete;
    ServiceObjects(ServiceObjects&& other) noexcept : ServiceObjectsBase(std::move(other)) {}
    ServiceObjects& operator=(ServiceObjects&& other) noexcept {
        ServiceObjectsBase::operator=(std::move(other));
        return *this;
    }

    // With no interface type to cast to, the caller gets the whole map and can pick an entry with
    // ExtractInterface.
    InterfaceMapConstPtr GetService() const { return this->GetServiceInterfaceMap(); }

    ServiceReferenceU GetServiceReference() const {
        return this->ServiceObjectsBase::GetReference();
    }

  private:
    friend class BundleContext;

    ServiceObjects(const std::shared_ptr<BundleContextPrivate>& context,
                   const ServiceReferenceU& reference)
        : ServiceObjectsBase(context, reference) {}
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEOBJECTS_H
