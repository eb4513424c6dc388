/*
 * Runs the life of the framework and its bundles: installing them from library files, starting and
 * stopping them through exported activators, and stopping the whole on a thread of its own. Create
 * returns the core with an owner object that public handles share; when the last reference to the
 * owner goes, Shutdown stops everything. A bundle's start, stop and uninstall are serialised by
 * its recursive lifecycle mutex, while bundlesMutex guards the lists. Init, Start, Stop and
 * RunStop change the framework's state under stateMutex, and RunStop wakes waiters through
 * stateChanged. Failed starts and ordinary stops both end in Retire.
 */
#include "CoreContext.h"

#include "Access.h"
#include "BundleArchive.h"
#include "BundleContextPrivate.h"
#include "BundlePrivate.h"
#include "ComponentRuntime.h"
#include "cppmicroservices/Constants.h"

// The header is written for bundles, which name themselves; the framework needs the interface.
#define US_BUNDLE_NAME cppmicroservices_framework
#include "cppmicroservices/BundleActivator.h"
#undef US_BUNDLE_NAME

#include <dlfcn.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace cppmicroservices {

namespace {

// Owns the core on behalf of every public handle; the last handle's end shuts the framework down.
struct FrameworkOwner {
    // A strong reference, so the core is still alive while the destructor runs Shutdown on it.
    std::shared_ptr<CoreContext> core;
    ~FrameworkOwner() {
        if (core) {
            core->Shutdown();
        }
    }
};

std::string Describe(const BundlePrivate& b) {
    return b.symbolicName + " (id " + std::to_string(b.id) + ")";
}

}  // namespace

// ---- CoreContext ---------------------------------------------------------------------------

std::pair<std::shared_ptr<CoreContext>, std::shared_ptr<void>> CoreContext::Create(
    FrameworkConfiguration config, std::ostream* logger) {
    auto core = std::make_shared<CoreContext>(std::move(config), logger);
    auto owner = std::make_shared<FrameworkOwner>();
    owner->core = core;
    // The core keeps only a weak link back. A strong one would form a cycle, and the owner's
    // destructor, which triggers the shutdown, would never run.
    core->owner = owner;
    AnyMap headers;
    headers[Constants::BUNDLE_SYMBOLICNAME] = Constants::SYSTEM_BUNDLE_SYMBOLICNAME;
    // Made here and not in the constructor, because it needs a pointer to the core and
    // weak_from_this is still empty during construction. It takes id 0 and the first place in the
    // list.
    core->systemBundle =
        BundlePrivate::Create(core, 0, Constants::SYSTEM_BUNDLE_LOCATION,
                              Constants::SYSTEM_BUNDLE_SYMBOLICNAME, "0.0.0", headers);
    core->bundles.push_back(core->systemBundle);
    return {core, owner};
}

CoreContext::CoreContext(FrameworkConfiguration configArg, std::ostream* loggerArg)
    : config(std::move(configArg)), logger(loggerArg) {}

CoreContext::~CoreContext() {
    // Only reached after Shutdown, or from the detached stop thread that outlived it.
    std::lock_guard<std::mutex> lock(stopThreadMutex);
    // Destroying a joinable std::thread ends the process. Joining is no option either: the stop
    // thread holds a reference to the core, so this destructor may be running on that very thread.
    if (stopThread.joinable()) {
        stopThread.detach();
    }
}

// Falls back to std::cerr without a logger; the mutex keeps messages from different threads from
// mixing.
void CoreContext::Log(const std::string& message) {
    std::lock_guard<std::mutex> lock(logMutex);
    (logger ? *logger : std::cerr) << message << std::endl;
}

// Once the last owner reference is gone, as during Shutdown, lock() yields null, so bundles made
// then do not bring the owner back.
Bundle CoreContext::MakeBundle(const std::shared_ptr<BundlePrivate>& b) const {
    return detail::Access::MakeBundle(b, owner.lock());
}

