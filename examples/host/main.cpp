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
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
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
#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/us_container/MicroServicesContainer.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "foundation/log/console_sink.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* usage = R"(Usage: connector_example_host [options]

Starts the connector with its HTTP server, nonce, static content and messaging bundles,
publishes a demo page (a clock and an echo over the page's live channel) and prints a one-time
link to it. Serves until Ctrl+C (SIGINT) or SIGTERM. Press Enter for a new link; type
restart and Enter to stop the connector and start it again on the same port (pages left
open reconnect).

Options:
  --profile NAME       loopbackHttps (default), randomLoopbackHttps or loopbackHttp
  --port N             the port to listen on (1-65535); the next free one is taken when it is busy
  --content DIR        the directory to publish instead of the demo page
  --context-root PATH  serve everything under PATH, e.g. /app
  --certificates DIR   where the generated certificate pair is kept
                       (default: $XDG_CONFIG_HOME/connector-example-host or ~/.config/...)
  --verbose            all of the connector's records on standard error, not only its
                       warnings and errors
  --trace              --verbose with the connector's trace records
  --once               shut down right after printing the link
  --exit-hook          leave the running connector to the process-exit hook
  --help               this text
)";

struct Options {
    std::string profile = "loopbackHttps";
    std::optional<std::uint16_t> port;
    fs::path content = CONNECTOR_DEMO_CONTENT_DIR;
    std::string contextRoot;
    fs::path certificates;
    bool verbose = false;
    bool trace = false;
    bool once = false;
    bool exitHook = false;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

fs::path defaultCertificateDirectory() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
        return fs::path(config) / "connector-example-host";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return fs::path(home) / ".config" / "connector-example-host";
    }
    return fs::current_path() / "connector-example-host";
}

std::uint16_t parsePort(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < 1 ||
        std::stoul(text) > 65535) {
        throw UsageError("--port needs a number from 1 to 65535, not '" + text + "'");
    }
    return static_cast<std::uint16_t>(std::stoul(text));
}

// Returns nothing when --help was asked for.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw UsageError(arg + " needs a value");
            }
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            return std::nullopt;
        } else if (arg == "--profile") {
            options.profile = value();
            if (options.profile != "loopbackHttps" && options.profile != "randomLoopbackHttps" &&
                options.profile != "loopbackHttp") {
                throw UsageError("unknown profile '" + options.profile +
                                 "': use loopbackHttps, randomLoopbackHttps or loopbackHttp");
            }
        } else if (arg == "--port") {
            options.port = parsePort(value());
        } else if (arg == "--content") {
            options.content = value();
        } else if (arg == "--context-root") {
            options.contextRoot = value();
        } else if (arg == "--certificates") {
            options.certificates = value();
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--trace") {
            options.verbose = true;
            options.trace = true;
        } else if (arg == "--once") {
            options.once = true;
        } else if (arg == "--exit-hook") {
            options.exitHook = true;
        } else {
            throw UsageError("unknown option '" + arg + "'");
        }
    }
    if (options.port && options.profile == "randomLoopbackHttps") {
        throw UsageError(
            "--port does not go with randomLoopbackHttps, which lets the system choose");
    }
    if (options.certificates.empty()) {
        options.certificates = defaultCertificateDirectory();
    }
    return options;
}

// The content directory, absolute; throws naming it when it cannot be published.
fs::path checkedContentDirectory(const fs::path& directory) {
    std::error_code error;
    const fs::path absolute = fs::absolute(directory, error);
    if (error || !fs::is_directory(absolute, error)) {
        throw UsageError("the content directory '" + directory.string() +
                         "' does not exist or is not a directory");
    }
    if (::access(absolute.c_str(), R_OK | X_OK) != 0) {
        throw UsageError("the content directory '" + directory.string() + "' is not readable");
    }
    return absolute;
}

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

bool isHttps(const Options& options) {
    return options.profile != "loopbackHttp";
}

void printLink(connector::ConnectorApi& connector, const std::string& path) {
    std::cout << "  " << connector.getUrl(path) << std::endl;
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
                 "Linux:\n"
                 "  certutil -d sql:$HOME/.pki/nssdb -A -t \"P,,\" -n connector-example -i "
              << certificate.string()
              << "\n(certutil is in libnss3-tools), then restart the browser. Firefox imports it "
                 "under Settings, Certificates.\nOr run with --profile loopbackHttp.\n";
}

