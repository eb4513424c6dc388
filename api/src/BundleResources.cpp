/*
 * Publishes a folder of a bundle's resources as an in-memory StaticFileSet service, whose
 * properties carry the URL path and the options. A call checks the context, the path and the
 * folder, then looks under one process-wide lock for a set the same bundle already published at
 * that path. An equal one ends the call and a different one is refused. Otherwise each file is
 * read into a new set, and the set is registered last, so a call that throws on the way publishes
 * nothing. The filled set is not changed after that.
 */
#include "connector/http/BundleResources.hpp"

#include "connector/http/StaticFileSet.hpp"
#include "connector/http/UrlPath.hpp"

#include "foundation/core/sync/mutex.hpp"

#include <cppmicroservices/Any.h>
#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/BundleResource.h>
#include <cppmicroservices/BundleResourceStream.h>
#include <cppmicroservices/ServiceProperties.h>
#include <cppmicroservices/ServiceReference.h>

#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace connector::http {

namespace {

// The set lives in this library, which stays loaded while bundles come and go, so the static
// content bundle may hold it past the unloading of the bundle that published it.
class MemoryFileSet final : public StaticFileSet {
  public:
    // `path` is relative to the served folder, without a leading '/'. Adding the same path again
    // replaces its bytes and its view together. Nothing here locks, so the set must be filled
    // before other threads can see it.
    void add(const std::string& path, std::string bytes, std::time_t lastModified,
             std::uint32_t crc32) {
        auto& stored = files_[path];
        stored.bytes = std::move(bytes);
        // The view is taken where the bytes stay: a map node never moves.
        stored.file = StaticFile{stored.bytes, lastModified, crc32};
        // Records each folder above the file: "css/img/a.png" adds "css/img", then "css". The test
        // for 0 keeps slash - 1 from wrapping round to npos, which would start the search at the
        // end again and never finish.
        for (auto slash = path.rfind('/'); slash != std::string::npos;
             slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
            folders_.insert(path.substr(0, slash));
        }
        folders_.insert("");
    }

    // The pointer and the view behind it point into this set, so a caller must hold the set for as
    // long as it uses them.
    const StaticFile* find(std::string_view path) const override {
        const auto it = files_.find(path);
        return it == files_.end() ? nullptr : &it->second.file;
    }

    // Folder names carry no trailing '/', and the served folder itself is "", known as soon as one
    // file was added.
    bool isFolder(std::string_view path) const override { return folders_.count(path) != 0; }

  private:
    struct Stored {
        std::string bytes;
        StaticFile file;
    };
    // The transparent comparator lets find() look up a string_view without building a string from
    // it.
    std::map<std::string, Stored, std::less<>> files_;
    std::set<std::string, std::less<>> folders_;
};

// Callers count on this not returning: folderOf, for one, calls back() on a string that would be
// empty if it did.
[[noreturn]] void refuse(const std::string& problem) {
    throw std::invalid_argument("serveBundleResources: " + problem);
}

void checkUrlPath(const std::string& urlPath) {
    const auto malformed = [&](const std::string& why) {
        refuse("the URL path '" + urlPath + "' " + why +
               "; write it as \"/todo/\": '/' at both ends, segments of the characters " +
               kUrlPathCharacters);
    };
    // The shortest path accepted is "/a/". The size is tested first because front() and back()
    // need a string that is not empty.
    if (urlPath.size() < 3 || urlPath.front() != '/' || urlPath.back() != '/') {
        malformed("does not start and end with '/' around a name");
    }
    if (findNonUrlPathCharacter(urlPath) != std::string::npos) {
        malformed("holds the character '" +
                  std::string(1, urlPath[findNonUrlPathCharacter(urlPath)]) + "'");
    }
    std::istringstream segments(urlPath.substr(1, urlPath.size() - 2));
    for (std::string segment; std::getline(segments, segment, '/');) {
        if (segment.empty() || segment == "." || segment == "..") {
            malformed(R"(has an empty, "." or ".." segment)");
        }
    }
}

// Gives one spelling to a folder: "web", "/web" and "web/" all become "web/". Later steps depend
// on that form, when they compare sources and when they cut the prefix off resource paths.
std::string folderOf(const std::string& folder) {
    std::string normal = folder;
    while (!normal.empty() && normal.front() == '/') {
        normal.erase(0, 1);
    }
    if (normal.empty()) {
        refuse("the folder '" + folder +
               "' is the root of the bundle's resources, which holds its manifest; name a "
               "folder below it, such as \"web/\"");
    }
    if (normal.back() != '/') {
        normal += '/';
    }
    return normal;
}

// A property that is missing or not a bool counts as false: any_cast on a pointer gives null where
// the form on a reference would throw.
bool boolProperty(const cppmicroservices::ServiceReferenceBase& reference, const char* key) {
    const auto value = reference.GetProperty(key);
    const auto* flag = cppmicroservices::any_cast<bool>(&value);
    return flag != nullptr && *flag;
}

// For a bundle named "demo" and the folder "web/" this is "bundle:demo/web/". It is stored with
// the service and compared by a later call to tell whether the same folder is asked for.
std::string source(const cppmicroservices::Bundle& bundle, const std::string& folder) {
    return "bundle:" + bundle.GetSymbolicName() + "/" + folder;
}

// Both frameworks serialise nothing here: two calls at once would both register.
foundation::core::sync::Mutex publishing;

}  // namespace

