// getUrl over arbitrary text, on a running connector whose server reports
// https://127.0.0.1:31515/ (fake services). Input: a context root, a newline, the text. A root
// that a URL path cannot carry raw is refused and the one before it stays.
// A nonce may only ever be applied to a URL of the connector's own secure endpoint: its scheme,
// host and port, then the path, query or fragment or nothing. The text also goes straight to the
// authority parser and the own-endpoint rule, which may take nothing else for ours.

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>

#include "ConnectorImpl.hpp"
#include "FuzzSupport.hpp"
#include "connector/LoopbackOrigin.hpp"
#include "connector/http/UrlPath.hpp"
#include "fl/i18n/ustring.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "support/FakeContainer.hpp"
#include "support/FakeServices.hpp"

namespace {

namespace fz = connector::fuzz;
namespace ct = connector::test;

constexpr std::uint16_t securePort = 31515;

// Checks every URL it is asked to apply a nonce to; keeps no record, so that long runs stay small.
class CheckingNonceService : public connector::security::v1::NonceService {
  public:
    connector::Future<std::string> generateNonce() override { return ready("n1"); }

    connector::Future<std::string> applyNonce(const std::string& url, std::uint16_t, std::uint16_t,
                                              bool) override {
        bool own = false;
        std::vector<std::string> origins = {"https://127.0.0.1:31515", "https://localhost:31515"};
        if (const auto close = url.find(']'); url.compare(0, 9, "https://[") == 0 &&
                                              close != std::string::npos &&
                                              fz::isIpv6LoopbackLiteral(url.substr(8, close - 7))) {
            origins.push_back(url.substr(0, close + 1) + ":31515");
        }
        for (const std::string& origin : origins) {
            own = own || (url.compare(0, origin.size(), origin) == 0 &&
                          (url.size() == origin.size() ||
                           std::string("/?#").find(url[origin.size()]) != std::string::npos));
        }
        fz::check(own, "a nonce for a URL off the connector's own endpoint: " + url);
        return ready(url + "?nonce=n1");
    }

  private:
    static connector::Future<std::string> ready(std::string value) {
        connector::Promise<std::string> promise;
        auto future = promise.getFuture();
        promise.setValue(std::move(value));
        return future;
    }
};

struct Running {
    std::shared_ptr<cppmicroservices::Framework> framework;
    std::shared_ptr<ct::FakeHttpServer> server = std::make_shared<ct::FakeHttpServer>();
    ct::FakeContainerFactory containers;
    std::shared_ptr<connector::ConnectorImpl> connector;
};

// Built once and never torn down: the process ends with the fuzzer.
Running& running() {
    static Running* const r = [] {
        fz::silenceLogs();
        for (const char* name :
             {"QX_CONNECTOR_CONNECTION_PROFILES", "QX_CONNECTOR_BUNDLELIST", "QX_CONNECTOR_PORT",
              "QX_CONNECTOR_SECURE_PORT", "QX_CONNECTOR_CONTEXT_ROOT", "QXAPIKEY",
              "CONNECTOR_DISABLE_PLACEHOLDER_SEP"}) {
            unsetenv(name);
        }
        setenv("QX_CERTFILE", "/certs/my.pem", 1);
        auto* made = new Running;
        made->framework = std::make_shared<cppmicroservices::Framework>(
            cppmicroservices::FrameworkFactory().NewFramework());
        made->framework->Start();
        foundation::cppmicroservices::setFramework(made->framework);
        auto context = made->framework->GetBundleContext();
        context.RegisterService<connector::http::HttpServer>(made->server);
        context.RegisterService<connector::security::v1::NonceService>(
            std::make_shared<CheckingNonceService>());
        connector::http::ProfileEndpoint secure;
        secure.scheme = connector::http::Scheme::https;
        secure.address = "127.0.0.1";
        secure.port = securePort;
        secure.state = 3;
        made->server->setEndpoints("loopbackHttps", {secure});
        made->connector = std::make_shared<connector::ConnectorImpl>();
        made->containers.installOn(*made->connector);
        made->connector->startAsync().get();
        fz::check(made->connector->getHostInfo().url == "https://127.0.0.1:31515/",
                  "the connector did not come up with the fake endpoint");
        return made;
    }();
    return *r;
}

bool startsWithIgnoringCase(const std::string& text, const std::string& lowerPrefix) {
    return text.size() >= lowerPrefix.size() &&
           std::equal(lowerPrefix.begin(), lowerPrefix.end(), text.begin(), [](char p, char t) {
               return p == (t >= 'A' && t <= 'Z' ? static_cast<char>(t - 'A' + 'a') : t);
           });
}

void checkOwnRule(const std::string& text) {
    if (const auto authority = connector::parseAuthority(text)) {
        const std::string& host = authority->host;
        fz::check(!host.empty() && std::none_of(host.begin(), host.end(),
                                                [](char c) { return c >= 'A' && c <= 'Z'; }),
                  "a host neither lower-cased nor there, from '" + text + "'");
        fz::check(!connector::isOwnHost(*authority) ||
                      (!authority->userinfo && (host == "127.0.0.1" || host == "localhost" ||
                                                fz::isIpv6LoopbackLiteral(host))),
                  "an authority off the served hosts taken for ours: '" + text + "'");
    }
    if (connector::isOwnEndpoint(text, 0, securePort)) {
        const auto close = text.find(']');
        const bool ipv6 = startsWithIgnoringCase(text, "https://[") && close != std::string::npos &&
                          fz::isIpv6LoopbackLiteral(std::string_view(text).substr(8, close - 7)) &&
                          text.compare(close + 1, 1, ":") == 0;
        fz::check(startsWithIgnoringCase(text, "https://127.0.0.1:") ||
                      startsWithIgnoringCase(text, "https://localhost:") || ipv6,
                  "a URL off the secure endpoint taken for ours: '" + text + "'");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& r = running();
    const std::string input = fz::text(data, size);
    const auto newline = input.find('\n');
    const std::string root =
        newline == std::string::npos ? std::string() : input.substr(0, newline);
    const std::string text = newline == std::string::npos ? input : input.substr(newline + 1);

    checkOwnRule(text);

    connector::ConnectorApi& api = *r.connector;
    const std::u16string wideRoot = fl::i18n::to_ustring(root);
    try {
        api.setConfig("contextRoot", wideRoot);
    } catch (const std::invalid_argument&) {
        // Refused, keeping the root before it, only for text a URL path cannot carry raw.
        fz::check(connector::http::findNonUrlPathCharacter(fl::i18n::ustring_to_utf8(wideRoot)) !=
                      std::string::npos,
                  "the context root '" + root + "' was refused");
    }
    try {
        const std::string url = api.getUrl(text);
        fz::check(!url.empty(), "an empty URL for '" + text + "'");
    } catch (const std::exception&) {
        // Refused plain HTTP, or text the URI library does not take.
    }
    try {
        api.getUrl(fl::i18n::to_ustring(text));
    } catch (const std::exception&) {
    }
    try {
        api.getUrlWithoutNonce(text);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
