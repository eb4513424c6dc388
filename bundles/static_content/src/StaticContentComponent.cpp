/*
 * Turns directories published under a keyword, and StaticFileSet services, into registered
 * RequestHandler services, and withdraws them again. addStaticContent checks its input, builds a
 * handler and registers it; service events pass through addFileSet and removeFileSet to
 * settleFileSets, which decides what one path serves. A path is served by a keyword or by a file
 * set, not by both. Activate has to run first, since registering needs its bundle context;
 * Deactivate clears that context, and publishing is refused from then on. Where both locks are
 * needed, the listener's is taken before mutex_.
 */
#include "StaticContentComponent.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ServiceProperties.h>
#include <cppmicroservices/servicecomponent/ComponentContext.hpp>

#include "Answers.hpp"
#include "FileSetHandler.hpp"
#include "StaticContentHandler.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/http/UrlPath.hpp"
#include "fl/i18n/ustring.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace connector::static_content {

namespace fs = std::filesystem;
namespace severity = foundation::log::severity;

namespace {

// Never destroyed: a listener may still log while the process exits.
foundation::log::basic_diagnostic_logger& staticLog() {
    static auto* logger = new foundation::log::basic_diagnostic_logger("connector::static");
    return *logger;
}

long serviceId(const cppmicroservices::ServiceReferenceBase& reference) {
    const auto id = reference.GetProperty(cppmicroservices::Constants::SERVICE_ID);
    // The typed cast throws on another type, so the type is checked first; any other value is read
    // from its text, where std::stol throws if there is no number.
    if (id.Type() == typeid(long)) {
        return cppmicroservices::any_cast<long>(id);
    }
    return std::stol(id.ToString());
}

bool boolProperty(const cppmicroservices::ServiceReferenceBase& reference, const char* key,
                  bool fallback) {
    const auto value = reference.GetProperty(key);
    // The pointer form of any_cast gives nullptr rather than throwing, so an absent property and
    // one of another type, such as the text "true", both yield the fallback.
    const auto* flag = cppmicroservices::any_cast<bool>(&value);
    return flag != nullptr ? *flag : fallback;
}

// "/todo/": '/' at both ends around plain segments of URL path characters.
bool isFileSetPath(const std::string& path) {
    return path.size() >= 3 && path.front() == '/' && path.back() == '/' &&
           http::findNonUrlPathCharacter(path) == std::string::npos &&
           detail::isPlainRelative(std::string_view(path).substr(1, path.size() - 2));
}

bool isKeywordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '~' || c == '-';
}

// Used in loops and in the destructor, so one registration that fails must neither stop the others
// from being withdrawn nor let an exception out.
void unregister(cppmicroservices::ServiceRegistrationU& registration) noexcept {
    try {
        registration.Unregister();
    } catch (...) {
        // Already gone with its bundle.
    }
}

// Reads decimal digits only: a sign, a space or a unit such as "64K" is refused. Unset and empty
// both mean the fallback, while "0" is a value of its own.
std::size_t bytesFromEnvironment(const char* variable, std::size_t fallback) {
    constexpr std::size_t limit = std::size_t{1} << 30;
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    std::size_t bytes = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // The size test comes before the multiplication, so bytes is at most 2^30 there and the
        // next value at most 10737418249, which a 64-bit size_t holds however long the text is.
        // Bad characters are turned into limit + 1, so that one check after the loop reports both
        // kinds of error.
        if (*c < '0' || *c > '9' || bytes > limit) {
            bytes = limit + 1;
            break;
        }
        bytes = bytes * 10 + static_cast<std::size_t>(*c - '0');
    }
    // Catches a value that passes the limit with its last digit: "1073741825" leaves the loop
    // normally, one above the limit.
    if (bytes > limit) {
        throw std::invalid_argument(std::string(variable) + " must be a whole number of bytes " +
                                    "from 0 to 1073741824, not '" + text + "'");
    }
    return bytes;
}

}  // namespace

bool dotFilesFromEnvironment() {
    const char* text = std::getenv(kDotFilesVariable);
    // The comparison is exact: "TRUE" or "1" is neither value and throws below.
    if (text == nullptr || *text == '\0' || std::string_view(text) == "false") {
        return false;
    }
    if (std::string_view(text) == "true") {
        return true;
    }
    throw std::invalid_argument(std::string(kDotFilesVariable) + " must be true or false, not '" +
                                text + "'");
}