StaticFileSet::~StaticFileSet() = default;

std::string serveBundleResources(const cppmicroservices::BundleContext& context,
                                 const std::string& folder, const std::string& urlPath,
                                 const BundleResourceOptions& options) {
    if (!context) {
        refuse("the bundle context is not valid (is the bundle active?)");
    }
    checkUrlPath(urlPath);
    const auto normal = folderOf(folder);
    auto ctx = context;
    const auto bundle = ctx.GetBundle();
    const auto from = source(bundle, normal);

    // Held until the return, so that the search, the reading and the registration are one step for
    // other callers, who wait meanwhile.
    foundation::core::sync::LockGuard lock(publishing);
    // The references cover the sets of other bundles too. Those are passed over, so this function
    // does not refuse a path that another bundle serves.
    for (const auto& reference : ctx.GetServiceReferences<StaticFileSet>()) {
        if (reference.GetBundle() != bundle ||
            reference.GetProperty(kStaticFilesPathProperty).ToStringNoExcept() != urlPath) {
            continue;
        }
        // The same request again is no error: the first registration stays and its files are not
        // read a second time.
        if (reference.GetProperty(kStaticFilesSourceProperty).ToStringNoExcept() == from &&
            boolProperty(reference, kStaticFilesSpaFallbackProperty) == options.spaFallback &&
            boolProperty(reference, kStaticFilesAllowHttpProperty) == options.allowHttp &&
            boolProperty(reference, kStaticFilesIndexFilesProperty) == options.indexFiles) {
            return urlPath;
        }
        // Built once: the refusal throws and so ends the loop.
        // NOLINTBEGIN(performance-inefficient-string-concatenation)
        refuse("bundle " + bundle.GetSymbolicName() + " already serves " +
               reference.GetProperty(kStaticFilesSourceProperty).ToStringNoExcept() + " under '" +
               urlPath + "' with other options than asked for " + from +
               " now; it stays served until the bundle stops");
        // NOLINTEND(performance-inefficient-string-concatenation)
    }

    const auto root = bundle.GetResource(normal);
    if (!root.IsValid() || !root.IsDir()) {
        refuse("bundle " + bundle.GetSymbolicName() + " holds no resource folder '" + folder +
               "' (resources are the RESOURCES given to connector_add_bundle, at their paths "
               "below the manifest's folder)");
    }
    // Read when the set is made, so a later request never waits on the bundle's file. The build
    // stamps every resource with one fixed time, which tells no build from the next, so the
    // files are as new as this reading; their CRC tells their content apart.
    const auto readAt = std::time(nullptr);
    auto set = std::make_shared<MemoryFileSet>();
    std::size_t count = 0;
    for (const auto& resource : bundle.FindResources(normal, "", true)) {
        // Folder entries are skipped because add() derives folders from the file paths, so a
        // folder without files below it stays unknown to the set.
        if (resource.IsDir()) {
            continue;
        }
        cppmicroservices::BundleResourceStream in(resource, std::ios_base::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A failed read would otherwise be served as a shorter file. This is a runtime_error,
        // unlike refuse(), because the arguments are not at fault.
        if (bytes.size() != static_cast<std::size_t>(resource.GetSize())) {
            throw std::runtime_error("serveBundleResources: the resource " +
                                     resource.GetResourcePath() + " of bundle " +
                                     bundle.GetSymbolicName() + " reads short");
        }
        // Resource paths start with '/', which `normal` does not, hence the + 1: with "web/",
        // "/web/css/a.css" loses five characters and becomes "css/a.css".
        set->add(resource.GetResourcePath().substr(normal.size() + 1), std::move(bytes), readAt,
                 resource.GetCrc32());
        ++count;
    }
    if (count == 0) {
        refuse("the resource folder '" + folder + "' of bundle " + bundle.GetSymbolicName() +
               " holds no file");
    }
    // A later call compares these same properties, so their keys and types must match what it
    // reads: a flag stored as anything but bool would read as false there. The registration is not
    // kept, as the framework withdraws the service when the bundle stops.
    ctx.RegisterService<StaticFileSet>(set, {{kStaticFilesPathProperty, urlPath},
                                             {kStaticFilesSourceProperty, from},
                                             {kStaticFilesSpaFallbackProperty, options.spaFallback},
                                             {kStaticFilesAllowHttpProperty, options.allowHttp},
                                             {kStaticFilesIndexFilesProperty, options.indexFiles}});
    return urlPath;
}

}  // namespace connector::http
