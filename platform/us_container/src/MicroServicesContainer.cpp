/*
 * Turns bundle names, file paths or a deployment selection into running bundles and later takes
 * back what it did to them. Both startBundles overloads first gather bundles, installing files
 * where needed, then pass them to startAndRecord, which starts them and appends entries flagged
 * with what this container itself did. loadAllServices and getMicroServicesString walk those
 * entries, and unload drops the held services before it works through the entries backwards. The
 * entries and held services share one mutex, which the public calls take and the private helpers
 * expect held. The install root is process-wide and has its own.
 */
#include "connector/us_container/MicroServicesContainer.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/AnyMap.h>
#include <cppmicroservices/ServiceReference.h>

#include "fl/i18n/ustring.hpp"

namespace connector::us_container {

namespace cppms = ::cppmicroservices;

namespace {

struct InstallRoot {
    foundation::core::sync::Mutex mutex;
    std::filesystem::path path FOUNDATION_GUARDED_BY(mutex);
};

// Built on first use, which the language makes thread-safe, so a call during static initialisation
// elsewhere still finds a constructed mutex.
InstallRoot& installRoot() {
    static InstallRoot root;
    return root;
}

std::filesystem::path resolvePluginPath(const std::u16string& pluginDirectory) {
    std::u16string generic = pluginDirectory;
    // On POSIX a backslash is an ordinary file name character; unconverted, "bin\win64" would be
    // one component.
    std::replace(generic.begin(), generic.end(), u'\\', u'/');
    const std::filesystem::path relative(fl::i18n::ustring_to_utf8(generic));
    // An empty root adds nothing to the join, so absolute() falls back to the current directory;
    // an absolute plug-in directory replaces the root altogether.
    auto path = std::filesystem::absolute(getInstallRoot() / relative).lexically_normal();
    // One spelling per directory: the framework knows a bundle by the exact text of its location.
    if (path.filename().empty() && path.has_relative_path()) {
        // "/a/b/" has an empty file name and becomes "/a/b". "/" has one too, but no relative
        // part, and so stays whole.
        path = path.parent_path();
    }
    return path;
}

// A bundle list entry that is absolute or holds a separator names its file itself, relative to
// the current directory unless absolute; a backslash separates as a slash does.
std::optional<std::filesystem::path> entryAsPath(const std::string& entry) {
    std::string generic = entry;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    const std::filesystem::path path(generic);
    // Tested on the converted text: "sub\libx.so" is a path, while "libx.so" has no separator and
    // is treated as a bundle name.
    if (!path.is_absolute() && generic.find('/') == std::string::npos) {
        return std::nullopt;
    }
    // Normalising works on the text alone, so "." and ".." go without a look at the disk and links
    // are not followed.
    return std::filesystem::absolute(path).lexically_normal();
}

const char* stateName(cppms::Bundle::State state) {
    switch (state) {
        case cppms::Bundle::STATE_UNINSTALLED:
            return "UNINSTALLED";
        case cppms::Bundle::STATE_INSTALLED:
            return "INSTALLED";
        case cppms::Bundle::STATE_RESOLVED:
            return "RESOLVED";
        case cppms::Bundle::STATE_STARTING:
            return "STARTING";
        case cppms::Bundle::STATE_STOPPING:
            return "STOPPING";
        case cppms::Bundle::STATE_ACTIVE:
            return "ACTIVE";
    }
    return "UNKNOWN";
}

bool isActive(const cppms::Bundle& bundle) {
    return bundle.GetState() == cppms::Bundle::STATE_ACTIVE;
}

bool isUninstalled(const cppms::Bundle& bundle) {
    return bundle.GetState() == cppms::Bundle::STATE_UNINSTALLED;
}

std::set<long> bundleIds(const std::vector<cppms::Bundle>& bundles) {
    std::set<long> ids;
    for (const auto& bundle : bundles) {
        ids.insert(bundle.GetBundleId());
    }
    return ids;
}

// Installs `file`; the bundles that were not installed before go to `installed`.
std::vector<cppms::Bundle> install(cppms::BundleContext& context, const std::string& file,
                                   std::vector<cppms::Bundle>& installed) {
    // InstallBundles also returns bundles that a known location already holds, so the ids are
    // noted first: with {0, 1} before and {1, 5} returned, only 5 counts as new.
    const auto before = bundleIds(context.GetBundles());
    auto bundles = context.InstallBundles(file);
    for (const auto& bundle : bundles) {
        if (before.count(bundle.GetBundleId()) == 0) {
            // Goes to the caller's list at once, so bundles from earlier files are still known for
            // undoing when a later file throws.
            installed.push_back(bundle);
        }
    }
    return bundles;
}

// Best effort: a failure to undo must not hide the failure that caused it.
void undo(const std::vector<cppms::Bundle>& started,
          const std::vector<cppms::Bundle>& installed) noexcept {
    // Stops come before uninstalls, both in reverse order. Each bundle has its own try block, so
    // one that fails does not keep the rest from being undone.
    for (auto it = started.rbegin(); it != started.rend(); ++it) {
        try {
            auto bundle = *it;
            bundle.Stop();
        } catch (...) {
        }
    }
    for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
        try {
            auto bundle = *it;
            if (!isUninstalled(bundle)) {
                bundle.Uninstall();
            }
        } catch (...) {
        }
    }
}

bool contains(const std::vector<cppms::Bundle>& bundles, const cppms::Bundle& bundle) {
    return std::find(bundles.begin(), bundles.end(), bundle) != bundles.end();
}

// The interfaces a service offers, as a reader knows them: a framework lists its service factory
// marker among them, and an untyped reference names no interface of its own.
std::string interfaceNames(const cppms::ServiceReferenceU& reference) {
    std::string names;
    for (const auto& name :
         cppms::any_cast<std::vector<std::string>>(reference.GetProperty("objectclass"))) {
        if (name != "org.cppmicroservices.factory") {
            // The separator is added only after a kept name, so {"A",
            // "org.cppmicroservices.factory", "B"} gives "A, B".
            names += (names.empty() ? "" : ", ") + name;
        }
    }
    return names;
}

std::string describe(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the type behind an exception_ptr is recovered; the caller is inside a
        // catch (...) and has no what() to read.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void setInstallRoot(std::filesystem::path root) {
    auto& stored = installRoot();
    const foundation::core::sync::LockGuard lock(stored.mutex);
    stored.path = std::move(root);
}

std::filesystem::path getInstallRoot() {
    auto& stored = installRoot();
    const foundation::core::sync::LockGuard lock(stored.mutex);
    // The returned copy is made before the lock is released, so a concurrent setInstallRoot cannot
    // change it midway.
    return stored.path;
}

std::filesystem::path bundleFilePath(const std::filesystem::path& directory,
                                     const std::string& name) {
    return directory / ("lib" + name + ".so");
}

// Fixes the directory for the container's lifetime: a later change of install root or current
// directory does not move it. Whether it exists is not checked here.
MicroServicesContainer::MicroServicesContainer(cppms::BundleContext context,
                                               const std::u16string& pluginDirectory)
    : context_(std::move(context)), pluginPath_(resolvePluginPath(pluginDirectory)) {}

MicroServicesContainer::~MicroServicesContainer() {
    try {
        // unload throws when a bundle fails, and an exception leaving a destructor would end the
        // process. Called from here, the virtual call runs this class's version, not an override.
        unload();
    } catch (...) {
        // Nobody is left to hear of it; the bundles stay as they are.
    }
}

bool MicroServicesContainer::isRecorded(const cppms::Bundle& bundle) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.bundle == bundle; });
}