CacheSettings cacheSettingsFromEnvironment() {
    CacheSettings settings;
    // The defaults of CacheSettings are passed as fallbacks, so a variable that is not set leaves
    // its bound as it was.
    settings.maxTotalBytes = bytesFromEnvironment(kCacheBytesVariable, settings.maxTotalBytes);
    settings.maxFileBytes = bytesFromEnvironment(kCacheFileBytesVariable, settings.maxFileBytes);
    settings.maxCompressedBytes =
        bytesFromEnvironment(kCompressedBytesVariable, settings.maxCompressedBytes);
    // Held files are served without a look at the disk, the watch telling of changes.
    settings.watchChanges = true;
    return settings;
}

// Slashes around the keyword are dropped and those within it kept: "//docs/guide/" becomes
// "/docs/guide/", and "docs//guide" is refused for its empty segment.
std::string keywordPath(const std::string& keyword) {
    std::string_view trimmed = keyword;
    while (!trimmed.empty() && trimmed.front() == '/') {
        trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && trimmed.back() == '/') {
        trimmed.remove_suffix(1);
    }
    // Returns the exception instead of throwing it, so that each throw stands at the check that
    // failed.
    const auto refuse = [&](const char* why) {
        return std::invalid_argument("Static content keyword '" + keyword + "' " + why);
    };
    if (trimmed.empty()) {
        throw refuse("is empty: a keyword names the path the content is served under");
    }
    std::size_t start = 0;
    // For "a/b" the segments are [0, 1) and [2, 3). The last one sets end to the size, 3, so start
    // becomes 4 and the loop ends.
    while (start <= trimmed.size()) {
        auto end = trimmed.find('/', start);
        if (end == std::string_view::npos) {
            end = trimmed.size();
        }
        const auto segment = trimmed.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            throw refuse(R"(has an empty, "." or ".." segment)");
        }
        for (const char c : segment) {
            if (!isKeywordCharacter(c)) {
                throw refuse("may hold only letters, digits, '/', '.', '_', '~' and '-'");
            }
        }
        start = end + 1;
    }
    return "/" + std::string(trimmed) + "/";
}

StaticContentComponent::StaticContentComponent()
    : StaticContentComponent(cacheSettingsFromEnvironment()) {}

// With either bound at 0 there is no cache at all, and the handlers are given nullptr. The bounds
// are read before the settings are moved from, as the condition is evaluated first.
StaticContentComponent::StaticContentComponent(CacheSettings cache, CompressorSettings compressor)
    : cache_(cache.maxTotalBytes > 0 && cache.maxFileBytes > 0
                 ? std::make_shared<FileCache>(std::move(cache))
                 : nullptr),
      compressor_(std::make_shared<Compressor>(std::move(compressor))) {}

StaticContentComponent::~StaticContentComponent() {
    // The owner is cleared first: this waits for an event in progress and keeps later ones from
    // changing the maps walked below. listening_ is empty if Activate never ran. After Deactivate
    // the maps are empty and the loops do nothing.
    if (listening_) {
        const foundation::core::sync::LockGuard lock(listening_->mutex);
        listening_->owner = nullptr;
    }
    for (auto& entry : published_) {
        unregister(entry.second.registration);
    }
    for (auto& entry : servedSets_) {
        unregister(entry.second.registration);
    }
}

