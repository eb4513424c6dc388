/*
 * Turns the "scr" section of a bundle's manifest into registered services whose objects are made
 * on the first request, or straight away for components marked immediate. The BundleComponents
 * constructor parses the section into Component objects, then registers each with a callback that
 * leads to Component::Get. Get looks up the library's factory exports through the bundle's one
 * BundleLibrary, builds and activates an instance, and caches its interface map for later
 * requests. BundleLibrary's mutex guards the loaded handle, and each Component's own mutex guards
 * its instance. Deactivate takes things down in a fixed order: registrations, then instances, then
 * the library's context pointer.
 */
#include "ComponentRuntime.h"

#include "Access.h"
#include "BundleContextPrivate.h"
#include "BundlePrivate.h"
#include "CoreContext.h"
#include "cppmicroservices/servicecomponent/ComponentContext.hpp"
#include "cppmicroservices/servicecomponent/detail/ComponentInstance.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace cppmicroservices {

namespace service::component {
ComponentContext::~ComponentContext() noexcept = default;
namespace detail {
ComponentInstance::~ComponentInstance() noexcept = default;
}  // namespace detail
}  // namespace service::component

namespace ds {

using service::component::ComponentContext;
using service::component::detail::ComponentInstance;

namespace {

// Shared by the bundles of the whole process, so two components do not get the same component.id.
// Skipped manifest entries use up no number.
std::atomic<unsigned long> nextComponentId{1};

// Each "::" becomes one '_' and everything else is copied, so "a::b::C" gives "a_b_C" and the
// factory looked up is NewInstance_a_b_C. A lone ':' is kept.
std::string ExportSuffix(const std::string& componentName) {
    std::string out;
    for (std::size_t i = 0; i < componentName.size(); ++i) {
        if (componentName.compare(i, 2, "::") == 0) {
            out += '_';
            ++i;
        } else {
            out += componentName[i];
        }
    }
    return out;
}

// A missing key and a value that is not a string both give the empty string, so callers need a
// single check for either.
std::string Text(const AnyMap& map, const std::string& key) {
    auto it = map.find(key);
    return it != map.end() && it->second.Type() == typeid(std::string)
               ? ref_any_cast<std::string>(it->second)
               : std::string();
}

}  // namespace

/// The bundle's shared library, opened on the first component creation. It stays loaded for the
/// rest of the process: objects handed out may outlive the bundle's start.
class BundleLibrary {
  public:
    BundleLibrary(std::string locationArg, std::string symbolicNameArg)
        : location(std::move(locationArg)), symbolicName(std::move(symbolicNameArg)) {}

    /// Loads the library (handing it ctx through its bundle-context export) and returns the
    /// export name. Throws std::runtime_error when the library or the export is missing.
    void* Symbol(const std::string& name, BundleContextPrivate* ctx) {
        // Held while loading, so that two components of the bundle created at once open the
        // library a single time and the second finds the handle set. A failed load leaves handle
        // null, and the next call tries again.
        std::lock_guard<std::mutex> lock(mutex);
        if (!handle) {
            // Drops any older error text, so that the message read after dlopen belongs to this
            // call.
            dlerror();
            // RTLD_NOW resolves function references here, so an unresolved one fails as a load
            // error instead of at some later call. RTLD_LOCAL keeps the bundle's symbols from
            // satisfying those of libraries loaded afterwards.
            handle = dlopen(location.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* err = dlerror();
                throw std::runtime_error("cannot load " + location + ": " +
                                         (err ? err : "unknown error"));
            }
            // This export is optional: when it is absent setContext stays null, and both the call
            // below and ClearContext are skipped. It is called just on the load, so the ctx of
            // later Symbol calls is not used.
            setContext = reinterpret_cast<void (*)(BundleContextPrivate*)>(
                dlsym(handle, ("_us_set_bundle_context_instance_" + symbolicName).c_str()));
            if (setContext) {
                setContext(ctx);
            }
        }
        void* symbol = dlsym(handle, name.c_str());
        if (!symbol) {
            throw std::runtime_error(location + " does not export " + name);
        }
        return symbol;
    }

    // Does nothing when no component ever caused the library to load. The library stays mapped, so
    // its code must cope with a null context from here on.
    void ClearContext() {
        std::lock_guard<std::mutex> lock(mutex);
        if (setContext) {
            setContext(nullptr);
        }
    }

