// An example host: the framework, the connector module and, through the connector's start, the
// endpoint's bundles; it publishes a demo page, prints a one-time link to it and serves until
// interrupted, then shuts the connector down through the factory. A line "restart" on standard
// input stops the connector and starts it again on the same port, as a host that restarts its
// endpoint does; pages left open reconnect.
//
//   connector_example_host [options]       (--help lists them)
//
// With --exit-hook the host leaves the running connector to the process-exit hook
// (connector::joinShutdownOrLeak), as a host that never shuts down explicitly does; with --once
// it shuts down right after printing the link.

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>

#include "DemoMessaging.hpp"
#include "DemoServices.hpp"
#include "HostConsole.hpp"
#include "HostOptions.hpp"
#include "Plugins.hpp"
#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/http/ServerDiagnostics.hpp"
#include "connector/security/v1/NonceService.hpp"
#include "connector/us_container/MicroServicesContainer.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace fs = std::filesystem;

namespace {

using example::isHttps;
using example::Options;

// SIGINT and SIGTERM arrive as readable data on a descriptor, so that the main thread can wait
// for them and for Enter together. Blocked before any thread starts, so every thread inherits it.
int blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

// `text` as one word of a POSIX shell.
std::string shellWord(const std::string& text) {
    if (!text.empty() &&
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789/._-+,:@%") == std::string::npos) {
        return text;
    }
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

void explainCertificate(const Options& options) {
    if (!isHttps(options)) {
        return;
    }
    const auto certificate = options.certificates / "cert.pem";
    // The server checked the pair (a leaf for loopback names, nobody else's files) unless it was
    // told to serve foreign ones; only a checked pair is one to trust.
    const char* foreign = std::getenv("QX_CONNECTOR_ALLOW_FOREIGN_CERTIFICATES");
    if (foreign != nullptr && std::strcmp(foreign, "true") == 0) {
        std::cout << "\nThe page is served over HTTPS with the certificate\n  "
                  << certificate.string()
                  << "\nwhich the server did not check, as QX_CONNECTOR_ALLOW_FOREIGN_CERTIFICATES "
                     "is true.\nTrust it in a browser only if you know where it came from.\n";
        return;
    }
    std::cout << "\nThe page is served over HTTPS with a self-signed certificate, kept in\n  "
              << certificate.string()
              << "\nA browser warns about it until you trust it; for Chromium or Chrome on "
                 "Linux:\n";
    // certutil adds only to a database that exists; a user who never ran Chromium has none.
    const char* home = std::getenv("HOME");
    std::error_code ignored;
    if (home == nullptr || !fs::exists(fs::path(home) / ".pki" / "nssdb" / "cert9.db", ignored)) {
        std::cout << "  mkdir -p \"$HOME/.pki/nssdb\"\n"
                     "  certutil -d \"sql:$HOME/.pki/nssdb\" -N --empty-password\n";
    }
    std::cout << R"(  certutil -d "sql:$HOME/.pki/nssdb" -A -t "P,," -n connector-example -i )"
              << shellWord(certificate.string())
              << "\n(certutil is in libnss3-tools), then restart the browser. Firefox imports it "
                 "under Settings, Certificates.\nOr run with --profile loopbackHttp.\n";
}

// How long a link works, as the nonce service was told.
std::string linkLifetime() {
    const char* lifetime = std::getenv("QX_CONNECTOR_NONCE_LIFETIME_SECONDS");
    return lifetime != nullptr ? std::string("within ") + lifetime + " seconds" : "within a minute";
}

// Why no nonce service runs, or nothing when one does. The nonce bundle's component is
// created when its bundle starts; one that could not be created leaves its service without an
// object.
std::optional<std::string> nonceServiceMissing(cppmicroservices::BundleContext& context,
                                               const example::FrameworkMessages& messages) {
    const auto reference = context.GetServiceReference<connector::security::v1::NonceService>();
    if (!reference) {
        return std::string("no bundle offers it");
    }
    try {
        if (context.GetService(reference)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        // The same as no object: the framework's messages may say more.
    }
    const std::string why =
        example::componentFailure(messages, reference.GetBundle().GetSymbolicName());
    // Only our framework's messages say why; the nonce bundle refuses its settings most often.
    return why.empty() ? std::string(
                             "its component could not be created (is "
                             "QX_CONNECTOR_NONCE_LIFETIME_SECONDS or "
                             "QX_CONNECTOR_SESSION_IDLE_SECONDS set to something other "
                             "than a whole number of seconds from 1 to 86400?)")
                       : why;
}

// Serves until SIGINT or SIGTERM. A line "restart" on standard input calls `restart`, a line
// "status" `status`, any other line `newLink`.
void serve(int signals, const std::function<void()>& newLink, const std::function<void()>& restart,
           const std::function<void()>& status) {
    std::vector<pollfd> watched{{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    std::string input;
    const auto handle = [&](std::string line) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        if (line == "restart") {
            restart();
        } else if (line == "status") {
            status();
        } else {
            newLink();
        }
    };
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[0].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) > 0) {
                std::cout << "\nStopping ("
                          << (info.ssi_signo == SIGINT ? "Interrupt" : "Terminated") << ")..."
                          << std::endl;
            }
            return;
        }
        if (watched.size() > 1 && watched[1].revents != 0) {
            char buffer[256];
            const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                if (!input.empty()) {
                    handle(std::move(input));
                    input.clear();
                }
                watched.pop_back();  // no more input: keep serving until a signal
                continue;
            }
            input.append(buffer, static_cast<std::size_t>(n));
            for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
                std::string line = input.substr(0, end);
                input.erase(0, end + 1);
                handle(std::move(line));
            }
        }
    }
}

