#ifndef CPPMICROSERVICES_BUNDLE_H
#define CPPMICROSERVICES_BUNDLE_H

#include "cppmicroservices/AnyMap.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace cppmicroservices {

class BundleContext;
class BundlePrivate;
class BundleResource;
template <class S>
class ServiceReference;
using ServiceReferenceU = ServiceReference<void>;
namespace detail {
struct Access;
}

/**
 * A handle on a bundle installed in a framework. Handles are cheap to copy and compare equal
 * when they denote the same bundle; a default-constructed handle is invalid.
 */
class US_Framework_EXPORT Bundle {
  public:
    enum State : std::uint32_t {
        STATE_UNINSTALLED = 0x00000001,
        STATE_INSTALLED = 0x00000002,
        STATE_RESOLVED = 0x00000004,
        STATE_STARTING = 0x00000008,
        STATE_STOPPING = 0x00000010,
        STATE_ACTIVE = 0x00000020
    };

    enum StartOptions : std::uint32_t {
        START_TRANSIENT = 0x00000001,
        START_ACTIVATION_POLICY = 0x00000002
    };

    enum StopOptions : std::uint32_t { STOP_TRANSIENT = 0x00000001 };

    using TimeStamp = std::chrono::steady_clock::time_point;

    Bundle();
    Bundle(const Bundle&);
    Bundle(Bundle&&) noexcept;
    Bundle& operator=(const Bundle&);
    Bundle& operator=(Bundle&&) noexcept;
    virtual ~Bundle();

    bool operator==(const Bundle& rhs) const;
    bool operator!=(const Bundle& rhs) const;
    bool operator<(const Bundle& rhs) const;

    explicit operator bool() const;
    Bundle& operator=(std::nullptr_t);

    State GetState() const;

    /// The bundle's context; invalid unless the bundle is starting, active or stopping.
    BundleContext GetBundleContext() const;

    long GetBundleId() const;
    std::string GetLocation() const;
    std::string GetSymbolicName() const;

    /// The bundle's manifest.
    const AnyMap& GetHeaders() const;

    /// The manifest value under key, or an empty Any.
    Any GetProperty(const std::string& key) const;
    std::vector<std::string> GetPropertyKeys() const;

    std::vector<ServiceReferenceU> GetRegisteredServices() const;
    std::vector<ServiceReferenceU> GetServicesInUse() const;

    /// The resource at path, relative to the bundle's folder in its appended zip ("/" or "" is
    /// the folder itself, a folder's path ends with '/'); an invalid resource when there is
    /// none. Throws std::invalid_argument for an invalid handle, std::logic_error once the
    /// bundle is uninstalled.
    BundleResource GetResource(const std::string& path) const;

    /// The entries of the folder at path whose names match filePattern ('*' stands for any
    /// text; empty matches all), with recurse those of its subfolders too. Throws as
    /// GetResource does.
    std::vector<BundleResource> FindResources(const std::string& path,
                                              const std::string& filePattern, bool recurse) const;

    void Start(std::uint32_t options);
    void Start();
    void Stop(std::uint32_t options);
    void Stop();

    /// Stops the bundle if it is active and removes it from the framework; the state becomes
    /// STATE_UNINSTALLED and a later install of the same location creates a new bundle. Throws
    /// std::logic_error when already uninstalled and std::runtime_error for the system bundle.
    void Uninstall();

  protected:
    friend struct detail::Access;

    Bundle(std::shared_ptr<BundlePrivate> d, std::shared_ptr<void> keepAlive);

    std::shared_ptr<BundlePrivate> d;
    // Keeps the framework alive while any handle on one of its bundles exists.
    std::shared_ptr<void> keepAlive;
};

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, const Bundle& bundle);
US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, Bundle::State state);

}  // namespace cppmicroservices

namespace std {
template <>
struct hash<cppmicroservices::Bundle> {
    std::size_t operator()(const cppmicroservices::Bundle& b) const {
        return std::hash<long>()(b ? b.GetBundleId() : -1);
    }
};
}  // namespace std

#endif  // CPPMICROSERVICES_BUNDLE_H
