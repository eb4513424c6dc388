#pragma once

#include <string>
#include <vector>

namespace connector {

// A chain of connector service names, in the order a request passes through them.
class Address {
  public:
    Address();
    // Each name must be a NUL-terminated string; a null pointer throws std::invalid_argument.
    Address(const char* first, const char* second, const char* third);
    Address(const char* first, const char* second, const char* third, const char* fourth);
    Address(const char* first, const char* second, const char* third, const char* fourth,
            const char* fifth);
    Address(const Address& other);
    Address(Address&& other) noexcept;
    Address& operator=(const Address& other);
    Address& operator=(Address&& other) noexcept;
    ~Address();

    const std::vector<std::string>& names() const;

  private:
    std::vector<std::string> names_;
};

bool operator==(const Address& a, const Address& b);
bool operator!=(const Address& a, const Address& b);

}  // namespace connector