// The connector's configuration as the options say, listening on `port` when it is not 0. A stop
// rebuilds the configuration from the environment, so every start sets it again; what the
// options leave open stays as the environment has it.
void configure(connector::ConnectorApi& connector, const Options& options, std::uint16_t port) {
    connector.setConfig("connectionProfiles",
                        std::vector<std::u16string>{fs::path(options.profile).u16string()});
    if (port != 0) {
        connector.setConfig(isHttps(options) ? "securePort" : "port", port);
    }
    if (options.contextRoot) {
        try {
            connector.setConfig("contextRoot", fs::path(*options.contextRoot).u16string());
        } catch (const std::exception& e) {
            throw std::runtime_error("--context-root '" + *options.contextRoot +
                                     "' is refused: " + e.what());
        }
    }
    connector.setConfig("certificateLocation", (options.certificates / "cert.pem").u16string());
    connector.setConfig("pkeyLocation", (options.certificates / "key.p12").u16string());
}

// The context root the connector serves under, from the options or the environment.
std::string contextRoot(connector::ConnectorApi& connector) {
    const auto value = connector.getConfig("contextRoot");
    const auto* root = boost::get<std::u16string>(&value);
    return root != nullptr ? fs::path(*root).string() : std::string();
}

// The reason of a failed start as a person reads it: the connector reports it with the type of
// the exception first ("Dynamic exception type: ...\nstd::exception::what: <reason>").
std::string startFailure(const std::string& text) {
    static constexpr char what[] = "std::exception::what: ";
    const auto at = text.find(what);
    std::string reason = at == std::string::npos ? text : text.substr(at + sizeof what - 1);
    while (!reason.empty() && reason.back() == '\n') {
        reason.pop_back();
    }
    return reason;
}

// Starts the connector; returns the port it listens on.
std::uint16_t start(connector::ConnectorApi& connector, const Options& options) {
    try {
        connector.startAsync().get();
    } catch (const std::exception& e) {
        throw std::runtime_error(
            "the connector could not start: " + startFailure(e.what()) +
            "\nIf the port is taken, choose another with --port N, or let the system choose "
            "with --profile randomLoopbackHttps.");
    }
    const auto info = connector.getHostInfo();
    return isHttps(options) ? info.securePort : info.port;
}

// Publishes `content`; returns its path below the context root. The static content bundle goes
// with every stop of the connector, and its registrations with it: each start publishes again.
std::string publish(connector::ConnectorApi& connector, const fs::path& content,
                    const Options& options) {
    try {
        // Over plain HTTP only handlers that allow it are reachable; the index file answers for
        // the directory; an earlier registration is not replaced.
        return connector.addStaticContentOnPath("demo", content.u16string(), !isHttps(options),
                                                true, false);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot publish the content: ") + e.what());
    }
}