void StaticContentComponent::Activate(
    const std::shared_ptr<cppmicroservices::service::component::ComponentContext>& context) {
    // Without a component context the bundle context stays empty: no file sets are listened to,
    // and addStaticContent throws.
    auto bundleContext = context ? context->GetBundleContext() : cppmicroservices::BundleContext();
    auto listening = std::make_shared<Listening>();
    listening->owner = this;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        context_ = bundleContext;
        listening_ = listening;
    }
    if (!bundleContext) {
        return;
    }
    try {
        // The callback holds the shared Listening rather than the component, so a late call finds
        // valid memory and a null owner. The filter lets through only events of StaticFileSet
        // services.
        auto token = bundleContext.AddServiceListener(
            [listening](const cppmicroservices::ServiceEvent& event) {
                const foundation::core::sync::LockGuard lock(listening->mutex);
                if (listening->owner != nullptr) {
                    listening->owner->onFileSetEvent(event);
                }
            },
            "(" + cppmicroservices::Constants::OBJECTCLASS + "=" +
                std::string(us_service_interface_iid<http::StaticFileSet>()) + ")");
        {
            // Released before the listener's lock is taken below. An event takes that lock first
            // and then mutex_, so holding mutex_ while waiting for it could deadlock.
            const foundation::core::sync::LockGuard lock(mutex_);
            listener_ = std::move(token);
        }
        // Listened to before listing: a set registered in between is heard of, or listed, or
        // both (added once). The listener's lock keeps the listing and the events in order, so
        // a set unregistered meanwhile is not brought back.
        const foundation::core::sync::LockGuard lock(listening->mutex);
        for (const auto& reference : bundleContext.GetServiceReferences<http::StaticFileSet>()) {
            addFileSet(reference);
        }
    } catch (const std::exception& e) {
        // Keywords can still be published after this failure, since context_ is already set.
        FOUNDATION_LOG(staticLog(), severity::error)
            << "Listening to static file sets failed: " << e.what();
    }
}

void StaticContentComponent::Deactivate(
    const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&) {
    std::shared_ptr<Listening> listening;
    cppmicroservices::ListenerToken token;
    cppmicroservices::BundleContext context;
    {
        // Only copies and moves happen here. mutex_ must be free before listening->mutex is
        // requested, because an event being handled holds that one and may be waiting for mutex_.
        const foundation::core::sync::LockGuard lock(mutex_);
        listening = listening_;
        token = std::move(listener_);
        context = context_;
    }
    if (listening) {
        // Waits for an event being handled; none reaches the component after this.
        const foundation::core::sync::LockGuard lock(listening->mutex);
        listening->owner = nullptr;
    }
    if (context && token) {
        try {
            context.RemoveListener(std::move(token));
        } catch (...) {
            // A stopping bundle's context has dropped its listeners itself.
        }
    }
    std::map<std::string, Published> published;
    std::map<std::string, ServedSet> served;
    {
        // The maps are emptied under the lock, but unregistering waits until it is released, so
        // that calls into the framework do not run under mutex_. The empty context makes a later
        // addStaticContent throw and a later addFileSet return.
        const foundation::core::sync::LockGuard lock(mutex_);
        published.swap(published_);
        served.swap(servedSets_);
        fileSets_.clear();
        context_ = cppmicroservices::BundleContext();
    }
    for (auto& entry : published) {
        unregister(entry.second.registration);
    }
    for (auto& entry : served) {
        unregister(entry.second.registration);
    }
}

// Runs with the listener's lock held, so events are handled one at a time.
void StaticContentComponent::onFileSetEvent(const cppmicroservices::ServiceEvent& event) {
    const auto reference = event.GetServiceReference<http::StaticFileSet>();
    switch (event.GetType()) {
        case cppmicroservices::ServiceEvent::SERVICE_REGISTERED:
            addFileSet(reference);
            break;
        case cppmicroservices::ServiceEvent::SERVICE_MODIFIED:
            // Its path or options may have changed: served anew as it is now.
            removeFileSet(serviceId(reference));
            addFileSet(reference);
            break;
        case cppmicroservices::ServiceEvent::SERVICE_UNREGISTERING:
        case cppmicroservices::ServiceEvent::SERVICE_MODIFIED_ENDMATCH:
            removeFileSet(serviceId(reference));
            break;
    }
}

std::string StaticContentComponent::describe(long id, const FileSet& set) {
    return "the static file set " + (set.source.empty() ? std::string("(no source)") : set.source) +
           " (service.id " + std::to_string(id) + ")";
}

