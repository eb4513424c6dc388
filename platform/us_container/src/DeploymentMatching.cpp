// matchesDeployment, declared with the container that applies it.
#include "connector/us_container/MicroServicesContainer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/AnyMap.h>

namespace connector::us_container {

namespace cppms = ::cppmicroservices;

namespace {

// Only the letters A to Z are folded, so the result does not depend on the locale. The size test
// comes first because std::equal is given no end for b.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::string manifestName(const cppms::AnyMap& headers) {
    // A flat key, as manifests have it.
    const auto name = headers.find("bundle.symbolic_name");
    return name == headers.end() ? std::string("<unnamed bundle>")
                                 : name->second.ToStringNoExcept();
}

// The values that a declaration lists for one key.
std::vector<std::string> declaredValues(const cppms::AnyMap& headers, const std::string& key,
                                        const cppms::Any& value) {
    // Builds the exception without throwing it, so that both throw statements below share one
    // text.
    const auto invalid = [&] {
        return std::runtime_error(
            "Invalid connector.deployment." + key + " in the manifest of " + manifestName(headers) +
            ": expected a text or a list of texts, found " + value.ToStringNoExcept());
    };
    // A single text counts as a list of one: "desktop" gives {"desktop"}.
    if (const auto* text = cppms::any_cast<std::string>(&value)) {
        return {*text};
    }
    // The pointer form of any_cast gives null for another type instead of throwing, which leaves
    // the wording of the error to this function.
    const auto* list = cppms::any_cast<std::vector<cppms::Any>>(&value);
    if (list == nullptr) {
        throw invalid();
    }
    std::vector<std::string> values;
    for (const auto& element : *list) {
        const auto* text = cppms::any_cast<std::string>(&element);
        if (text == nullptr) {
            throw invalid();
        }
        values.push_back(*text);
    }
    return values;
}

}  // namespace

// True when each declared key has a selection entry with an accepted value, and each selection
// entry whose flag is set is declared. With environment declared as desktop and container, a
// selected desktop matches and a selected server does not. A manifest without a declaration
// matches nothing, while an empty declaration matches unless a flag is set.
bool matchesDeployment(const cppms::AnyMap& headers, const DeploymentSelection& selection) {
    const auto flat = headers.find("connector.deployment");
    // The flat key wins over the nested form. The result is a local copy, and `declared` points
    // into it below, so it must outlive both loops.
    const auto declaration = flat != headers.end()
                                 ? flat->second
                                 : headers.AtCompoundKey("connector.deployment", cppms::Any());
    if (declaration.Empty()) {
        return false;
    }
    const auto* declared = cppms::any_cast<cppms::AnyMap>(&declaration);
    if (declared == nullptr) {
        throw std::runtime_error("Invalid connector.deployment in the manifest of " +
                                 manifestName(headers) + ": expected an object, found " +
                                 declaration.ToStringNoExcept());
    }
    // Every value is checked, so that a malformed declaration is reported whatever the
    // selection holds.
    bool matches = true;
    for (const auto& member : *declared) {
        const std::string& key = member.first;
        const auto values = declaredValues(headers, key, member.second);
        const auto entry = std::find_if(selection.begin(), selection.end(), [&](const auto& e) {
            return equalsIgnoringCase(e.first, key);
        });
        // The wildcard replaces only the value: a declared key that the selection lacks fails even
        // with "*". An empty list also fails, as none_of is true for it.
        if (entry == selection.end() ||
            std::none_of(values.begin(), values.end(), [&](const std::string& v) {
                return v == "*" || v == entry->second.first;
            })) {
            matches = false;
        }
    }
    for (const auto& entry : selection) {
        const std::string& key = entry.first;
        // Presence is enough here, because the loop above has already compared the value of a
        // declared key.
        if (entry.second.second &&
            std::none_of(declared->begin(), declared->end(),
                         [&](const auto& d) { return equalsIgnoringCase(d.first, key); })) {
            matches = false;
        }
    }
    return matches;
}

}  // namespace connector::us_container
