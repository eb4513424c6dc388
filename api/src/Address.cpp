/*
 * Builds service addresses as ordered chains of three to five names and compares them name by
 * name. The constructors differ only in how many names they pass to one helper, so the null check
 * and the copying happen in one place.
 */
#include "connector/Address.hpp"

#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace connector {

namespace {

std::vector<std::string> chainOf(std::initializer_list<const char*> names) {
    std::vector<std::string> chain;
    chain.reserve(names.size());
    for (const char* name : names) {
        // Checked before the copy, because building a std::string from a null pointer is
        // undefined. The throw leaves the constructor's initializer, so no half-built address
        // exists.
        if (name == nullptr) {
            throw std::invalid_argument("connector::Address: null service name");
        }
        chain.emplace_back(name);
    }
    return chain;
}

}  // namespace

// An address with no names; it equals only another empty one.
Address::Address() = default;

Address::Address(const char* first, const char* second, const char* third)
    : names_(chainOf({first, second, third})) {}

Address::Address(const char* first, const char* second, const char* third, const char* fourth)
    : names_(chainOf({first, second, third, fourth})) {}

Address::Address(const char* first, const char* second, const char* third, const char* fourth,
                 const char* fifth)
    : names_(chainOf({first, second, third, fourth, fifth})) {}

Address::Address(const Address& other) = default;
Address::Address(Address&& other) noexcept = default;
Address& Address::operator=(const Address& other) = default;
Address& Address::operator=(Address&& other) noexcept = default;
Address::~Address() = default;

const std::vector<std::string>& Address::names() const {
    return names_;
}

// Order and length both count: a chain of three names never equals one of four that starts with
// the same three.
bool operator==(const Address& a, const Address& b) {
    return a.names() == b.names();
}
bool operator!=(const Address& a, const Address& b) {
    return !(a == b);
}

}  // namespace connector