// Returns a copy, so that callers such as RunStop can run bundle code without holding
// bundlesMutex.
std::vector<std::shared_ptr<BundlePrivate>> CoreContext::Bundles() const {
    std::lock_guard<std::mutex> lock(bundlesMutex);
    return bundles;
}

// Null when the id is unknown, which includes uninstalled bundles, as they are taken off the list.
std::shared_ptr<BundlePrivate> CoreContext::FindBundle(long id) const {
    std::lock_guard<std::mutex> lock(bundlesMutex);
    for (const auto& b : bundles) {
        if (b->id == id) {
            return b;
        }
    }
    return nullptr;
}

// Each start gets a new context. Retire marks the old one invalid, and since it is not reused, a
// copy kept from an earlier run stays invalid after a restart.
std::shared_ptr<BundleContextPrivate> CoreContext::NewContext(
    const std::shared_ptr<BundlePrivate>& b) {
    auto ctx = std::make_shared<BundleContextPrivate>(weak_from_this(), b);
    ctx->valid = true;
    return ctx;
}

std::vector<Bundle> CoreContext::InstallBundles(const std::string& location) {
    // Held for the whole install, so two calls for one location cannot both find it missing.
    // bundlesMutex is taken only for short stretches, which leaves the lists readable while the
    // file is read.
    std::lock_guard<std::mutex> install(installMutex);
    std::vector<std::shared_ptr<BundlePrivate>> installed;
    {
        std::lock_guard<std::mutex> lock(bundlesMutex);
        // Installing a known location again returns the bundles still installed from it. If a file
        // gave A and B and A was uninstalled, the result is B alone; the file is read again only
        // after both are gone.
        auto it = byLocation.find(location);
        if (it != byLocation.end()) {
            installed = it->second;
        }
    }
    if (installed.empty()) {
        // Read and check everything first so that a failure installs nothing.
        const auto entries = ReadBundleArchive(location);
        std::lock_guard<std::mutex> lock(bundlesMutex);
        // All entries are checked before any bundle is made, and the lock is held until the
        // insertion below, so a clash leaves the lists untouched.
        for (const auto& entry : entries) {
            for (const auto& b : bundles) {
                if (b->symbolicName == entry.symbolicName && b->version == entry.version) {
                    throw std::runtime_error(
                        "Cannot install bundles from '" + location +
                        "': a bundle with the same symbolic name and version (" +
                        entry.symbolicName + ", " + entry.version +
                        ") is already installed from '" + b->location + "'");
                }
            }
        }
        for (const auto& entry : entries) {
            installed.push_back(BundlePrivate::Create(weak_from_this(), nextBundleId++, location,
                                                      entry.symbolicName, entry.version,
                                                      entry.manifest, entry.resources));
        }
        bundles.insert(bundles.end(), installed.begin(), installed.end());
        byLocation[location] = installed;
    }
    std::vector<Bundle> result;
    result.reserve(installed.size());
    for (const auto& b : installed) {
        result.push_back(MakeBundle(b));
    }
    return result;
}

// STOPPING counts as running, so that WaitForStop called in the middle of a stop waits for its
// end.
bool CoreContext::IsRunning(Bundle::State s) {
    return s == Bundle::STATE_STARTING || s == Bundle::STATE_ACTIVE || s == Bundle::STATE_STOPPING;
}