// Serves until SIGINT or SIGTERM. A line "restart" on standard input calls `restart`, any
// other line `newLink`.
void serve(int signals, const std::function<void()>& newLink,
           const std::function<void()>& restart) {
    std::vector<pollfd> watched{{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    std::string input;
    const auto handle = [&](std::string line) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        if (line == "restart") {
            restart();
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
                std::cout << "\nStopping (" << strsignal(static_cast<int>(info.ssi_signo)) << ")..."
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
// rebuilds the configuration from the environment, so every start sets it again.
void configure(connector::ConnectorApi& connector, const Options& options, std::uint16_t port) {
    connector.setConfig("connectionProfiles",
                        std::vector<std::u16string>{fs::path(options.profile).u16string()});
    if (port != 0) {
        connector.setConfig(isHttps(options) ? "securePort" : "port", port);
    }
    connector.setConfig("contextRoot", fs::path(options.contextRoot).u16string());
    connector.setConfig("certificateLocation", (options.certificates / "cert.pem").u16string());
    connector.setConfig("pkeyLocation", (options.certificates / "key.p12").u16string());
}

// Starts the connector; returns the port it listens on.
std::uint16_t start(connector::ConnectorApi& connector, const Options& options) {
    try {
        connector.startAsync().get();
    } catch (const std::exception& e) {
        throw std::runtime_error(
            std::string("the connector could not start: ") + e.what() +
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

int run(const Options& options, int signals) {
    // Routine records would bury the link; a user asks for them when something goes wrong.
    namespace sev = foundation::log::severity;
    foundation::log::addConsoleSink(
        std::cerr, options.verbose ? ~0u : std::uint32_t{sev::survived | sev::error});
    if (options.trace) {
        foundation::log::setChannelMask("connector::lifecycle",
                                        foundation::log::default_mask | 0x60);
    }
    const fs::path content = checkedContentDirectory(options.content);
    // The server makes the certificate folder, owner-only, and refuses one that others may write.

    // The endpoint's bundles are found in the plug-in directory under this root.
    connector::us_container::setInstallRoot(CONNECTOR_PLUGIN_ROOT);
    auto fw = std::make_shared<cppmicroservices::Framework>(
        cppmicroservices::FrameworkFactory().NewFramework());
    fw->Start();
    foundation::cppmicroservices::setFramework(fw);
    auto ctx = fw->GetBundleContext();
    if (const std::string ds = CONNECTOR_DS_BUNDLE_PATH; !ds.empty()) {
        for (auto& b : ctx.InstallBundles(ds)) {
            b.Start();
        }
    }
    ctx.RegisterService<connector::lifecycle::ExtendedLifecyclePlugin>(
        std::make_shared<example::DemoPlugin>());

    int status = EXIT_SUCCESS;
    std::shared_ptr<connector::detail::ConnectorFactory> factory;
    std::shared_ptr<connector::ConnectorApi> connector;
    std::unique_ptr<example::DemoMessaging> messaging;
    try {
        for (auto& b : ctx.InstallBundles(CONNECTOR_MODULE_PATH)) {
            b.Start();
        }
        factory = ctx.GetService(ctx.GetServiceReference<connector::detail::ConnectorFactory>());
        connector = factory->getConnector();

        configure(*connector, options, options.port.value_or(0));
        std::uint16_t port = start(*connector, options);
        std::cout << "Connector running: " << connector->getHostInfo().url << " (profile "
                  << options.profile << ")" << std::endl;
        if (options.port && port != *options.port) {
            std::cout << "Port " << *options.port << " was taken, so it listens on " << port
                      << " instead." << std::endl;
        }

        std::string path = publish(*connector, content, options);
        messaging = demoMessaging(ctx);
        std::cout << "Publishing " << content.string() << " under " << options.contextRoot << path
                  << "\n\nOpen this link in a browser on this machine (it works once, within a "
                     "minute; press Enter for a new one):"
                  << std::endl;
        printLink(*connector, path);
        explainCertificate(options);

        if (options.exitHook) {
            // The framework stays the process's framework; the exit hook finds it there.
            std::cout << "Leaving the connector to the exit hook" << std::endl;
            return EXIT_SUCCESS;
        }
        if (!options.once) {
            std::cout << "\nServing; press Ctrl+C to stop." << std::endl;
            const auto newLink = [&] {
                std::cout << "A new link, valid once for a minute:" << std::endl;
                printLink(*connector, path);
            };
            // The same port, so that pages left open reach it again with their session cookie.
            const auto restart = [&] {
                std::cout << "Restarting the connector..." << std::endl;
                messaging.reset();  // its service goes with the messaging bundle
                connector->shutdown().get();
                configure(*connector, options, port);
                const auto before = port;
                port = start(*connector, options);
                path = publish(*connector, content, options);
                std::cout << "Connector restarted: " << connector->getHostInfo().url << std::endl;
                if (port != before) {
                    std::cout << "Port " << before << " was taken, so it listens on " << port
                              << " instead; pages open before need a new link:" << std::endl;
                    printLink(*connector, path);
                }
                // After the line above, so that what pages say comes after it.
                messaging = demoMessaging(ctx);
            };
            serve(signals, newLink, restart);
        }
    } catch (const std::exception& e) {
        std::cerr << "connector_example_host: " << e.what() << std::endl;
        status = EXIT_FAILURE;
    }

    messaging.reset();
    if (factory) {
        factory->shutdownOrLeak(30000);
        if (connector && connector->getState() == connector::ConnectorState::Stopped) {
            std::cout << "Connector stopped cleanly" << std::endl;
        } else if (connector) {
            std::cout << "Connector did not stop in time" << std::endl;
            status = EXIT_FAILURE;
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
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "connector_example_host: " << e.what() << "\n(--help lists the options)\n";
        return 2;
    }
    if (!options) {
        std::cout << usage;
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
