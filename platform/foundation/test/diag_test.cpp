/*
 * Checks that a captured stack trace has frames and text and stops at its frame limit, and that
 * type names demangle both with and without their enclosing namespaces. A recursive helper
 * supplies the stack that exceeds the limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "foundation/core/diag/stacktrace.hpp"

namespace outer::inner {
template <class T>
struct Holder {};
}  // namespace outer::inner

namespace {

using foundation::core::diag::stacktrace_base;
using foundation::core::diag::detail::demangle_typeid_name;

// Neither inlined nor a tail call, so that every level keeps its frame in optimised builds too.
[[gnu::noinline]] stacktrace_base recurse(int depth) {
    if (depth == 0) {
        return stacktrace_base();
    }
    stacktrace_base trace = recurse(depth - 1);
    // Work left after the recursive call stops the compiler from turning it into a jump.
    asm volatile("" ::: "memory");
    return trace;
}

TEST(Stacktrace, CapturesTheCallerAndIsBoundedTo128Frames) {
    const auto shallow = stacktrace_base();
    EXPECT_GT(shallow.size(), 0u);
    EXPECT_FALSE(shallow.to_string().empty());

    // Depth 300 nests 301 calls, so the limit alone decides the size.
    const auto deep = recurse(300);
    EXPECT_EQ(deep.size(), stacktrace_base::max_frames);
}

TEST(Demangle, GivesTheReadableTypeName) {
    using T = outer::inner::Holder<std::vector<int>>;
    EXPECT_EQ(demangle_typeid_name(typeid(T).name(), false),
              "outer::inner::Holder<std::vector<int, std::allocator<int> > >");
    // Only "outer::inner::" goes; each "std::" sits inside the brackets and stays.
    EXPECT_EQ(demangle_typeid_name(typeid(T).name(), true),
              "Holder<std::vector<int, std::allocator<int> > >");
    EXPECT_EQ(demangle_typeid_name(typeid(int).name(), false), "int");
}

}  // namespace
