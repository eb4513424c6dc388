// The connector's micro-services container library.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>

#include "connector/ConfigTypes.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::us_container {

// The folder that plug-in directories are relative to, for every container constructed from now
// on. An empty path restores the default, which is the process's current working directory at
// the time a container is constructed. A relative root is taken relative to that directory too.
void setInstallRoot(std::filesystem::path root);
// The root set last, or an empty path while the default applies.
std::filesystem::path getInstallRoot();

// The file that holds the bundle `name` in the plug-in directory `directory`:
// `<directory>/lib<name>.so`.
std::filesystem::path bundleFilePath(const std::filesystem::path& directory,
                                     const std::string& name);

// Whether a bundle manifest takes part in `selection`. The manifest declares where its bundle
// is deployed under the compound key `connector.deployment`: an object whose members name
// selection keys, each with a text or a list of texts, the values it is meant for ("*" stands
// for any value):
//
//   "connector": { "deployment": { "environment": ["desktop", "container"],
//                                  "application": "nimbex" } }
//
// A manifest matches when it has such an object and
//   - every key it declares is a key of the selection and lists the selection's value;
//   - every selection entry whose flag is true is declared by it (the flag makes the entry
//     mandatory; an entry with a false flag only rules out bundles that declare other values).
// Keys compare without regard to ASCII case, values exactly. A manifest without the object
// never matches. A flat top-level key "connector.deployment" is read as well. Throws
// std::runtime_error when the object or one of its values has another form.
bool matchesDeployment(const ::cppmicroservices::AnyMap& headers,
                       const DeploymentSelection& selection);

// Installs, starts, loads and unloads the bundles that hold the connector's services. One
// container per start of the connector; all calls come from the connector's work-queue thread
// (a mutex makes the calls safe from other threads as well).
//
// The container keeps the bundles it was asked for, in the order it started them. Of these it
// stops, at unload, only the ones that it started itself and uninstalls only the ones that it
// installed itself; a bundle that was already active, or already installed, is left so.
class MicroServicesContainer {
  public:
    // Bound to `context` and to `pluginDirectory`, a path relative to the install root (see
    // setInstallRoot); a backslash separates components as a slash does. Nothing is installed
    // or started yet.
    MicroServicesContainer(::cppmicroservices::BundleContext context,
                           const std::u16string& pluginDirectory);
    // Releases the services held and makes a last attempt to unload, ignoring failures.
    virtual ~MicroServicesContainer();
    MicroServicesContainer(const MicroServicesContainer&) = delete;
    MicroServicesContainer& operator=(const MicroServicesContainer&) = delete;

    // Starts each named bundle, in order. An entry that is a path (absolute, or holding a slash or
    // backslash) is the bundle file itself, relative to the current directory unless absolute;
    // when that file is installed already, under any spelling of its path, its bundles are
    // started. A name that is the symbolic name of an installed bundle starts that bundle; any
    // other name is installed from bundleFilePath(pluginPath(), name). Every bundle of an installed
    // file is started. Empty names are skipped. Throws std::runtime_error naming the first entry
    // that is neither installed nor found as a file, before anything has changed; when installing
    // or starting fails part-way, the bundles that this call installed or started are stopped and
    // uninstalled again before the failure is passed on.
    virtual void startBundles(const std::vector<std::string>& bundleNames);
    // Starts the bundles that `selection` designates (see matchesDeployment). Candidates are the
    // bundles installed already and the files `lib*.so` of the plug-in directory, which are
    // installed to read their manifests; files that the framework refuses as bundles are
    // skipped (plug-in directories also hold the plain libraries that bundles link), and so is a
    // missing plug-in directory. Matching bundles are started in the order of their bundle ids;
    // candidates installed here that do not match are uninstalled again. No match is not an
    // error. Failures leave things as startBundles by name does.
    virtual void startBundles(const DeploymentSelection& selection);
    // Gets and holds, until unload, every service registered by the container's bundles, which
    // makes the framework create their delayed components now. Tries every service; then throws
    // std::runtime_error naming the services that could not be had, if any.
    virtual void loadAllServices();
    // The container's bundles and their services, one line each, every line indented by four
    // spaces and ended by a line feed:
    //
    //     Bundle <symbolic name> (id <bundle id>, <state>) from <location>
    //         Service <service.id>: <interface ids, joined by ", "> (<loaded or deferred>)
    //
    // Bundles in start order, services in service id order; <state> is one of INSTALLED,
    // RESOLVED, STARTING, STOPPING, ACTIVE, UNINSTALLED; a service is "loaded" while some bundle
    // holds it, "deferred" otherwise. A bundle without services gets the line
    // "        No services"; a container without bundles gives "    No bundles\n".
    virtual std::string getMicroServicesString();
    // Releases the services held, then stops (when this container started it) and uninstalls
    // (when this container installed it) each bundle, in reverse start order. Every bundle is
    // tried; then throws std::runtime_error naming the bundles that failed, which are kept so
    // that a later unload can try them again.
    virtual void unload();

    // The plug-in directory, absolute, as resolved at construction.
    const std::filesystem::path& pluginPath() const noexcept { return pluginPath_; }

  private:
    struct Entry {
        ::cppmicroservices::Bundle bundle;
        bool startedHere = false;
        bool installedHere = false;
    };

    // Starts `bundles` (the ones in `installed` were installed by the caller) and records them;
    // on failure undoes the starts and installs of this call and rethrows.
    void startAndRecord(const std::vector<::cppmicroservices::Bundle>& bundles,
                        const std::vector<::cppmicroservices::Bundle>& installed)
        FOUNDATION_REQUIRES(mutex_);
    bool isRecorded(const ::cppmicroservices::Bundle& bundle) const FOUNDATION_REQUIRES(mutex_);
    bool isLoaded(long id, const ::cppmicroservices::ServiceReferenceU& reference) const
        FOUNDATION_REQUIRES(mutex_);
    void releaseServices() noexcept FOUNDATION_REQUIRES(mutex_);
    std::string unloadEntries() FOUNDATION_REQUIRES(mutex_);

    ::cppmicroservices::BundleContext context_;
    std::filesystem::path pluginPath_;
    foundation::core::sync::Mutex mutex_;
    std::vector<Entry> entries_ FOUNDATION_GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<const void>> held_ FOUNDATION_GUARDED_BY(mutex_);
    std::vector<long> heldIds_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace connector::us_container
