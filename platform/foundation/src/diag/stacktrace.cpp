// Frames are resolved by the prebuilt libboost_stacktrace_backtrace, which this library links.
#define BOOST_STACKTRACE_LINK
#include "foundation/core/diag/stacktrace.hpp"

#include <ostream>
#include <sstream>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

namespace foundation::core::diag {

struct stacktrace_base::frames {
    boost::stacktrace::stacktrace trace;
};

stacktrace_base::stacktrace_base(std::size_t skip)
    // One more frame to leave out this constructor itself.
    : frames_(std::make_unique<frames>(frames{boost::stacktrace::stacktrace(skip + 1, max_frames)})) {}

// Defined here because deleting through the unique_ptr needs the complete frames type.
stacktrace_base::~stacktrace_base() = default;

stacktrace_base::stacktrace_base(const stacktrace_base& other)
    : frames_(std::make_unique<frames>(*other.frames_)) {}

stacktrace_base& stacktrace_base::operator=(const stacktrace_base& other) {
    if (this != &other) {
        // The copy is built before the old frames are released, so a failed allocation leaves this
        // trace unchanged.
        frames_ = std::make_unique<frames>(*other.frames_);
    }
    return *this;
}

std::size_t stacktrace_base::size() const noexcept { return frames_->trace.size(); }

std::string stacktrace_base::to_string() const {
    std::ostringstream out;
    out << *this;
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const stacktrace_base& trace) {
    return out << boost::stacktrace::to_string(trace.frames_->trace);
}

namespace detail {

// Cuts the name after the last "::" at depth 0. For "a::B<c::D>", start becomes 3 at the first
// "::", the one at index 6 is passed over at depth 1, and the result is "B<c::D>". A name without
// an outer "::" comes back whole, as start stays 0.
std::string demangle_typeid_name(const char* raw_name, bool strip_namespaces) {
    std::string name = boost::core::demangle(raw_name);
    if (!strip_namespaces) {
        return name;
    }
    // Only "::" outside template brackets belongs to the outermost name.
    int depth = 0;
    std::size_t start = 0;
    // Writing i + 1 < size() keeps name[i + 1] in range and, unlike size() - 1, doesn't wrap
    // around for an empty name.
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(') {
            ++depth;
        } else if (c == '>' || c == ')') {
            --depth;
        } else if (depth == 0 && c == ':' && name[i + 1] == ':') {
            start = i + 2;
            ++i;
        }
    }
    return name.substr(start);
}

}  // namespace detail

}  // namespace foundation::core::diag