void CoreContext::StartBundle(const std::shared_ptr<BundlePrivate>& b) {
    // Recursive, because an activator may act on its own bundle from the same thread; a nested
    // start then sees STARTING and returns.
    std::lock_guard<std::recursive_mutex> lock(b->lifecycle);
    const Bundle::State s = b->state;
    if (s == Bundle::STATE_UNINSTALLED) {
        throw std::logic_error("Cannot start bundle " + Describe(*b) + ": it is uninstalled");
    }
    if (s == Bundle::STATE_ACTIVE || s == Bundle::STATE_STARTING) {
        return;
    }
    // STARTING is enough, so bundles can be started after Init and before Start.
    const Bundle::State fw = systemBundle->state;
    if (fw != Bundle::STATE_STARTING && fw != Bundle::STATE_ACTIVE) {
        throw std::logic_error("Cannot start bundle " + Describe(*b) +
                               ": the framework is not started");
    }
    b->state = Bundle::STATE_STARTING;
    // The context must exist before the activator runs, as StartActivator hands it to both the
    // library and the activator.
    b->SetContext(NewContext(b));
    const auto activator = b->headers.find(Constants::BUNDLE_ACTIVATOR);
    if (activator != b->headers.end() && activator->second == true) {
        try {
            StartActivator(b);
        } catch (const std::exception& e) {
            // As if it had never started: nothing it registered stays.
            b->activator = nullptr;
            // The library outlives the failed start, so its pointer to the context about to be
            // invalidated is cleared.
            if (b->setContext) {
                b->setContext(nullptr);
            }
            Retire(b);
            throw std::runtime_error("Bundle " + Describe(*b) +
                                     " did not start: its activator failed: " + e.what());
        }
    }
    // Comes after the activator, so components can use the services it registered. A failure here
    // is only logged and the bundle still becomes active, whereas a failing activator makes the
    // whole start fail.
    if (b->headers.count("scr") != 0) {
        try {
            b->components = std::make_unique<BundleComponents>(shared_from_this(), b);
        } catch (const std::exception& e) {
            Log("Declarative services of bundle " + Describe(*b) + " not started: " + e.what());
        }
    }
    b->state = Bundle::STATE_ACTIVE;
}

// What a stopped bundle leaves behind: no registrations, listeners or valid context.
void CoreContext::Retire(const std::shared_ptr<BundlePrivate>& b) {
    // Both callers hold the bundle's lifecycle lock. The context object itself stays set and is
    // only marked invalid, so copies the bundle gave away see the change too.
    registry.UnregisterAll(b.get());
    registry.RemoveListeners(b->id);
    if (auto ctx = b->Context()) {
        ctx->valid = false;
    }
    b->state = Bundle::STATE_RESOLVED;
}