// The link to `path`, as the nonce service makes it.
class Links {
  public:
    Links(connector::ConnectorApi& connector, cppmicroservices::BundleContext& context,
          const example::FrameworkMessages& messages, const Options& options)
        : connector_(connector), context_(context), messages_(messages), options_(options) {}

    // After each start: throws, unless told to go on, when no nonce service runs, since no
    // link would then be one-time and the endpoint refuses the page.
    void check() {
        const auto missing = nonceServiceMissing(context_, messages_);
        nonce_ = !missing;
        if (!missing) {
            return;
        }
        const std::string what = "no nonce service runs: " + *missing +
                                 ". Without it no link is one-time, and the endpoint refuses "
                                 "every request for the page";
        if (!options_.withoutNonce) {
            throw std::runtime_error(what + " (--without-nonce serves all the same).");
        }
        std::cerr << "connector_example_host: " << what << "." << std::endl;
    }

    // `intro` and the link; `intro` is for a one-time link.
    void print(const std::string& path, const std::string& intro) {
        if (!nonce_) {
            std::cout << "The page's address (not a one-time link: no nonce service runs):\n  "
                      << connector_.getUrlWithoutNonce(path) << std::endl;
            return;
        }
        std::cout << intro << "\n  " << connector_.getUrl(path) << std::endl;
    }

  private:
    connector::ConnectorApi& connector_;
    cppmicroservices::BundleContext& context_;
    const example::FrameworkMessages& messages_;
    const Options& options_;
    bool nonce_ = false;
};

// The demo's side of the page channel on the message service of this start of the connector,
// or nothing without one (the service goes with every stop).
std::unique_ptr<example::DemoMessaging> demoMessaging(cppmicroservices::BundleContext& context) {
    if (const auto reference =
            context.GetServiceReference<connector::messaging::MessageService>()) {
        return std::make_unique<example::DemoMessaging>(context.GetService(reference), std::cout);
    }
    std::cout << "No messaging service: the page has no live channel" << std::endl;
    return nullptr;
}

// Whether the server writes its access log: --access-log, or the server's own variable.
bool accessLogWanted(const Options& options) {
    if (options.accessLog) {
        // Read by the server bundle when it makes its server, after this.
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the framework and its threads start.
        ::setenv("QX_CONNECTOR_HTTP_ACCESS_LOG", "true", 1);
        return true;
    }
    const char* set = std::getenv("QX_CONNECTOR_HTTP_ACCESS_LOG");
    return set != nullptr && std::string(set) == "true";
}