  private:
    const std::string location;
    const std::string symbolicName;
    std::mutex mutex;
    void* handle = nullptr;
    void (*setContext)(BundleContextPrivate*) = nullptr;
};

// What an instance learns about its surroundings. It is built once per instance, so the using
// bundle is the one whose request caused the creation, not each later requester; for an immediate
// component it is the declaring bundle itself.
class ComponentContextImpl final : public ComponentContext {
  public:
    ComponentContextImpl(std::weak_ptr<CoreContext> coreArg,
                         std::shared_ptr<BundleContextPrivate> ctxArg,
                         std::weak_ptr<BundlePrivate> userArg,
                         std::unordered_map<std::string, Any> propertiesArg)
        : core(std::move(coreArg)),
          ctx(std::move(ctxArg)),
          user(std::move(userArg)),
          properties(std::move(propertiesArg)) {}

    std::unordered_map<std::string, Any> GetProperties() const override { return properties; }

    BundleContext GetBundleContext() const override { return detail::Access::MakeContext(ctx); }

    // Both links are weak, so a default-constructed Bundle is returned once either the core or the
    // using bundle is gone.
    Bundle GetUsingBundle() const override {
        auto c = core.lock();
        auto u = user.lock();
        return c && u ? c->MakeBundle(u) : Bundle();
    }

    void EnableComponent(const std::string&) override {}
    void DisableComponent(const std::string&) override {}

  protected:
    // Components of this runtime declare no service references.
    std::shared_ptr<void> LocateService(const std::string&, const std::string&) const override {
        return nullptr;
    }
    std::vector<std::shared_ptr<void>> LocateServices(const std::string&,
                                                      const std::string&) const override {
        return {};
    }

  private:
    // Weak links only: the core owns the runtime, never the other way round.
    const std::weak_ptr<CoreContext> core;
    const std::shared_ptr<BundleContextPrivate> ctx;
    const std::weak_ptr<BundlePrivate> user;
    const std::unordered_map<std::string, Any> properties;
};

/// One component: a delayed singleton created on the first request, deleted on Destroy.
class Component {
  public:
    Component(std::weak_ptr<CoreContext> coreArg, std::weak_ptr<BundlePrivate> bundleArg,
              std::shared_ptr<BundleLibrary> libraryArg, std::string nameArg,
              std::vector<std::string> interfacesArg, ServiceProperties propertiesArg)
        : name(std::move(nameArg)),
          interfaces(std::move(interfacesArg)),
          properties(std::move(propertiesArg)),
          core(std::move(coreArg)),
          bundle(std::move(bundleArg)),
          library(std::move(libraryArg)) {}