void MicroServicesContainer::startAndRecord(const std::vector<cppms::Bundle>& bundles,
                                            const std::vector<cppms::Bundle>& installed) {
    // Work is kept in local lists and entries_ is extended only after the loop has succeeded, so a
    // failed start leaves the record as it was.
    std::vector<cppms::Bundle> started;
    std::vector<Entry> added;
    try {
        for (auto bundle : bundles) {
            // Skips what an earlier call recorded and what this call has met already. A second
            // entry for a bundle would find it active and lose track of who started it.
            if (isRecorded(bundle) || std::any_of(added.begin(), added.end(), [&](const Entry& e) {
                    return e.bundle == bundle;
                })) {
                continue;
            }
            Entry entry{bundle, false, contains(installed, bundle)};
            if (!isActive(bundle)) {
                bundle.Start();
                // Noted only once Start has returned, so undo stops just the bundles whose start
                // succeeded.
                started.push_back(bundle);
                entry.startedHere = true;
            }
            added.push_back(std::move(entry));
        }
    } catch (...) {
        // `installed` may hold bundles the loop has not reached yet; they are uninstalled too.
        undo(started, installed);
        throw;
    }
    // Appending keeps start order, which unloadEntries relies on when it walks backwards.
    entries_.insert(entries_.end(), added.begin(), added.end());
}