void StaticContentComponent::addFileSet(
    const cppmicroservices::ServiceReference<http::StaticFileSet>& reference) {
    if (!reference) {
        return;
    }
    // The properties are read and checked before mutex_ is taken; only the maps and the context
    // need it.
    const long id = serviceId(reference);
    FileSet entry;
    entry.path = reference.GetProperty(http::kStaticFilesPathProperty).ToStringNoExcept();
    entry.source = reference.GetProperty(http::kStaticFilesSourceProperty).ToStringNoExcept();
    entry.spaFallback = boolProperty(reference, http::kStaticFilesSpaFallbackProperty, false);
    entry.allowHttp = boolProperty(reference, http::kStaticFilesAllowHttpProperty, false);
    entry.indexFiles = boolProperty(reference, http::kStaticFilesIndexFilesProperty, true);
    if (!isFileSetPath(entry.path)) {
        FOUNDATION_LOG(staticLog(), severity::error)
            << "Not serving " << describe(id, entry) << ": its path '" << entry.path
            << "' is not '/' at both ends around segments of URL path characters "
            << http::kUrlPathCharacters << R"(, none empty, "." or "..")";
        return;
    }
    const foundation::core::sync::LockGuard lock(mutex_);
    // A set that was both listed and reported by an event arrives twice, and the second arrival
    // ends here.
    if (!context_ || fileSets_.count(id) != 0) {
        return;
    }
    try {
        entry.set = context_.GetService(reference);
    } catch (const std::exception&) {
        return;  // unregistered meanwhile
    }
    if (!entry.set) {
        FOUNDATION_LOG(staticLog(), severity::error)
            << "Not serving " << describe(id, entry) << ": its service object is empty";
        return;
    }
    const auto keyword = published_.find(entry.path);
    // Only logged: the set is still recorded below, and settleFileSets serves none while a keyword
    // holds the path.
    if (keyword != published_.end()) {
        FOUNDATION_LOG(staticLog(), severity::error)
            << "Not serving " << describe(id, entry) << " at " << entry.path
            << ": the static content keyword path " << entry.path << " serves "
            << keyword->second.handler->root().string() << " there";
    }
    // Copied because the entry, path included, is moved into the map before the path is used
    // again.
    const std::string path = entry.path;
    fileSets_.emplace(id, std::move(entry));
    settleFileSets(path);
}

void StaticContentComponent::removeFileSet(long id) {
    const foundation::core::sync::LockGuard lock(mutex_);
    const auto found = fileSets_.find(id);
    // Sets that were refused were never recorded, so their removal ends here.
    if (found == fileSets_.end()) {
        return;
    }
    const std::string path = found->second.path;
    fileSets_.erase(found);
    settleFileSets(path);
}

// Compares the set that should be served with the one that is, and registers only on a difference.
// With 12 served, adding 15 changes nothing, adding 9 replaces 12, and removing 12 brings in 15.
void StaticContentComponent::settleFileSets(const std::string& path) {
    // The map is ordered by service.id: the first on the path is the one to serve.
    auto lowest = std::find_if(fileSets_.begin(), fileSets_.end(),
                               [&](const auto& entry) { return entry.second.path == path; });
    if (published_.count(path) != 0) {
        // The end iterator stands for "no set to serve" in the checks that follow.
        lowest = fileSets_.end();
    }
    const auto served = servedSets_.find(path);
    if (served != servedSets_.end()) {
        if (lowest != fileSets_.end() && served->second.id == lowest->first) {
            return;
        }
        // Withdrawn before its successor is registered, so two sets are not registered on one path
        // at once. If the successor then fails, the path stays unserved until it is settled again.
        unregister(served->second.registration);
        servedSets_.erase(served);
    }
    if (lowest == fileSets_.end() || !context_) {
        return;
    }
    const FileSet& set = lowest->second;
    try {
        // Built inside the try because a bad dot-file variable throws here too; the set is then
        // logged and not served. File sets have validators on, the first of the options.
        auto handler = std::make_shared<FileSetHandler>(
            path, set.set,
            ServeOptions{true, set.spaFallback, set.indexFiles, dotFilesFromEnvironment()}, cache_,
            compressor_);
        cppmicroservices::ServiceProperties properties{
            // Without the trailing slash, so that "/todo" reaches the handler's redirect.
            {http::kHandlerPathProperty, cppmicroservices::Any(path.substr(0, path.size() - 1))},
            {http::kHandlerAllowHttpProperty, cppmicroservices::Any(set.allowHttp)},
            // Bounded work: a look-up and a copy, compression handed to the compressor.
            {http::kNonBlockingProperty, cppmicroservices::Any(true)}};
        auto registration = context_.RegisterService<http::RequestHandler>(
            std::static_pointer_cast<http::RequestHandler>(handler), properties);
        // Recorded only once registration has succeeded, so each entry here stands for a
        // registered handler.
        servedSets_[path] = ServedSet{lowest->first, std::move(handler), registration};
    } catch (const std::exception& e) {
        FOUNDATION_LOG(staticLog(), severity::error)
            << "Not serving " << describe(lowest->first, set) << " at " << path << ": " << e.what();
    }
}

