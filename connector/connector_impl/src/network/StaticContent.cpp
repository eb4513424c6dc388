// Publishing static content through the static content service.

#include <stdexcept>

#include "ConnectorImpl.hpp"
#include "connector/http/StaticContentService.hpp"
#include "fl/i18n/ustring.hpp"
#include "platform/Logging.hpp"
#include "platform/ServiceLookup.hpp"

namespace connector {

namespace {

// The flags are StaticContentService's; the connector fixes the first two.
std::string addStaticContent(const std::string& keyword, const std::u16string& path,
                             bool validators, bool spaFallback, bool allowHttp, bool indexFiles,
                             bool replace) {
    // Looked up anew on each call; the shared pointer keeps the service object alive until the
    // call below has returned.
    const auto service = detail::lookupService<http::StaticContentService>();
    if (!service) {
        // A missing service is an error for the caller here, not an empty result, so nothing is
        // logged as added when there is nothing to add to.
        throw std::runtime_error(
            "StaticContentService not found, Connector has may not been started properly");
    }
    FOUNDATION_LOG(detail::lifecycleLog(), detail::severity::progress)
        << "Adding new static content to path with keyword  : " << keyword
        << " and path: " << fl::i18n::ustring_to_utf8(path);
    // The service's returned string goes back to the caller unchanged.
    return service->addStaticContent(keyword, path, validators, spaFallback, allowHttp, indexFiles,
                                     replace);
}

}  // namespace

std::string ConnectorImpl::addStaticContentOnPath(const std::string& keyword,
                                                  const std::u16string& path, bool allowHttp,
                                                  bool indexFiles, bool replace) {
    FOUNDATION_TRACE_FUNCTION(detail::lifecycleLog());
    // Validators are on and the fallback is off; the other three flags are the caller's.
    return addStaticContent(keyword, path, true, false, allowHttp, indexFiles, replace);
}

std::string ConnectorImpl::addStaticContentOnPath(const std::string& keyword,
                                                  const std::u16string& path) {
    FOUNDATION_TRACE_FUNCTION(detail::lifecycleLog());
    // The short form allows no plain HTTP, turns index files on and does not replace, which equals
    // calling the long form with false, true, false.
    return addStaticContent(keyword, path, true, false, false, true, false);
}

}  // namespace connector
