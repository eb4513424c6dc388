#include "HostOptions.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "Plugins.hpp"

namespace fs = std::filesystem;

namespace example {

const char* const usage = R"(Usage: connector_example_host [options]

Starts the connector with its HTTP server, nonce, static content and messaging bundles,
publishes a demo page (a clock and an echo over the page's live channel) and prints a one-time
link to it. Serves until Ctrl+C (SIGINT) or SIGTERM. Press Enter for a new link; type
restart and Enter to stop the connector and start it again on the same port (pages left
open reconnect).

Options:
  --profile NAME       loopbackHttps (default), randomLoopbackHttps or loopbackHttp
  --port N             the port to listen on (1-65535); the next free one is taken when it is busy
  --content DIR        the directory to publish instead of the demo page
  --context-root PATH  serve everything under PATH, e.g. /app (default: the connector's
                       setting, QX_CONNECTOR_CONTEXT_ROOT, or none)
  --certificates DIR   where the generated certificate pair is kept
                       (default: $XDG_CONFIG_HOME/connector-example-host or ~/.config/...)
  --plugins DIR        install and start every bundle (*.so) of DIR before the connector
                       starts: request handlers, lifecycle plug-ins, subscribers of your own;
                       may be given more than once. CONNECTOR_HOST_PLUGINS names more such
                       folders, separated by ':'
  --without-nonce      go on serving when no nonce service runs, instead of exiting with 1;
                       no link is one-time then, and the endpoint refuses the page
  --verbose            all of the connector's records and the framework's messages on
                       standard error, not only the connector's warnings and errors; the
                       demo plug-in's notifications on standard output
  --trace              --verbose with the connector's trace records
  --once               shut down right after printing the link
  --exit-hook          leave the running connector to the process-exit hook
  --help               this text

Exit status: 0 after a clean stop, 1 when the host or the connector fails (a refused setting,
no nonce service, a port or certificate problem), 2 for a command line it cannot follow.
)";

namespace {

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

fs::path checkedPlugins(const fs::path& folder, const std::string& origin) {
    try {
        return checkedDirectory(folder, "plug-in folder");
    } catch (const std::exception& e) {
        throw UsageError(origin + ": " + e.what());
    }
}

}  // namespace

std::optional<Options> parse(int argc, char** argv, const fs::path& defaultContent) {
    Options options;
    options.content = defaultContent;
    std::vector<fs::path> plugins;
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
        } else if (arg == "--plugins") {
            plugins.emplace_back(value());
        } else if (arg == "--without-nonce") {
            options.withoutNonce = true;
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
    for (const auto& folder : pluginFoldersFromEnvironment()) {
        options.plugins.push_back(checkedPlugins(folder, kPluginFoldersVariable));
    }
    for (const auto& folder : plugins) {
        options.plugins.push_back(checkedPlugins(folder, "--plugins"));
    }
    return options;
}

fs::path checkedDirectory(const fs::path& directory, const std::string& what) {
    std::error_code error;
    const fs::path absolute = fs::absolute(directory, error);
    if (error || !fs::is_directory(absolute, error)) {
        throw std::runtime_error("the " + what + " '" + directory.string() +
                                 "' does not exist or is not a directory");
    }
    if (::access(absolute.c_str(), R_OK | X_OK) != 0) {
        throw std::runtime_error("the " + what + " '" + directory.string() + "' is not readable");
    }
    return absolute;
}

}  // namespace example
