#include "chain/ContextRoot.hpp"

#include <exception>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>

#include "common/Logging.hpp"
#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/http/UrlPath.hpp"
#include "fl/i18n/ustring.hpp"
#include "foundation/cppmicroservices/Framework.hpp"

namespace connector::http::server {

namespace {

// Throws when there is no connector to ask.
std::string readContextRoot() {
    const auto framework = foundation::cppmicroservices::getFramework();
    if (!framework) {
        return {};
    }
    auto context = framework->GetBundleContext();
    const auto reference = context.GetServiceReference<connector::detail::ConnectorFactory>();
    if (!reference) {
        return {};
    }
    const auto factory = context.GetService(reference);
    const auto connector = factory ? factory->getConnector() : nullptr;
    if (!connector) {
        return {};
    }
    const ConfigValue value = connector->getConfig("contextRoot");
    const auto* text = boost::get<std::u16string>(&value);
    return text ? fl::i18n::ustring_to_utf8(*text) : std::string();
}

}  // namespace

std::string ContextRootSource::get() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stale_.exchange(false, std::memory_order_acq_rel)) {
        try {
            value_ = readContextRoot();
            if (findNonUrlPathCharacter(value_) != std::string::npos) {
                FOUNDATION_LOG(serverLog(), severity::survived)
                    << "Context root '" << value_ << "' holds a character outside "
                    << kUrlPathCharacters << ": nothing is served under it";
            }
        } catch (const std::exception& e) {
            // A connector that is shutting down keeps the root it had.
            FOUNDATION_LOG(serverLog(), severity::notice)
                << "Context root not readable, keeping '" << value_ << "': " << e.what();
        }
    }
    return value_;
}

ContextRootSource& contextRootSource() {
    static auto* source = new ContextRootSource();
    return *source;
}

void ContextRootWatcher::connectorConfigurationChanging(const std::string& key) {
    if (key == "contextRoot") {
        contextRootSource().invalidate();
    }
}

Future<void> ContextRootWatcher::preConnectorStarting() {
    // A stop rebuilds the configuration from the environment.
    contextRootSource().invalidate();
    return makeReadyFuture();
}
Future<void> ContextRootWatcher::connectorStarting() {
    return makeReadyFuture();
}
Future<void> ContextRootWatcher::postConnectorStarting() {
    return makeReadyFuture();
}
Future<void> ContextRootWatcher::preConnectorStopping() {
    return makeReadyFuture();
}
Future<void> ContextRootWatcher::connectorStopping() {
    return makeReadyFuture();
}

}  // namespace connector::http::server