std::string StaticContentComponent::addStaticContent(const std::string& keyword,
                                                     const std::u16string& path, bool validators,
                                                     bool spaFallback, bool allowHttp,
                                                     bool indexFiles, bool replace) {
    std::string prefix = keywordPath(keyword);
    const std::string directory = fl::i18n::ustring_to_utf8(path);
    // A relative path would depend on the working directory of the process.
    if (directory.empty() || !fs::path(directory).is_absolute()) {
        throw std::invalid_argument("Static content directory '" + directory +
                                    "' must be an absolute path");
    }
    // Reading and searching the directory both need permission. A path that is missing or not a
    // directory passes this check and is refused by the handler's constructor, with its own
    // reason.
    if (::access(directory.c_str(), R_OK | X_OK) != 0 && fs::is_directory(directory)) {
        throw std::invalid_argument("Static content directory '" + directory + "' is not readable");
    }
    // Built before the lock is taken, as the constructor resolves and opens the directory and may
    // set watches. If it throws, nothing has been registered.
    auto handler = std::make_shared<StaticContentHandler>(
        prefix, fs::path(directory),
        ServeOptions{validators, spaFallback, indexFiles, dotFilesFromEnvironment()}, cache_,
        http::HeaderList{}, compressor_);

    cppmicroservices::ServiceRegistrationU previous;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        if (!context_) {
            throw std::runtime_error("The static content service is not active");
        }
        // A set being served blocks the keyword even when replace is true. Its id is in fileSets_
        // as well, since both maps change under one hold of mutex_, so at() finds it.
        if (const auto set = servedSets_.find(prefix); set != servedSets_.end()) {
            const auto& served = fileSets_.at(set->second.id);
            const std::string problem = "Static content keyword '" + keyword + "' cannot serve " +
                                        directory + " at " + prefix + ": " +
                                        describe(set->second.id, served) + " is served there";
            FOUNDATION_LOG(staticLog(), severity::error) << problem;
            throw std::invalid_argument(problem);
        }
        const auto found = published_.find(prefix);
        if (found != published_.end() && !replace) {
            // The handler resolves its directory when built, so two spellings of one directory,
            // such as through a link, compare equal. The new handler is dropped and the earlier
            // flags stay in force; only replace applies new ones.
            if (found->second.handler->root() == handler->root()) {
                return prefix;
            }
            throw std::invalid_argument("Static content keyword '" + keyword + "' already serves " +
                                        found->second.handler->root().string());
        }
        cppmicroservices::ServiceProperties properties{
            // Without the trailing slash, so that "/<keyword>" reaches the handler's redirect.
            {http::kHandlerPathProperty,
             cppmicroservices::Any(prefix.substr(0, prefix.size() - 1))},
            {http::kHandlerAllowHttpProperty, cppmicroservices::Any(allowHttp)},
            // Bounded work: a look-up, small files from memory or one read, large ones left to
            // the server to send, compression handed to the compressor's threads.
            {http::kNonBlockingProperty, cppmicroservices::Any(true)}};
        // If this throws, published_ is unchanged and a keyword being replaced keeps its old
        // handler.
        auto registration = context_.RegisterService<http::RequestHandler>(
            std::static_pointer_cast<http::RequestHandler>(handler), properties);
        if (found != published_.end()) {
            // Saved before the assignment below overwrites the entry that found points to.
            previous = found->second.registration;
        }
        published_[prefix] = Published{handler, registration};
    }
    // The old handler goes only after the new one is registered, so a replaced keyword is not left
    // without a handler in between. It is withdrawn outside mutex_, as in Deactivate.
    if (previous) {
        unregister(previous);
    }
    return prefix;
}

}  // namespace connector::static_content
