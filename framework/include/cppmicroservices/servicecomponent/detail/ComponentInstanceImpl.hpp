/*
 * Implements the component lifecycle for a concrete class T, using compile-time checks to find out
 * which lifecycle methods T has. CreateInstance must come first: it stores the context and builds
 * the object that the later calls work on. BindReferences and UnbindReferences then go through all
 * binders, while InvokeBindMethod and InvokeUnbindMethod pick one by reference name.
 * GetInterfaceMap finally exposes the object under the interfaces of the tuple.
 */
#ifndef CPPMICROSERVICES_SERVICECOMPONENT_DETAIL_COMPONENTINSTANCEIMPL_HPP
#define CPPMICROSERVICES_SERVICECOMPONENT_DETAIL_COMPONENTINSTANCEIMPL_HPP

#include "cppmicroservices/AnyMap.h"
#include "cppmicroservices/ServiceInterface.h"
#include "cppmicroservices/servicecomponent/ComponentContext.hpp"
#include "cppmicroservices/servicecomponent/detail/Binders.hpp"
#include "cppmicroservices/servicecomponent/detail/ComponentInstance.hpp"

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace cppmicroservices {
namespace service {
namespace component {
namespace detail {

namespace lifecycle {

// False unless the specialization below matches, which needs a publicly callable T::Activate that
// accepts a shared ComponentContext. A T with only a parameterless Activate() yields false, so its
// method is never called from here.
template <class T, class = void>
struct HasActivate : std::false_type {};
template <class T>
struct HasActivate<T, std::void_t<decltype(std::declval<T&>().Activate(
                          std::declval<const std::shared_ptr<ComponentContext>&>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasDeactivate : std::false_type {};
template <class T>
struct HasDeactivate<T, std::void_t<decltype(std::declval<T&>().Deactivate(
                            std::declval<const std::shared_ptr<ComponentContext>&>()))>>
    : std::true_type {};

// Modified must accept both the context and a shared AnyMap; a method taking the context alone
// does not count.
template <class T, class = void>
struct HasModified : std::false_type {};
template <class T>
struct HasModified<T, std::void_t<decltype(std::declval<T&>().Modified(
                          std::declval<const std::shared_ptr<ComponentContext>&>(),
                          std::declval<const std::shared_ptr<cppmicroservices::AnyMap>&>()))>>
    : std::true_type {};

// Left undefined so that an InterfaceTuple that is not a std::tuple fails to compile.
template <class Interfaces>
struct InterfaceMapMaker;
template <class... Interfaces>
struct InterfaceMapMaker<std::tuple<Interfaces...>> {
    template <class T>
    static cppmicroservices::InterfaceMapPtr Make(const std::shared_ptr<T>& impl) {
        // The discarded branch is not instantiated, so MakeInterfaceMap is never asked for an
        // empty interface list.
        if constexpr (sizeof...(Interfaces) == 0) {
            return nullptr;
        } else {
            return cppmicroservices::MakeInterfaceMap<Interfaces...>(impl);
        }
    }
};

}  // namespace lifecycle

/**
 * The component instance for implementation class T offered under the interfaces in
 * InterfaceTuple (a std::tuple). CreateInstance makes the object with std::make_shared<T>()
 * (or, when T has no default constructor, from a shared AnyMap of the component properties);
 * Activate, Deactivate and Modified call T's methods of those names when T declares them.
 */
template <class T, class InterfaceTuple = std::tuple<>, class... CtorInjectedRefs>
class ComponentInstanceImpl final : public ComponentInstance {
    // With this holding, staticRefNames is an array of size zero and carries no names.
    static_assert(sizeof...(CtorInjectedRefs) == 0,
                  "constructor injection of service references is not supported");

  public:
    // Both parameters have defaults, so this also serves as the default constructor. The binder
    // pointers are dereferenced at once and must not be null.
    ComponentInstanceImpl(
        const std::array<std::string, sizeof...(CtorInjectedRefs)>& staticRefNames = {},
        const std::vector<std::shared_ptr<Binder<T>>>& binders = {})
        : refBinders(binders) {
        static_cast<void>(staticRefNames);
        // Maps each name to its position. If two binders share a name, the later position wins for
        // lookups by name, while BindReferences still calls both.
        for (std::size_t i = 0; i < refBinders.size(); ++i) {
            refBinderMap[refBinders[i]->GetReferenceName()] = i;
        }
    }

    ~ComponentInstanceImpl() override = default;

    void CreateInstance(const std::shared_ptr<ComponentContext>& ctxt) override {
        // Kept because Activate, Deactivate and the unbinding calls receive no context of their
        // own.
        mContext = ctxt;
        // A default constructor takes precedence, even when T could also be built from an AnyMap.
        if constexpr (std::is_default_constructible<T>::value) {
            mServiceImpl = std::make_shared<T>();
        } else {
            static_assert(
                std::is_constructible<T, const std::shared_ptr<cppmicroservices::AnyMap>&>::value,
                "A component class needs a default constructor or one taking "
                "std::shared_ptr<cppmicroservices::AnyMap> (the component properties)");
            // T receives its own copy of the properties, or an empty map when there is no context.
            mServiceImpl = std::make_shared<T>(std::make_shared<cppmicroservices::AnyMap>(
                ctxt ? cppmicroservices::AnyMap(ctxt->GetProperties())
                     : cppmicroservices::AnyMap()));
        }
    }

    // Needs CreateInstance to have run, since the binders are given mServiceImpl as it stands.
    // They run in the order they were passed to the constructor.
    void BindReferences(const std::shared_ptr<ComponentContext>& ctxt) override {
        for (auto& binder : refBinders) {
            binder->Bind(ctxt, mServiceImpl);
        }
    }

    void UnbindReferences() override {
        for (auto& binder : refBinders) {
            // Uses the context stored by CreateInstance, not the one given to BindReferences.
            binder->Unbind(mContext, mServiceImpl);
        }
    }

    void Activate() override {
        if constexpr (lifecycle::HasActivate<T>::value) {
            // Does nothing before CreateInstance. An exception from T's method passes on to the
            // caller.
            if (mServiceImpl) {
                mServiceImpl->Activate(mContext);
            }
        }
    }

    void Deactivate() override {
        if constexpr (lifecycle::HasDeactivate<T>::value) {
            if (mServiceImpl) {
                mServiceImpl->Deactivate(mContext);
            }
        }
    }

    void Modified() override {
        if constexpr (lifecycle::HasModified<T>::value) {
            // The context is required here as well, because the new properties are read from it
            // into a fresh map for each call.
            if (mServiceImpl && mContext) {
                mServiceImpl->Modified(mContext, std::make_shared<cppmicroservices::AnyMap>(
                                                     mContext->GetProperties()));
            }
        }
    }

    // Settled at compile time, so it can be asked before CreateInstance.
    bool DoesModifiedMethodExist() override { return lifecycle::HasModified<T>::value; }

    void InvokeBindMethod(const std::string& refName,
                          const cppmicroservices::ServiceReferenceBase& sRef) override {
        // An unknown reference name makes at() throw std::out_of_range before any binder is
        // called.
        refBinders.at(refBinderMap.at(refName))->Bind(sRef, mContext, mServiceImpl);
    }

    void InvokeUnbindMethod(const std::string& refName,
                            const cppmicroservices::ServiceReferenceBase& sRef) override {
        refBinders.at(refBinderMap.at(refName))->Unbind(sRef, mContext, mServiceImpl);
    }

    // Gives null in two cases: no object has been created yet, or InterfaceTuple is empty.
    cppmicroservices::InterfaceMapPtr GetInterfaceMap() override {
        if (!mServiceImpl) {
            return nullptr;
        }
        return lifecycle::InterfaceMapMaker<InterfaceTuple>::Make(mServiceImpl);
    }

    std::shared_ptr<T> GetInstance() const { return mServiceImpl; }

  private:
    std::shared_ptr<ComponentContext> mContext;
    std::shared_ptr<T> mServiceImpl;
    std::vector<std::shared_ptr<Binder<T>>> refBinders;
    // Holds positions in refBinders, so that vector must not be reordered or shrunk after
    // construction.
    std::map<std::string, std::size_t> refBinderMap;
};

}  // namespace detail
}  // namespace component
}  // namespace service
}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICECOMPONENT_DETAIL_COMPONENTINSTANCEIMPL_HPP