void CoreContext::StopBundle(const std::shared_ptr<BundlePrivate>& b) {
    std::lock_guard<std::recursive_mutex> lock(b->lifecycle);
    const Bundle::State s = b->state;
    // A stop of a bundle that is not started does nothing, which lets UninstallBundle and RunStop
    // call this without checking first.
    if (s != Bundle::STATE_ACTIVE && s != Bundle::STATE_STARTING) {
        return;
    }
    b->state = Bundle::STATE_STOPPING;
    // The reverse of the start order: components go while the activator's services and the context
    // are still there.
    if (b->components) {
        b->components->Deactivate();
        b->components.reset();
    }
    // The error is kept and thrown at the very end, so that a failing activator cannot prevent the
    // cleanup.
    std::string failure;
    if (b->activator) {
        try {
            b->activator->Stop(detail::Access::MakeContext(b->Context()));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // The activator is deleted before the library's context pointer is cleared, so its
        // destructor can still use the context.
        b->destroyActivator(b->activator);
        b->activator = nullptr;
        if (b->setContext) {
            b->setContext(nullptr);
        }
    }
    Retire(b);
    if (!failure.empty()) {
        throw std::runtime_error("Bundle " + Describe(*b) +
                                 " stopped, but its activator failed: " + failure);
    }
}

void CoreContext::StartActivator(const std::shared_ptr<BundlePrivate>& b) {
    // Never closed: objects the bundle handed out may outlive its start.
    dlerror();
    // Opening a library that is already loaded yields the same handle, so several bundles from one
    // file share one copy of its code and data.
    void* library = dlopen(b->location.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = dlerror();
        throw std::runtime_error("cannot load " + b->location + ": " +
                                 (error ? error : "unknown error"));
    }
    // Export names end in the symbolic name, which lets one library hold several bundles: for a
    // bundle "main" the factory is _us_create_activator_main. Either missing export throws before
    // an instance is made.
    auto symbol = [&](const std::string& prefix) {
        void* found = dlsym(library, (prefix + b->symbolicName).c_str());
        if (!found) {
            throw std::runtime_error(b->location + " does not export " + prefix + b->symbolicName);
        }
        return found;
    };
    auto create = reinterpret_cast<BundleActivator* (*)()>(symbol("_us_create_activator_"));
    auto destroy = reinterpret_cast<void (*)(BundleActivator*)>(symbol("_us_destroy_activator_"));
    // Optional, unlike the two exports above, and called before create() so that the activator's
    // constructor can already reach its context.
    b->setContext = reinterpret_cast<void (*)(BundleContextPrivate*)>(
        dlsym(library, ("_us_set_bundle_context_instance_" + b->symbolicName).c_str()));
    if (b->setContext) {
        b->setContext(b->Context().get());
    }
    BundleActivator* instance = create();
    try {
        instance->Start(detail::Access::MakeContext(b->Context()));
    } catch (...) {
        destroy(instance);
        throw;
    }
    // Stored only after Start has returned. A failed instance is destroyed above by its own
    // library, so StopBundle never calls Stop on an activator that did not start.
    b->activator = instance;
    b->destroyActivator = destroy;
}

void CoreContext::UninstallBundle(const std::shared_ptr<BundlePrivate>& b) {
    if (b == systemBundle) {
        throw std::runtime_error("Cannot uninstall the system bundle");
    }
    // Taken again inside StopBundle, which the recursive mutex allows. It is held to the end, so
    // no other thread can start the bundle between its stop and its removal.
    std::lock_guard<std::recursive_mutex> lock(b->lifecycle);
    if (b->state == Bundle::STATE_UNINSTALLED) {
        throw std::logic_error("Bundle " + Describe(*b) + " is already uninstalled");
    }
    try {
        StopBundle(b);
    } catch (const std::exception& e) {
        // Stopped all the same; the uninstall goes on.
        Log(e.what());
    }
    {
        std::lock_guard<std::mutex> listLock(bundlesMutex);
        bundles.erase(std::remove(bundles.begin(), bundles.end(), b), bundles.end());
        auto it = byLocation.find(b->location);
        if (it != byLocation.end()) {
            auto& list = it->second;
            list.erase(std::remove(list.begin(), list.end(), b), list.end());
            // Dropping the emptied entry makes a later install of this location read the file
            // afresh.
            if (list.empty()) {
                byLocation.erase(it);
            }
        }
    }
    b->state = Bundle::STATE_UNINSTALLED;
}

void CoreContext::Init() {
    std::unique_lock<std::mutex> lock(stateMutex);
    // A stop in progress finishes first.
    stateChanged.wait(lock, [&] { return systemBundle->state != Bundle::STATE_STOPPING; });
    const Bundle::State s = systemBundle->state;
    if (s == Bundle::STATE_STARTING || s == Bundle::STATE_ACTIVE) {
        return;
    }
    systemBundle->SetContext(NewContext(systemBundle));
    systemBundle->state = Bundle::STATE_STARTING;
}

// Init releases the lock before it is taken again here, so the state is checked anew; if a stop
// slipped in between, it is left to run its course.
void CoreContext::Start() {
    Init();
    std::lock_guard<std::mutex> lock(stateMutex);
    if (systemBundle->state == Bundle::STATE_STARTING) {
        systemBundle->state = Bundle::STATE_ACTIVE;
    }
}

void CoreContext::Stop() {
    {
        // Only the caller that moves the framework to STOPPING starts the stop thread; a stop
        // requested while stopping (also from the stop thread itself) returns at once.
        std::lock_guard<std::mutex> lock(stateMutex);
        const Bundle::State s = systemBundle->state;
        if (s != Bundle::STATE_STARTING && s != Bundle::STATE_ACTIVE) {
            return;
        }
        systemBundle->state = Bundle::STATE_STOPPING;
    }
    // Held from the join to the assignment, so JoinStopThread does not see a half-replaced thread.
    // The earlier thread must be joined first, since assigning over a joinable std::thread ends
    // the process.
    std::lock_guard<std::mutex> threadLock(stopThreadMutex);
    if (stopThread.joinable()) {
        stopThread.join();  // an earlier stop, long finished
    }
    // The captured pointer keeps the core alive until RunStop returns. Using another thread also
    // lets an activator request the stop while its own bundle's lifecycle lock is held, as it does
    // not wait here for that bundle.
    stopThread = std::thread([self = shared_from_this()] { self->RunStop(); });
}

void CoreContext::RunStop() {
    // Works on a snapshot, newest install first, so bundles go before those installed ahead of
    // them. One bundle's failure is logged and the rest are still stopped.
    auto all = Bundles();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        // Its state must stay STOPPING until all others are done; the block at the end changes it.
        if (*it == systemBundle) {
            continue;
        }
        try {
            StopBundle(*it);
        } catch (const std::exception& e) {
            Log("Stopping bundle " + Describe(**it) + " failed: " + e.what());
        }
    }
    // What the host registered through the framework's own context stays registered, as its
    // registrations may outlive the stop. Its listeners end with its context.
    registry.RemoveListeners(systemBundle->id);
    if (auto ctx = systemBundle->Context()) {
        ctx->valid = false;
    }
    // State and counter change under one lock, so a woken waiter sees both or neither.
    std::lock_guard<std::mutex> lock(stateMutex);
    systemBundle->state = Bundle::STATE_RESOLVED;
    ++stopsCompleted;
    stateChanged.notify_all();
}

