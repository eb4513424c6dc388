#pragma once

#include <cstddef>

namespace connector::testing {

// The process's resident set in bytes, from /proc/self/statm (0 when it cannot be read).
std::size_t residentBytes();

// Whether the build runs under a sanitizer, whose shadow memory and quarantine make resident
// figures meaningless.
constexpr bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace connector::testing
