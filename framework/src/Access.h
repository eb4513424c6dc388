/*
 * Builds public handles from the framework's shared private state and takes that state back out of
 * them, for the framework's own sources. ServiceRegistrationBase names the struct as a friend,
 * which is what opens its private constructor to these static calls. The makers that take a shared
 * pointer take it by value and move it on, so passing a temporary costs no extra reference count.
 */
#ifndef CPPMICROSERVICES_SRC_ACCESS_H
#define CPPMICROSERVICES_SRC_ACCESS_H

#include "cppmicroservices/Bundle.h"
#include "cppmicroservices/BundleContext.h"
#include "cppmicroservices/BundleResource.h"
#include "cppmicroservices/ListenerToken.h"
#include "cppmicroservices/ServiceReference.h"
#include "cppmicroservices/ServiceReferenceBase.h"
#include "cppmicroservices/ServiceRegistrationBase.h"

#include <memory>
#include <string>
#include <utility>

namespace cppmicroservices {

class BundleContextPrivate;
class BundlePrivate;
class BundleResourcePrivate;
class ServiceRegistrationBasePrivate;

/// Reaches the private parts of the public handle classes.
struct detail::Access {
    static ListenerToken MakeToken(ListenerTokenId id) { return ListenerToken(id); }
    static ListenerTokenId TokenId(const ListenerToken& token) { return token.Id(); }
    static ServiceReferenceU MakeReference(std::shared_ptr<ServiceRegistrationBasePrivate> reg,
                                           std::string interfaceId) {
        return ServiceReferenceU(ServiceReferenceBase(std::move(reg), std::move(interfaceId)));
    }
    // The result refers to the member inside ref, so it must not outlive ref; copy the pointer to
    // keep the registration.
    static const std::shared_ptr<ServiceRegistrationBasePrivate>& Registration(
        const ServiceReferenceBase& ref) {
        return ref.reg;
    }
    static ServiceRegistrationBase MakeRegistration(
        std::shared_ptr<ServiceRegistrationBasePrivate> reg) {
        return ServiceRegistrationBase(std::move(reg));
    }
    // keepAlive is untyped because the handle does nothing with it but hold it.
    static Bundle MakeBundle(std::shared_ptr<BundlePrivate> b, std::shared_ptr<void> keepAlive) {
        return Bundle(std::move(b), std::move(keepAlive));
    }
    static const std::shared_ptr<BundlePrivate>& Private(const Bundle& b) { return b.d; }
    static BundleContext MakeContext(std::shared_ptr<BundleContextPrivate> ctx) {
        return BundleContext(std::move(ctx));
    }
    // As with the other getters of shared state, this returns a reference into the handle and no
    // new owner.
    static const std::shared_ptr<BundleContextPrivate>& Private(const BundleContext& ctx) {
        return ctx.d;
    }
    static BundleResource MakeResource(std::shared_ptr<const BundleResourcePrivate> d) {
        return BundleResource(std::move(d));
    }
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_ACCESS_H
