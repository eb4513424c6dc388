// AnyMap::AtCompoundKey over arbitrary keys into nested maps and vectors: a value, or
// std::out_of_range / std::invalid_argument; never a crash.

#include <stdexcept>
#include <string>
#include <vector>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/AnyMap.h>

#include "FuzzSupport.hpp"

namespace {

namespace fz = connector::fuzz;
using cppmicroservices::Any;
using cppmicroservices::AnyMap;

// Every kind of map, a vector of maps and vectors, scalars at each level.
const AnyMap& tree() {
    static const AnyMap map = [] {
        AnyMap lifecycles(AnyMap::UNORDERED_MAP);
        lifecycles["list"] = std::vector<Any>{std::string("connectorStarting"), 3};
        AnyMap triggers(AnyMap::ORDERED_MAP);
        triggers["lifecycles"] = std::vector<Any>{std::string("connectorStarting"), lifecycles,
                                                  std::vector<Any>{1, 2, 3}, Any()};
        AnyMap embedded(AnyMap::UNORDERED_MAP_CASEINSENSITIVE_KEYS);
        embedded["startTriggers"] = triggers;
        embedded["a.b"] = std::string("dotted");
        embedded[""] = std::string("empty key");
        AnyMap root(AnyMap::UNORDERED_MAP_CASEINSENSITIVE_KEYS);
        root["qx"] = embedded;
        root["n"] = 7;
        root["v"] = std::vector<Any>{};
        return root;
    }();
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string key = fz::text(data, size);
    try {
        const Any& value = tree().AtCompoundKey(key);
        (void)value.ToStringNoExcept();
        fz::check(&tree().AtCompoundKey(key) == &value, "'" + key + "' resolves to two values");
    } catch (const std::out_of_range&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
