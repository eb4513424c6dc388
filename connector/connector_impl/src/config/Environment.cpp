#include "config/Environment.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/DiagnosticReport.hpp"

namespace connector::detail {

namespace {

using Variable = std::optional<std::string>;

// Copied at once: a later getenv may reuse the buffer.
Variable readVariable(const char* name) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    return value != nullptr ? Variable(value) : std::nullopt;
}

}  // namespace

ConfigMap buildConfigFromEnvironment() {
    const auto& table = settings();
    std::vector<Variable> texts;
    texts.reserve(table.size());
    for (const Setting& setting : table) {
        texts.push_back(readVariable(setting.variable));
    }

    logEnvironment();

    ConfigMap config;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Setting& setting = table[i];
        config[setting.key] = texts[i] && setting.parse != nullptr
                                  ? setting.parse(setting.variable, *texts[i])
                                  : setting.defaultValue;
    }
    return config;
}

DeploymentSelection buildDefaultDeploymentSelection() {
    return DeploymentSelection{
        {"environment", {"desktop", false}},
        {"profile", {"nimbex", false}},
        {"application", {"nimbex", false}},
    };
}

}  // namespace connector::detail
