/*
 * Turns type-erased values into text and JSON, and builds the exceptions for failed casts and
 * service errors. An Any forwards to its content, while the any_value_to_string and
 * any_value_to_json overloads for Any call back into ToString and ToJSON, so nested values pass
 * through the same pair. An empty Any is treated differently by path: ToString throws,
 * ToStringNoExcept gives an empty string and ToJSON gives null.
 */
#include "cppmicroservices/Any.h"
#include "cppmicroservices/AnyMap.h"
#include "cppmicroservices/ServiceException.h"
#include "cppmicroservices/ServiceInterface.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace cppmicroservices {

std::string Any::ToString() const {
    if (Empty()) {
        throw std::logic_error("empty any");
    }
    return content->ToString();
}

// A throw from the content's own conversion drops the whole text, not just the part that failed.
std::string Any::ToStringNoExcept() const {
    try {
        return Empty() ? std::string() : content->ToString();
    } catch (...) {
        return std::string();
    }
}

std::string Any::ToJSON(bool prettyPrint) const {
    // The same value serves as the step per nesting level and as the indent of the outermost
    // content: 4 and 4 when pretty printing, otherwise 0 and 0.
    const std::uint8_t increment = prettyPrint ? 4 : 0;
    return ToJSON(increment, increment);
}

std::string Any::ToJSON(std::uint8_t increment, std::int32_t indent) const {
    return Empty() ? "null" : content->ToJSON(increment, indent);
}

std::ostream& any_value_to_string(std::ostream& os, const Any& any) {
    return os << any.ToString();
}

std::ostream& any_value_to_json(std::ostream& os, const Any& any, std::uint8_t increment,
                                std::int32_t indent) {
    return os << any.ToJSON(increment, indent);
}

// The backslash has to be escaped as well as the quote, or a text ending in a backslash would
// swallow the closing quote. A string has no nested levels, so the two layout arguments are
// unused.
std::ostream& any_value_to_json(std::ostream& os, const std::string& val, std::uint8_t,
                                std::int32_t) {
    os << '"';
    for (char c : val) {
        switch (c) {
            case '"':
                os << "\\\"";
                break;
            case '\\':
                os << "\\\\";
                break;
            case '\n':
                os << "\\n";
                break;
            case '\t':
                os << "\\t";
                break;
            case '\r':
                os << "\\r";
                break;
            default:
                os << c;
        }
    }
    return os << '"';
}

std::ostream& any_value_to_json(std::ostream& os, bool val, std::uint8_t, std::int32_t) {
    return os << (val ? "true" : "false");
}

// Streaming uses the form that does not throw, so an empty Any writes nothing here, whereas
// any_value_to_string throws for it.
std::ostream& operator<<(std::ostream& os, const Any& any) {
    return os << any.ToStringNoExcept();
}

ServiceException::ServiceException(const std::string& msg, const Type& typeArg)
    : std::runtime_error(msg), type(typeArg) {}

ServiceException::~ServiceException() = default;

ServiceException::Type ServiceException::GetType() const {
    return type;
}

namespace detail {

std::string GetDemangledName(const std::type_info& typeInfo) {
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, hence the std::free deleter. If it fails, the
    // raw name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(typeInfo.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(typeInfo.name());
}

void ThrowBadAnyCastException(const std::string& funcName, const std::type_info& source,
                              const std::type_info& target) {
    throw BadAnyCastException("cppmicroservices::BadAnyCastException: " + funcName +
                              ": conversion from " + GetDemangledName(source) + " to " +
                              GetDemangledName(target) + " failed");
}

}  // namespace detail
}  // namespace cppmicroservices