void MicroServicesContainer::startBundles(const std::vector<std::string>& bundleNames) {
    const foundation::core::sync::LockGuard lock(mutex_);

    // Resolve every name before anything changes, so that an unknown name changes nothing.
    struct Target {
        cppms::Bundle bundle;  // installed already, else invalid
        std::string file;
    };
    std::vector<Target> targets;
    // One snapshot serves all names. If the same uninstalled file is named twice, it gives two
    // targets; the second install adds nothing to `installed`, and startAndRecord drops the
    // repeated bundle.
    const auto present = context_.GetBundles();
    for (const auto& name : bundleNames) {
        if (name.empty()) {
            continue;
        }
        if (const auto path = entryAsPath(name)) {
            std::error_code error;
            // The error_code form returns false for a missing or unreadable path instead of
            // throwing a filesystem_error, so the message below is the one callers see.
            if (!std::filesystem::is_regular_file(*path, error)) {
                throw std::runtime_error("Unknown bundle \"" + name + "\": there is no file " +
                                         path->string());
            }
            // A framework knows a location by its exact text and refuses to install a file
            // again under another spelling: what is installed from this file is started.
            bool installed = false;
            for (const auto& bundle : present) {
                std::error_code ignored;
                if (!isUninstalled(bundle) &&
                    std::filesystem::equivalent(bundle.GetLocation(), *path, ignored)) {
                    // The loop goes on after a match because one file can hold several bundles,
                    // each of which becomes a target.
                    targets.push_back({bundle, {}});
                    installed = true;
                }
            }
            if (!installed) {
                targets.push_back({cppms::Bundle(), path->string()});
            }
            continue;
        }
        const auto found = std::find_if(present.begin(), present.end(), [&](const auto& b) {
            return !isUninstalled(b) && b.GetSymbolicName() == name;
        });
        if (found != present.end()) {
            targets.push_back({*found, {}});
            continue;
        }
        const auto file = bundleFilePath(pluginPath_, name);
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) {
            throw std::runtime_error("Unknown bundle \"" + name +
                                     "\": it is not installed and there is no file " +
                                     file.string());
        }
        targets.push_back({cppms::Bundle(), file.string()});
    }

    std::vector<cppms::Bundle> toStart;
    std::vector<cppms::Bundle> installed;
    try {
        for (const auto& target : targets) {
            // A default-constructed Bundle converts to false and marks a target whose file still
            // has to be installed.
            if (target.bundle) {
                toStart.push_back(target.bundle);
                continue;
            }
            for (const auto& bundle : install(context_, target.file, installed)) {
                toStart.push_back(bundle);
            }
        }
    } catch (...) {
        // Nothing has been started at this point, hence the empty first list.
        undo({}, installed);
        throw;
    }
    // Outside the try block because startAndRecord undoes its own failures, including the
    // installs; undoing here as well would do it twice.
    startAndRecord(toStart, installed);
}

