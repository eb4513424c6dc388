// Path and context-root normalisation over arbitrary text, against a model that resolves ".."
// segments on a stack of segments; and the context root's character rule against RFC 3986's
// list of what a path segment holds raw.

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

// RFC 3986: pchar = unreserved / pct-encoded / sub-delims / ":" / "@", less the encoded form,
// and "/" between segments; spelt out here rather than taken from the rule under test.
bool modelCarriesRaw(const std::string& text) {
    static const std::string raw =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
        "-._~"
        "!$&'()*+"
        ":@"
        "/";
    // RFC 3986's path characters less ";", "," and "=", which cookie text cannot carry as a Path.
    return text.find_first_not_of(raw) == std::string::npos;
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

    const std::string fault = cd::contextRootFault(input);
    fz::check(fault.empty() == modelCarriesRaw(input),
              "the character rule and its model disagree on '" + input + "': '" + fault + "'");
    fz::check(fault.empty() || fault.find('\0') == std::string::npos,
              "a refusal's reason holds a NUL: '" + fault + "'");
    if (fault.empty()) {
        fz::check(cd::contextRootFault(root).empty(),
                  "normalising the accepted '" + input + "' gives the refused '" + root + "'");
    }
    return 0;
}
