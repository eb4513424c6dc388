#include "StaticContentComponent.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <cppmicroservices/ServiceProperties.h>
#include <cppmicroservices/servicecomponent/ComponentContext.hpp>

#include "StaticContentHandler.hpp"
#include "connector/http/RequestHandler.hpp"
#include "fl/i18n/ustring.hpp"

namespace connector::static_content {

namespace fs = std::filesystem;

namespace {

bool isKeywordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '~' || c == '-';
}

void unregister(cppmicroservices::ServiceRegistrationU& registration) noexcept {
    try {
        registration.Unregister();
    } catch (...) {
        // Already gone with its bundle.
    }
}

std::size_t bytesFromEnvironment(const char* variable, std::size_t fallback) {
    constexpr std::size_t limit = std::size_t{1} << 30;
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    std::size_t bytes = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || bytes > limit) {
            bytes = limit + 1;
            break;
        }
        bytes = bytes * 10 + static_cast<std::size_t>(*c - '0');
    }
    if (bytes > limit) {
        throw std::invalid_argument(std::string(variable) + " must be a whole number of bytes " +
                                    "from 0 to 1073741824, not '" + text + "'");
    }
    return bytes;
}

}  // namespace

bool dotFilesFromEnvironment() {
    const char* text = std::getenv(kDotFilesVariable);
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
    settings.maxTotalBytes = bytesFromEnvironment(kCacheBytesVariable, settings.maxTotalBytes);
    settings.maxFileBytes = bytesFromEnvironment(kCacheFileBytesVariable, settings.maxFileBytes);
    settings.maxCompressedBytes =
        bytesFromEnvironment(kCompressedBytesVariable, settings.maxCompressedBytes);
    // Held files are served without a look at the disk, the watch telling of changes.
    settings.watchChanges = true;
    return settings;
}

std::string keywordPath(const std::string& keyword) {
    std::string_view trimmed = keyword;
    while (!trimmed.empty() && trimmed.front() == '/') {
        trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && trimmed.back() == '/') {
        trimmed.remove_suffix(1);
    }
    const auto refuse = [&](const char* why) {
        return std::invalid_argument("Static content keyword '" + keyword + "' " + why);
    };
    if (trimmed.empty()) {
        throw refuse("is empty: a keyword names the path the content is served under");
    }
    std::size_t start = 0;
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

StaticContentComponent::StaticContentComponent(CacheSettings cache, CompressorSettings compressor)
    : cache_(cache.maxTotalBytes > 0 && cache.maxFileBytes > 0
                 ? std::make_shared<FileCache>(std::move(cache))
                 : nullptr),
      compressor_(std::make_shared<Compressor>(std::move(compressor))) {}

StaticContentComponent::~StaticContentComponent() {
    for (auto& entry : published_) {
        unregister(entry.second.registration);
    }
}

void StaticContentComponent::Activate(
    const std::shared_ptr<cppmicroservices::service::component::ComponentContext>& context) {
    const foundation::core::sync::LockGuard lock(mutex_);
    context_ = context ? context->GetBundleContext() : cppmicroservices::BundleContext();
}

void StaticContentComponent::Deactivate(
    const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&) {
    std::map<std::string, Published> published;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        published.swap(published_);
        context_ = cppmicroservices::BundleContext();
    }
    for (auto& entry : published) {
        unregister(entry.second.registration);
    }
}

std::string StaticContentComponent::addStaticContent(const std::string& keyword,
                                                     const std::u16string& path, bool validators,
                                                     bool spaFallback, bool allowHttp,
                                                     bool indexFiles, bool replace) {
    std::string prefix = keywordPath(keyword);
    const std::string directory = fl::i18n::ustring_to_utf8(path);
    if (directory.empty() || !fs::path(directory).is_absolute()) {
        throw std::invalid_argument("Static content directory '" + directory +
                                    "' must be an absolute path");
    }
    if (::access(directory.c_str(), R_OK | X_OK) != 0 && fs::is_directory(directory)) {
        throw std::invalid_argument("Static content directory '" + directory + "' is not readable");
    }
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
        const auto found = published_.find(prefix);
        if (found != published_.end() && !replace) {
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
        auto registration = context_.RegisterService<http::RequestHandler>(
            std::static_pointer_cast<http::RequestHandler>(handler), properties);
        if (found != published_.end()) {
            previous = found->second.registration;
        }
        published_[prefix] = Published{handler, registration};
    }
    if (previous) {
        unregister(previous);
    }
    return prefix;
}

}  // namespace connector::static_content