int run(const Options& options, int signals) {
    example::RecordConsole records(std::cerr, options.verbose, accessLogWanted(options));
    if (options.trace) {
        foundation::log::setChannelMask("connector::lifecycle",
                                        foundation::log::default_mask | 0x60);
    }
    const fs::path content = example::checkedDirectory(options.content, "content directory");
    // The server makes the certificate folder, owner-only, and refuses one that others may write.

    // The endpoint's bundles are found in the plug-in directory under this root.
    connector::us_container::setInstallRoot(CONNECTOR_PLUGIN_ROOT);
    // Never destroyed: with --exit-hook the framework outlives this function.
    static auto* const frameworkMessages =
        new example::FrameworkMessages(std::cerr, options.verbose);
    auto fw = std::make_shared<cppmicroservices::Framework>(
        cppmicroservices::FrameworkFactory().NewFramework(
            cppmicroservices::FrameworkConfiguration{}, &frameworkMessages->stream()));
    fw->Start();
    foundation::cppmicroservices::setFramework(fw);
    auto ctx = fw->GetBundleContext();
    if (const std::string ds = CONNECTOR_DS_BUNDLE_PATH; !ds.empty()) {
        for (auto& b : ctx.InstallBundles(ds)) {
            b.Start();
        }
    }
    ctx.RegisterService<connector::lifecycle::ExtendedLifecyclePlugin>(
        std::make_shared<example::DemoPlugin>(options.verbose ? &std::cout : nullptr));

    int status = EXIT_SUCCESS;
    bool started = false;
    std::shared_ptr<connector::detail::ConnectorFactory> factory;
    std::shared_ptr<connector::ConnectorApi> connector;
    std::unique_ptr<example::DemoMessaging> messaging;
    try {
        for (const auto& folder : options.plugins) {
            example::startPluginFolder(ctx, folder, std::cout);
        }
        // A connector that cannot be constructed (a setting it refuses) leaves a trail of
        // consequences in the records; its first error is the cause.
        records.hold();
        try {
            for (auto& b : ctx.InstallBundles(CONNECTOR_MODULE_PATH)) {
                b.Start();
            }
            factory =
                ctx.GetService(ctx.GetServiceReference<connector::detail::ConnectorFactory>());
            connector = factory->getConnector();
        } catch (const std::exception& e) {
            const std::string cause = records.dropHeld();
            throw std::runtime_error(cause.empty() ? std::string(e.what()) : cause);
        }
        records.release();

        Links links(*connector, ctx, *frameworkMessages, options);
        configure(*connector, options, options.port.value_or(0));
        std::uint16_t port = start(*connector, options);
        started = true;
        links.check();
        std::cout << "Connector running: " << connector->getHostInfo().url << " (profile "
                  << options.profile << ")" << std::endl;
        if (options.port && port != *options.port) {
            std::cout << "Port " << *options.port << " was taken, so it listens on " << port
                      << " instead." << std::endl;
        }

        std::string path = publish(*connector, content, options);
        messaging = demoMessaging(ctx);
        std::cout << "Publishing " << content.string() << " under " << contextRoot(*connector)
                  << path << "\n"
                  << std::endl;
        links.print(path, "Open this link in a browser on this machine (it works once, " +
                              linkLifetime() + "; press Enter for a new one):");
        explainCertificate(options);

        if (options.exitHook) {
            // The framework stays the process's framework; the exit hook finds it there.
            std::cout << "Leaving the connector to the exit hook" << std::endl;
            return EXIT_SUCCESS;
        }
        if (!options.once) {
            std::cout << "\nServing; press Ctrl+C to stop." << std::endl;
            const auto newLink = [&] {
                links.print(path, "A new link, valid once " + linkLifetime() + ":");
            };
            // The same port, so that pages left open reach it again with their session cookie.
            const auto restart = [&] {
                std::cout << "Restarting the connector..." << std::endl;
                messaging.reset();  // its service goes with the messaging bundle
                connector->shutdown().get();
                configure(*connector, options, port);
                const auto before = port;
                port = start(*connector, options);
                links.check();
                path = publish(*connector, content, options);
                std::cout << "Connector restarted: " << connector->getHostInfo().url << std::endl;
                if (port != before) {
                    std::cout << "Port " << before << " was taken, so it listens on " << port
                              << " instead." << std::endl;
                    links.print(path, "Pages open before need a new link:");
                }
                // After the line above, so that what pages say comes after it.
                messaging = demoMessaging(ctx);
            };
            const auto printStatus = [&] {
                std::cout << "Status: "
                          << connector::http::describeDiagnostics(
                                 connector::http::readDiagnostics(ctx))
                          << std::endl;
            };
            serve(signals, newLink, restart, printStatus);
        }
    } catch (const std::exception& e) {
        std::cerr << "connector_example_host: " << e.what() << std::endl;
        status = EXIT_FAILURE;
    }

    messaging.reset();
    if (factory) {
        factory->shutdownOrLeak(30000);
        if (connector && connector->getState() != connector::ConnectorState::Stopped) {
            std::cout << "Connector did not stop in time" << std::endl;
            status = EXIT_FAILURE;
        } else if (started) {
            std::cout << "Connector stopped cleanly" << std::endl;
        }
    }
    connector.reset();
    factory.reset();
    foundation::cppmicroservices::setFramework(nullptr);
    fw->Stop();
    fw->WaitForStop(std::chrono::milliseconds::zero());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options;
    try {
        options = example::parse(argc, argv, CONNECTOR_DEMO_CONTENT_DIR);
    } catch (const std::exception& e) {
        std::cerr << "connector_example_host: " << e.what() << "\n(--help lists the options)\n";
        return 2;
    }
    if (!options) {
        std::cout << example::usage;
        return EXIT_SUCCESS;
    }
    const int signals = blockStopSignals();
    try {
        return run(*options, signals);
    } catch (const std::exception& e) {
        std::cerr << "connector_example_host: " << e.what() << std::endl;
        return EXIT_FAILURE;
    }
}
