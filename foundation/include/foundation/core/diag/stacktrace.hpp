#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

namespace foundation::core::diag {

// The calling thread's stack, captured at construction (at most max_frames return addresses)
// and formatted on demand, one frame per line.
class stacktrace_base {
  public:
    static constexpr std::size_t max_frames = 128;

    // `skip` frames above the caller are left out.
    explicit stacktrace_base(std::size_t skip = 0);
    ~stacktrace_base();
    stacktrace_base(const stacktrace_base& other);
    stacktrace_base& operator=(const stacktrace_base& other);

    std::size_t size() const noexcept;

    // Function names from the dynamic symbol table, else the module and the offset in it
    // (enough for addr2line). Reads no debug information, keeps nothing per thread.
    std::string to_string() const;

    // Also source files and lines from the debug information. Slow (the first call reads the
    // debug information of every module on the stack); every caller shares one reader, so its
    // state is built once per process, not once per calling thread.
    std::string to_string_with_source_lines() const;

    friend std::ostream& operator<<(std::ostream& out, const stacktrace_base& trace);

  private:
    struct frames;
    std::unique_ptr<frames> frames_;
};

// Writes `to_string()`.
std::ostream& operator<<(std::ostream& out, const stacktrace_base& trace);

namespace detail {

// The readable form of a `typeid(...).name()`. With `strip_namespaces` set, namespace
// qualifiers of the outermost name are removed ("a::b::C<x::Y>" gives "C<x::Y>").
std::string demangle_typeid_name(const char* raw_name, bool strip_namespaces);

}  // namespace detail

}  // namespace foundation::core::diag
