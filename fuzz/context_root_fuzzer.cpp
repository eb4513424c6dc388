// Path and context-root normalisation over arbitrary text, against a model that resolves ".."
// segments on a stack of segments.

#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "config/ConfigStore.hpp"

namespace {

namespace cd = connector::detail;
namespace fz = connector::fuzz;

std::string modelPath(const std::string& path) {
    const std::string rooted = !path.empty() && path.front() == '/' ? path : "/" + path;
    std::vector<std::string> kept;
    const auto segments = fz::fields(rooted.substr(1), '/');
    for (const auto& segment : segments) {
        if (segment != "..") {
            kept.push_back(segment);
        } else if (!kept.empty()) {
            kept.pop_back();
        }
    }
    if (kept.empty()) {
        // Ends in ".." steps that took everything: not even the root is left.
        return {};
    }
    std::string result;
    for (const auto& segment : kept) {
        result += "/" + segment;
    }
    return result;
}

bool hasDotDotSegment(const std::string& path) {
    for (const auto& segment : fz::fields(path, '/')) {
        if (segment == "..") {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::silenceLogs();
    const std::string input = fz::text(data, size);

    std::string path = input;
    cd::normalizePath(path);
    fz::check(path == modelPath(input),
              "normalizePath gives '" + path + "', the model '" + modelPath(input) + "'");
    fz::check(!hasDotDotSegment(path), "a '..' segment is left in '" + path + "'");

    const std::string root = cd::normalizeContextRoot(input);
    fz::check(root.empty() || (root.front() == '/' && root.back() != '/'),
              "context root neither empty nor /... without a trailing /: '" + root + "'");
    fz::check(!hasDotDotSegment(root), "a '..' segment is left in the root '" + root + "'");
    fz::check(cd::normalizeContextRoot(root) == root,
              "normalising '" + root + "' again changes it");
    return 0;
}
