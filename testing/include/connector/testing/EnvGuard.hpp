#pragma once

#include <optional>
#include <string>

namespace connector::testing {

// Sets or unsets one environment variable and restores its former value on destruction.
class EnvGuard {
  public:
    EnvGuard(std::string name, const std::optional<std::string>& value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::optional<std::string>& value) const;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace connector::testing
