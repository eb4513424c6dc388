#pragma once

#include <exception>
#include <string>

namespace connector::testing {

// The message of the standard exception that `call` throws; "" when it returns.
template <class Call>
std::string errorOf(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace connector::testing
