#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "connector/testing/ResidentMemory.hpp"
#include "foundation/core/diag/stacktrace.hpp"

namespace outer::inner {
template <class T>
struct Holder {};
}  // namespace outer::inner

// Exported from the test program (it links with its symbols exported), so that the dynamic
// symbol table names it.
namespace diag_probe {
__attribute__((noinline)) foundation::core::diag::stacktrace_base captureHere() {
    foundation::core::diag::stacktrace_base trace;
    // Keeps the call from becoming a tail call, which would leave this frame off the stack.
    asm volatile("" ::: "memory");
    return trace;
}
}  // namespace diag_probe

namespace {

using foundation::core::diag::stacktrace_base;
using foundation::core::diag::detail::demangle_typeid_name;

// Neither inlined nor a tail call, so that every level keeps its frame in optimised builds too.
[[gnu::noinline]] stacktrace_base recurse(int depth) {
    if (depth == 0) {
        return stacktrace_base();
    }
    stacktrace_base trace = recurse(depth - 1);
    asm volatile("" ::: "memory");
    return trace;
}

TEST(Stacktrace, CapturesTheCallerAndIsBoundedTo128Frames) {
    const auto shallow = stacktrace_base();
    EXPECT_GT(shallow.size(), 0u);
    EXPECT_FALSE(shallow.to_string().empty());

    const auto deep = recurse(300);
    EXPECT_EQ(deep.size(), stacktrace_base::max_frames);
}

TEST(Stacktrace, RecordFormNamesExportedFunctionsOneFramePerLine) {
    const auto trace = diag_probe::captureHere();
    const std::string text = trace.to_string();
    EXPECT_EQ(text.rfind(" 0# diag_probe::captureHere()", 0), 0u) << text;
    EXPECT_NE(text.find(" in "), std::string::npos) << text;
    std::size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    EXPECT_EQ(lines, trace.size());

    std::ostringstream streamed;
    streamed << trace;
    EXPECT_EQ(streamed.str(), text);
}

TEST(Stacktrace, SourceLinesOnDemandFromAnyThread) {
    const auto trace = diag_probe::captureHere();
    const std::string here = trace.to_string_with_source_lines();
#ifndef NDEBUG
    // Builds with debug information only.
    EXPECT_NE(here.find("diag_test.cpp:"), std::string::npos) << here;
#endif
    EXPECT_NE(here.find("captureHere"), std::string::npos) << here;

    std::vector<std::future<std::string>> others;
    others.reserve(4);
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::async(std::launch::async,
                                    [&trace] { return trace.to_string_with_source_lines(); }));
    }
    for (auto& other : others) {
        EXPECT_EQ(other.get(), here);
    }
}

// Each thread that formats a trace must not keep state behind once it has ended: hosts call
// from short-lived threads.
TEST(Stacktrace, FormattingFromNewThreadsKeepsNoMemoryPerThread) {
    if (connector::testing::underSanitizer()) {
        GTEST_SKIP() << "resident figures are not meaningful under a sanitizer";
    }
    const auto formatOnNewThread = [] {
        std::thread([] {
            const auto trace = diag_probe::captureHere();
            EXPECT_FALSE(trace.to_string().empty());
            EXPECT_FALSE(trace.to_string_with_source_lines().empty());
        }).join();
    };
    // One-time costs: the unwinder's tables, the debug information of the shared reader.
    formatOnNewThread();
    const std::size_t before = connector::testing::residentBytes();
    for (int i = 0; i < 10; ++i) {
        formatOnNewThread();
    }
    const std::size_t after = connector::testing::residentBytes();
    ASSERT_GT(before, 0u);
    EXPECT_LT(after, before + (1u << 20)) << "grew by " << (after - before) << " bytes";
}

TEST(Demangle, GivesTheReadableTypeName) {
    using T = outer::inner::Holder<std::vector<int>>;
    EXPECT_EQ(demangle_typeid_name(typeid(T).name(), false),
              "outer::inner::Holder<std::vector<int, std::allocator<int> > >");
    EXPECT_EQ(demangle_typeid_name(typeid(T).name(), true),
              "Holder<std::vector<int, std::allocator<int> > >");
    EXPECT_EQ(demangle_typeid_name(typeid(int).name(), false), "int");
}

}  // namespace
