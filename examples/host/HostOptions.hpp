#pragma once

// The example host's command line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace example {

extern const char* const usage;

struct Options {
    std::string profile = "loopbackHttps";
    std::optional<std::uint16_t> port;
    std::filesystem::path content;
    // Unset leaves the context root to the connector's configuration (QX_CONNECTOR_CONTEXT_ROOT).
    std::optional<std::string> contextRoot;
    std::filesystem::path certificates;
    // From CONNECTOR_HOST_PLUGINS, then from each --plugins, in order.
    std::vector<std::filesystem::path> plugins;
    bool withoutNonce = false;
    bool verbose = false;
    bool trace = false;
    bool once = false;
    bool exitHook = false;
};

// A command line that cannot be followed; the host exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options of `argc` and `argv`, with `defaultContent` published unless --content says
// otherwise; nothing when --help was asked for. Throws UsageError naming the option at fault.
std::optional<Options> parse(int argc, char** argv, const std::filesystem::path& defaultContent);

// `directory`, absolute; throws std::runtime_error naming it as `what` ("content directory",
// say) when it is not a directory that can be read.
std::filesystem::path checkedDirectory(const std::filesystem::path& directory,
                                       const std::string& what);

inline bool isHttps(const Options& options) {
    return options.profile != "loopbackHttp";
}

}  // namespace example
