#pragma once

// The static content bundle's component: each published directory becomes a RequestHandler
// service of this bundle, registered under its keyword path, and is withdrawn when the component
// is deactivated. Calls may come from any thread; one mutex guards the registrations.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ServiceRegistration.h>

#include "connector/http/StaticContentService.hpp"

namespace cppmicroservices::service::component {
class ComponentContext;
}

namespace connector::static_content {

class StaticContentHandler;

// "/<keyword>/": the keyword without surrounding slashes, made of segments of letters, digits
// and ". _ ~ -" (not "." or ".."). Throws std::invalid_argument naming the keyword otherwise.
std::string keywordPath(const std::string& keyword);

class StaticContentComponent : public http::StaticContentService {
  public:
    StaticContentComponent();
    ~StaticContentComponent() override;

    void Activate(const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&);
    void Deactivate(const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&);

    // See StaticContentService for the flags. Publishing the same directory under the same
    // keyword again changes nothing. Throws std::invalid_argument naming the keyword or the
    // directory when either cannot be used, and then nothing has changed.
    std::string addStaticContent(const std::string& keyword, const std::u16string& path,
                                 bool validators, bool spaFallback, bool allowHttp, bool indexFiles,
                                 bool replace) override;

  private:
    struct Published {
        std::shared_ptr<StaticContentHandler> handler;
        cppmicroservices::ServiceRegistrationU registration;
    };

    std::mutex mutex_;
    cppmicroservices::BundleContext context_;
    std::map<std::string, Published> published_;
};

}  // namespace connector::static_content