    /// The instance's interface map, created on first use; null when creation failed.
    InterfaceMapConstPtr Get(const std::shared_ptr<BundlePrivate>& user) {
        // Checked before the mutex is taken: the mutex is not recursive, so a component asking for
        // its own service from its constructor or Activate would otherwise block on itself.
        // Requests from other threads do wait at the mutex and then get the finished map.
        if (creator.load() == std::this_thread::get_id()) {
            Log("Component " + name + " requested its own service while being created");
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (disposed) {
            return nullptr;
        }
        // A failed creation leaves map null, so the next request tries again. Exceptions end here,
        // and the requester sees null.
        if (!map) {
            creator = std::this_thread::get_id();
            try {
                Create(user);
            } catch (const std::exception& e) {
                Log("Component " + name + " could not be created: " + e.what());
            } catch (...) {
                Log("Component " + name + " could not be created: unknown exception");
            }
            // Reset while the mutex is still held; otherwise later requests from this thread would
            // be mistaken for the component asking for itself.
            creator = std::thread::id();
        }
        return map;
    }

    void Destroy() {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so a creation already running finishes first and is then torn down
        // below, while later calls to Get return null instead of making a new instance.
        disposed = true;
        map.reset();
        if (!instance) {
            return;
        }
        // When Deactivate throws, UnbindReferences is skipped, but the instance is still deleted
        // because that happens outside the try block.
        try {
            instance->Deactivate();
            instance->UnbindReferences();
        } catch (const std::exception& e) {
            Log("Component " + name + " failed to deactivate: " + e.what());
        } catch (...) {
            Log("Component " + name + " failed to deactivate: unknown exception");
        }
        Delete(instance);
        instance = nullptr;
    }

    const std::string name;
    const std::vector<std::string> interfaces;
    const ServiceProperties properties;

  private:
    // Called with the mutex held. The members map and instance are set only once every step has
    // succeeded, so a throw leaves the component as it was before, ready for another attempt.
    void Create(const std::shared_ptr<BundlePrivate>& user) {
        auto owner = bundle.lock();
        if (!owner) {
            throw std::runtime_error("its bundle is gone");
        }
        const std::string suffix = ExportSuffix(name);
        auto newInstance = reinterpret_cast<ComponentInstance* (*)()>(
            library->Symbol("NewInstance_" + suffix, owner->Context().get()));
        // Looked up before the instance is made, so that no object comes into being without the
        // means to delete it.
        deleteInstance = reinterpret_cast<void (*)(ComponentInstance*)>(
            library->Symbol("DeleteInstance_" + suffix, owner->Context().get()));
        ComponentInstance* created = newInstance();
        if (!created) {
            throw std::runtime_error("NewInstance_" + suffix + " returned no instance");
        }
        // From here on the new object belongs to this function, and any failure must hand it back
        // to the library's own delete export before the error goes on to Get.
        try {
            auto ctx = std::make_shared<ComponentContextImpl>(
                core, owner->Context(), user,
                std::unordered_map<std::string, Any>(properties.begin(), properties.end()));
            created->CreateInstance(ctx);
            created->BindReferences(ctx);
            created->Activate();
            InterfaceMapConstPtr offered = created->GetInterfaceMap();
            // The service is registered under all these ids before any instance exists, so the
            // promise is checked here. With "A" and "B" declared and only "A" in the map, creation
            // fails on "B".
            for (const auto& id : interfaces) {
                if (!offered || offered->count(id) == 0) {
                    throw std::runtime_error("the instance does not provide " + id);
                }
            }
            map = offered;
        } catch (...) {
            Delete(created);
            throw;
        }
        instance = created;
    }

    // Swallows exceptions so that Create can rethrow its original error and Destroy can go on to
    // clear instance. deleteInstance is set by then, as Create looks it up before making anything.
    void Delete(ComponentInstance* which) {
        try {
            deleteInstance(which);
        } catch (const std::exception& e) {
            Log("Component " + name + " failed to delete its instance: " + e.what());
        } catch (...) {
            Log("Component " + name + " failed to delete its instance: unknown exception");
        }
    }

    // The component may outlive the core and the bundle: without the core the message is dropped,
    // without the bundle its name is shown as "?".
    void Log(const std::string& message) const {
        auto c = core.lock();
        auto b = bundle.lock();
        const std::string text = message + " (bundle " + (b ? b->symbolicName : "?") + ")";
        if (c) {
            c->Log(text);
        }
    }

    const std::weak_ptr<CoreContext> core;
    const std::weak_ptr<BundlePrivate> bundle;
    const std::shared_ptr<BundleLibrary> library;

    std::mutex mutex;
    // Atomic because Get reads it before locking. The default id stands for no thread, so it
    // matches no running caller.
    std::atomic<std::thread::id> creator{};
    bool disposed = false;
    ComponentInstance* instance = nullptr;
    void (*deleteInstance)(ComponentInstance*) = nullptr;
    InterfaceMapConstPtr map;
};

}  // namespace ds

// Works in three passes: parse everything, register everything, then create the immediate
// components. The checks that throw all come before the first registration. The manifest must have
// an "scr" key, which StartBundle tests beforehand.
BundleComponents::BundleComponents(const std::shared_ptr<CoreContext>& coreContext,
                                   const std::shared_ptr<BundlePrivate>& bundle)
    : core(coreContext),
      library(std::make_shared<ds::BundleLibrary>(bundle->location, bundle->symbolicName)) {
    const Any& scrValue = bundle->headers.at("scr");
    if (scrValue.Type() != typeid(AnyMap)) {
        throw std::runtime_error("\"scr\" is not an object");
    }
    const auto& scr = ref_any_cast<AnyMap>(scrValue);
    const Any version = scr.AtCompoundKey("version", Any());
    if (!(version == 1)) {
        throw std::runtime_error("unsupported \"scr\" version " + version.ToStringNoExcept());
    }
    const Any list = scr.AtCompoundKey("components", Any());
    // An absent list comes back as the empty Any given as default and is refused here just like a
    // value of the wrong type.
    if (list.Type() != typeid(std::vector<Any>)) {
        throw std::runtime_error("\"scr.components\" is not an array");
    }
    struct Declared {
        std::shared_ptr<ds::Component> component;
        bool immediate;
    };
    std::vector<Declared> declared;
    // Unlike the checks above, a bad entry costs only itself: it is logged and the remaining
    // components are still taken.
    for (const Any& entry : ref_any_cast<std::vector<Any>>(list)) {
        if (entry.Type() != typeid(AnyMap)) {
            coreContext->Log("A component of bundle " + bundle->symbolicName +
                             " is not an object; skipped");
            continue;
        }
        const auto& description = ref_any_cast<AnyMap>(entry);
        const std::string implementation = ds::Text(description, "implementation-class");
        if (implementation.empty()) {
            coreContext->Log("A component of bundle " + bundle->symbolicName +
                             " has no implementation-class; skipped");
            continue;
        }
        std::string name = ds::Text(description, "name");
        // The name, not the implementation class, later yields the export suffix, so a component
        // with a name of its own needs factory exports spelled after that name.
        if (name.empty()) {
            name = implementation;
        }
        std::vector<std::string> interfaces;
        const Any ifs = description.AtCompoundKey("service.interfaces", Any());
        if (ifs.Type() == typeid(std::vector<Any>)) {
            for (const Any& id : ref_any_cast<std::vector<Any>>(ifs)) {
                // Unusable ids are dropped without a message; if none remains, the check below
                // skips the component.
                if (id.Type() == typeid(std::string) && !ref_any_cast<std::string>(id).empty()) {
                    interfaces.push_back(ref_any_cast<std::string>(id));
                }
            }
        }
        if (interfaces.empty()) {
            coreContext->Log("Component " + name + " of bundle " + bundle->symbolicName +
                             " offers no service interfaces; skipped");
            continue;
        }
        ServiceProperties props;
        const Any extra = description.AtCompoundKey("properties", Any());
        if (extra.Type() == typeid(AnyMap)) {
            for (const auto& p : ref_any_cast<AnyMap>(extra)) {
                props[p.first] = p.second;
            }
        }
        // Written after the manifest's properties are copied, so that entries with these two keys
        // cannot override the runtime's values.
        props["component.name"] = name;
        props["component.id"] = ds::nextComponentId++;
        const Any immediate = description.AtCompoundKey("immediate", Any());
        declared.push_back(
            {std::make_shared<ds::Component>(coreContext, bundle, library, name,
                                             std::move(interfaces), std::move(props)),
             immediate == true});
    }
    for (const auto& d : declared) {
        // The registration must not keep the component alive. Once Deactivate has dropped it, a
        // late request finds the weak pointer expired and gets null.
        std::weak_ptr<ds::Component> weak = d.component;
        registrations.push_back(coreContext->registry.Register(
            coreContext, bundle, d.component->interfaces, nullptr,
            [weak](const std::shared_ptr<BundlePrivate>& user) -> InterfaceMapConstPtr {
                auto c = weak.lock();
                return c ? c->Get(user) : nullptr;
            },
            d.component->properties));
        components.push_back(d.component);
    }
    // A separate pass, so that an immediate component being activated can already find the
    // services of the bundle's other components. Get logs a failure and the registration stays.
    for (const auto& d : declared) {
        if (d.immediate) {
            d.component->Get(bundle);
        }
    }
}

// Harmless after an explicit Deactivate, because both lists are then empty and the context pointer
// is merely cleared again.
BundleComponents::~BundleComponents() {
    Deactivate();
}

// Services are withdrawn first, so that no new request arrives for an instance about to be
// deleted.
void BundleComponents::Deactivate() {
    auto c = core.lock();
    for (const auto& reg : registrations) {
        if (c && reg->available) {
            try {
                c->registry.Unregister(reg);
            } catch (const std::logic_error&) {
                // Unregistered meanwhile by its owner.
            }
        }
    }
    registrations.clear();
    // Reverse order of declaration, so later components go before those declared ahead of them.
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        (*it)->Destroy();
    }
    components.clear();
    // Comes last because Deactivate and the destructors of the instances may still use the
    // library's bundle context.
    library->ClearContext();
}

}  // namespace cppmicroservices
