// LDAPFilter over arbitrary text: refused with std::invalid_argument, or a filter whose text form
// parses back to the same filter and matches the same properties.

#include <stdexcept>
#include <string>
#include <vector>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/AnyMap.h>
#include <cppmicroservices/LDAPFilter.h>

#include "FuzzSupport.hpp"

namespace {

namespace fz = connector::fuzz;
using cppmicroservices::Any;
using cppmicroservices::AnyMap;

// Both filters are matched against this one map, built on the first call and reused for later
// inputs. Its values differ in type, so that a filter's comparisons meet strings, lists, numbers,
// a bool and a nested map.
const AnyMap& properties() {
    static const AnyMap map = [] {
        AnyMap m(AnyMap::UNORDERED_MAP_CASEINSENSITIVE_KEYS);
        m["service.name"] = std::string("MyPlugin");
        m["objectclass"] = std::vector<Any>{std::string("connector::ConnectorApi"),
                                            std::string("connector::lifecycle::LifecyclePlugin")};
        m["port"] = 31515;
        m["ranking"] = -3;
        m["weight"] = 2.5;
        m["enabled"] = true;
        m["big"] = 123456789012LL;
        // The value is `a*b(c)\d`, with one backslash: filter syntax gives `*`, the parentheses
        // and the backslash a meaning, so a filter must escape them to match them literally.
        m["Name"] = std::string("a*b(c)\\d");
        m["empty"] = std::string();
        AnyMap nested(AnyMap::ORDERED_MAP);
        nested["x"] = 1;
        m["nested"] = nested;
        return m;
    }();
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fz::text(data, size);
    cppmicroservices::LDAPFilter filter;
    try {
        // Only std::invalid_argument counts as a refusal; any other exception leaves the function
        // uncaught.
        filter = cppmicroservices::LDAPFilter(text);
    } catch (const std::invalid_argument& e) {
        // Position 0 is required: the message must begin with these words, not just contain them.
        fz::check(std::string(e.what()).find("Invalid LDAP filter") == 0,
                  std::string("a refusal that does not say what was refused: ") + e.what());
        return 0;
    }
    const std::string shown = filter.ToString();
    cppmicroservices::LDAPFilter again;
    try {
        again = cppmicroservices::LDAPFilter(shown);
    } catch (const std::invalid_argument& e) {
        fz::fail("the text form '" + shown + "' of a valid filter is refused: " + e.what());
    }
    // Compared with the first printing, not with the input, which may be spelled differently.
    fz::check(again.ToString() == shown, "'" + shown + "' shows as '" + again.ToString() + "'");
    fz::check(again == filter, "'" + shown + "' is not equal to the filter it shows");
    // Only agreement is required: two filters that both match nothing pass.
    fz::check(filter.Match(properties()) == again.Match(properties()),
              "'" + shown + "' matches differently from the filter it shows");
    fz::check(filter.MatchCase(properties()) == again.MatchCase(properties()),
              "'" + shown + "' matches case differently from the filter it shows");
    return 0;
}