void MicroServicesContainer::startBundles(const DeploymentSelection& selection) {
    const foundation::core::sync::LockGuard lock(mutex_);

    std::vector<std::filesystem::path> files;
    std::error_code error;
    // A missing directory sets `error`, so the loop body does not run and `files` stays empty. A
    // read error midway ends the loop with the files found so far.
    for (std::filesystem::directory_iterator it(pluginPath_, error), end; !error && it != end;
         it.increment(error)) {
        const auto name = it->path().filename().string();
        std::error_code typeError;
        // The length test needs at least one character between prefix and suffix: "lib.so" has 6
        // and is refused, "liba.so" has 7 and passes. It also comes first so that size() - 3
        // cannot wrap around.
        if (name.size() > 6 && name.compare(0, 3, "lib") == 0 &&
            name.compare(name.size() - 3, 3, ".so") == 0 && it->is_regular_file(typeError)) {
            files.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting makes the install order, and with it the ids new
    // bundles get, repeatable.
    std::sort(files.begin(), files.end());

    std::vector<cppms::Bundle> candidates;
    std::vector<cppms::Bundle> installed;
    std::vector<cppms::Bundle> toStart;
    try {
        for (const auto& bundle : context_.GetBundles()) {
            if (!isUninstalled(bundle)) {
                candidates.push_back(bundle);
            }
        }
        for (const auto& file : files) {
            std::vector<cppms::Bundle> bundles;
            try {
                bundles = install(context_, file.string(), installed);
            } catch (const std::exception&) {
                continue;  // not a bundle (frameworks differ in the exception they throw)
            }
            for (const auto& bundle : bundles) {
                // A file whose bundles were installed before this call returns bundles that are
                // candidates already.
                if (!contains(candidates, bundle)) {
                    candidates.push_back(bundle);
                }
            }
        }
        std::vector<cppms::Bundle> unmatched;
        // A malformed manifest makes matchesDeployment throw, which ends the whole call and undoes
        // its installs.
        for (const auto& bundle : candidates) {
            (matchesDeployment(bundle.GetHeaders(), selection) ? toStart : unmatched)
                .push_back(bundle);
        }
        for (const auto& bundle : unmatched) {
            if (contains(installed, bundle)) {
                auto b = bundle;
                b.Uninstall();
                // Removed only after Uninstall has returned: if it throws, the bundle is still
                // listed and undo tries it once more.
                installed.erase(std::find(installed.begin(), installed.end(), bundle));
            }
        }
    } catch (...) {
        undo({}, installed);
        throw;
    }
    std::sort(toStart.begin(), toStart.end(),
              [](const auto& a, const auto& b) { return a.GetBundleId() < b.GetBundleId(); });
    startAndRecord(toStart, installed);
}

void MicroServicesContainer::loadAllServices() {
    const foundation::core::sync::LockGuard lock(mutex_);
    std::vector<std::string> failures;
    for (const auto& entry : entries_) {
        // An entry can outlast its bundle when someone else uninstalls it; asking such a bundle
        // for its services would throw.
        if (isUninstalled(entry.bundle)) {
            continue;
        }
        for (const auto& reference : entry.bundle.GetRegisteredServices()) {
            if (!reference) {
                continue;  // unregistered meanwhile
            }
            const long id = cppms::any_cast<long>(reference.GetProperty("service.id"));
            // Makes repeated calls harmless: a service already held is not fetched a second time.
            if (std::find(heldIds_.begin(), heldIds_.end(), id) != heldIds_.end()) {
                continue;
            }
            std::string failure;
            try {
                auto service = context_.GetService(reference);
                if (service) {
                    // held_ and heldIds_ grow together here and are cleared together, so the ids
                    // match the services held.
                    held_.push_back(std::move(service));
                    heldIds_.push_back(id);
                    continue;
                }
                failure = "no service object";
            } catch (...) {
                failure = describe(std::current_exception());
            }
            failures.push_back(entry.bundle.GetSymbolicName() + " service " + std::to_string(id) +
                               " (" + interfaceNames(reference) + "): " + failure);
        }
    }
    // Reported after the loop, so one bad service does not hide the others. The services obtained
    // before the throw stay held.
    if (!failures.empty()) {
        std::string text = "Failed to load services:";
        for (const auto& failure : failures) {
            text += "\n    " + failure;
        }
        throw std::runtime_error(text);
    }
}

std::string MicroServicesContainer::getMicroServicesString() {
    const foundation::core::sync::LockGuard lock(mutex_);
    if (entries_.empty()) {
        return "    No bundles\n";
    }
    std::ostringstream out;
    for (const auto& entry : entries_) {
        const auto& bundle = entry.bundle;
        out << "    Bundle " << bundle.GetSymbolicName() << " (id " << bundle.GetBundleId() << ", "
            << stateName(bundle.GetState()) << ") from " << bundle.GetLocation() << '\n';
        std::vector<cppms::ServiceReferenceU> services;
        if (!isUninstalled(bundle)) {
            services = bundle.GetRegisteredServices();
        }
        // Pairs each reference with its numeric id so that sorting puts 9 before 10, as text would
        // not.
        std::vector<std::pair<long, cppms::ServiceReferenceU>> byId;
        for (const auto& reference : services) {
            if (reference) {
                byId.emplace_back(cppms::any_cast<long>(reference.GetProperty("service.id")),
                                  reference);
            }
        }
        std::sort(byId.begin(), byId.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        if (byId.empty()) {
            out << "        No services\n";
        }
        for (const auto& [id, reference] : byId) {
            out << "        Service " << id << ": " << interfaceNames(reference) << " ("
                << (isLoaded(id, reference) ? "loaded" : "deferred") << ")\n";
        }
    }
    return out.str();
}

bool MicroServicesContainer::isLoaded(long id, const cppms::ServiceReferenceU& reference) const {
    if (std::find(heldIds_.begin(), heldIds_.end(), id) != heldIds_.end()) {
        return true;
    }
    // A framework may count our own failed attempt to get the service as a use.
    const auto own = context_.GetBundle();
    const auto users = reference.GetUsingBundles();
    // Our own bundle is left out of the count: users {own} gives deferred, users {own, other}
    // gives loaded.
    return std::any_of(users.begin(), users.end(), [&](const auto& user) { return user != own; });
}

void MicroServicesContainer::releaseServices() noexcept {
    held_.clear();
    heldIds_.clear();
}

std::string MicroServicesContainer::unloadEntries() {
    std::vector<Entry> failed;
    std::string failures;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        auto bundle = it->bundle;
        try {
            if (it->startedHere && !isUninstalled(bundle)) {
                bundle.Stop();
                // Cleared at once, so that if Uninstall then throws, the entry kept for a retry no
                // longer asks for a stop.
                it->startedHere = false;
            }
            if (it->installedHere && !isUninstalled(bundle)) {
                bundle.Uninstall();
            }
        } catch (...) {
            // The walk is backwards, so inserting at the front restores start order: of a, b, c
            // with a and c failing, {a, c} remains.
            failed.insert(failed.begin(), *it);
            failures +=
                "\n    " + bundle.GetSymbolicName() + ": " + describe(std::current_exception());
        }
    }
    // Entries with neither flag set are dropped here without their bundle being touched.
    entries_ = std::move(failed);
    return failures;
}

void MicroServicesContainer::unload() {
    const foundation::core::sync::LockGuard lock(mutex_);
    // Service objects run code from the bundles, so they are let go while those bundles are still
    // started.
    releaseServices();
    const auto failures = unloadEntries();
    if (!failures.empty()) {
        throw std::runtime_error("Failed to unload bundles:" + failures);
    }
}

}  // namespace connector::us_container