FrameworkEvent CoreContext::WaitForStop(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(stateMutex);
    const Bundle system = MakeBundle(systemBundle);
    // Nothing to wait for when the framework was never started or has already stopped, so this
    // reports the stop at once.
    if (!IsRunning(systemBundle->state)) {
        return FrameworkEvent(FrameworkEvent::FRAMEWORK_STOPPED, system, "Framework stopped");
    }
    // Counts stops instead of watching the state, which a quick restart could hide. With 2 stops
    // completed the target is 3; if the framework stops and starts again before this thread wakes,
    // the state is running once more, yet the count of 3 ends the wait.
    const std::uint64_t target = stopsCompleted + 1;
    const auto done = [&] { return stopsCompleted >= target; };
    // Zero means no time limit. Otherwise wait_for returns the condition's final value, so a stop
    // finishing just as the time runs out still counts as a stop.
    if (timeout == std::chrono::milliseconds::zero()) {
        stateChanged.wait(lock, done);
    } else if (!stateChanged.wait_for(lock, timeout, done)) {
        return FrameworkEvent(FrameworkEvent::FRAMEWORK_WAIT_TIMEDOUT, system,
                              "Timed out waiting for the framework to stop");
    }
    return FrameworkEvent(FrameworkEvent::FRAMEWORK_STOPPED, system, "Framework stopped");
}

void CoreContext::JoinStopThread() {
    std::lock_guard<std::mutex> lock(stopThreadMutex);
    if (!stopThread.joinable()) {
        return;
    }
    // A thread cannot join itself; the attempt would throw.
    if (stopThread.get_id() == std::this_thread::get_id()) {
        stopThread.detach();  // the stop thread dropped the last handle itself
    } else {
        stopThread.join();
    }
}

// Called from FrameworkOwner's destructor, where an escaping exception would end the process, so a
// failed Stop is logged. Stop returns at once if a stop is already running, but the join still
// waits for it, except on the stop thread itself.
void CoreContext::Shutdown() {
    try {
        Stop();
    } catch (const std::exception& e) {
        Log(std::string("Stopping the framework failed: ") + e.what());
    }
    JoinStopThread();
}

}  // namespace cppmicroservices
