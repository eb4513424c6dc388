#pragma once

// Shared by the configuration tests: readable values in failure messages, the environment
// variables every test starts without, and channel masks changed for one test.

#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "connector/ConfigTypes.hpp"
#include "connector/testing/EnvGuard.hpp"
#include "fl/i18n/ustring.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace boost {

// Found by GoogleTest through the variant's namespace.
inline void PrintTo(const connector::ConfigValue& value, std::ostream* os) {
    switch (value.which()) {
        case 0:
            *os << "bool " << boost::get<bool>(value);
            break;
        case 1:
            *os << "uint16 " << boost::get<std::uint16_t>(value);
            break;
        case 2:
            *os << "text '" << fl::i18n::ustring_to_utf8(boost::get<std::u16string>(value)) << "'";
            break;
        default: {
            *os << "list [";
            const char* separator = "";
            for (const auto& e : boost::get<std::vector<std::u16string>>(value)) {
                *os << separator << "'" << fl::i18n::ustring_to_utf8(e) << "'";
                separator = ", ";
            }
            *os << "]";
        }
    }
}

}  // namespace boost

namespace connector::testing {

// The fourteen keys with the defaults a connector starts from, written out here so that no test
// takes the code's own defaults for what they should be.
inline const ConfigMap& expectedDefaults() {
    using TextList = std::vector<std::u16string>;
    static const ConfigMap defaults = {
        {"enableRestNimbex", std::uint16_t{0}},
        {"reusePort", std::uint16_t{0}},
        {"port", std::uint16_t{0}},
        {"securePort", std::uint16_t{0}},
        {"bundleList", TextList{}},
        {"connectionProfiles", TextList{u"loopbackHttps"}},
        {"interfacesBlacklist", TextList{u"awdl"}},
        {"certificateLocation", std::u16string()},
        {"pkeyLocation", std::u16string()},
        {"certificateString", std::u16string()},
        {"docroot", std::u16string()},
        {"contextRoot", std::u16string()},
        {"apiKey", std::u16string()},
        {"autostartEnabled", false},
    };
    return defaults;
}

// Every variable the configuration reads or dumps, unset for the guard's life and restored
// afterwards.
class ConnectorEnvironment {
  public:
    ConnectorEnvironment() {
        for (const char* name :
             {"QX_CONNECTOR_REST_NIMBEX_ENABLED", "QX_CONNECTOR_REUSE_PORT", "QX_CONNECTOR_PORT",
              "QX_CONNECTOR_SECURE_PORT", "QX_CONNECTOR_BUNDLELIST",
              "QX_CONNECTOR_CONNECTION_PROFILES", "QX_CONNECTOR_CONTEXT_ROOT", "QXAPIKEY",
              "QX_CERTFILE", "QX_PKEYFILE", "QX_CONNECTOR_LOAD_ALL_SERVICES"}) {
            guards_.emplace_back(name, std::nullopt);
        }
    }

    // Sets one of the guarded variables (nullopt unsets it).
    void set(const std::string& name, const std::optional<std::string>& value) {
        for (const auto& guard : guards_) {
            if (guard.name() == name) {
                guard.set(value);
                return;
            }
        }
        throw std::logic_error("not a guarded variable: " + name);
    }

  private:
    struct NamedGuard : EnvGuard {
        NamedGuard(std::string n, const std::optional<std::string>& value)
            : EnvGuard(n, value), name_(std::move(n)) {}
        const std::string& name() const { return name_; }

      private:
        std::string name_;
    };
    std::deque<NamedGuard> guards_;
};

// Gives one channel another severity mask for the guard's life.
class ChannelMaskGuard {
  public:
    ChannelMaskGuard(std::string channel, std::uint32_t mask)
        : channel_(std::move(channel)), previous_(foundation::log::getChannelMask(channel_)) {
        foundation::log::setChannelMask(channel_, mask);
    }
    ~ChannelMaskGuard() { foundation::log::setChannelMask(channel_, previous_); }
    ChannelMaskGuard(const ChannelMaskGuard&) = delete;
    ChannelMaskGuard& operator=(const ChannelMaskGuard&) = delete;

  private:
    std::string channel_;
    std::uint32_t previous_;
};

}  // namespace connector::testing
