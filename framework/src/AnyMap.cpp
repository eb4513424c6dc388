/*
 * Implements a string-keyed map of Any values whose key rule is chosen at construction, with
 * dotted-path lookup and text and JSON output. One container ordered by any_map_key_less serves
 * all the map types, and the type just decides whether that comparator ignores case. So the
 * unordered types also iterate in key order, and the output follows that order. AtCompoundKey
 * walks nested maps and vectors by reference, without copying them.
 */
#include "cppmicroservices/AnyMap.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <vector>

namespace cppmicroservices {

namespace {

// std::tolower is undefined for negative char values, so the byte is made unsigned before the
// call.
unsigned char Lower(char c) {
    return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
}

// The index named by part of a compound key, or throws.
std::size_t ParseIndex(const std::string& part, std::size_t size) {
    // std::all_of is true for an empty range, so an empty part, as in the key list..x, needs its
    // own test.
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        throw std::invalid_argument("AnyMap::AtCompoundKey: '" + part + "' is not a vector index");
    }
    // The length test must come first: nine digits give at most 999999999, which std::stoul can
    // hold on every platform. With size 3, index 2 passes and 3 throws.
    if (part.size() > 9 || std::stoul(part) >= size) {
        throw std::out_of_range("AnyMap::AtCompoundKey: index " + part + " is out of range");
    }
    return std::stoul(part);
}

}  // namespace

namespace detail {

// Each byte is lowered before it is mixed in, so keys that any_map_ciequal calls equal, such as
// Key and KEY, hash alike, as unordered containers require.
std::size_t any_map_cihash::operator()(const std::string& key) const {
    std::size_t h = 14695981039346656037ull;
    for (char c : key) {
        h = (h ^ Lower(c)) * 1099511628211ull;
    }
    return h;
}

bool any_map_ciequal::operator()(const std::string& l, const std::string& r) const {
    // The sizes are compared first because std::equal reads as many characters from r as l holds.
    return l.size() == r.size() && std::equal(l.begin(), l.end(), r.begin(),
                                              [](char a, char b) { return Lower(a) == Lower(b); });
}

// When case is ignored, neither of Key and KEY is less than the other, so the map treats them as
// one key.
bool any_map_key_less::operator()(const std::string& l, const std::string& r) const {
    if (!caseInsensitive) {
        return l < r;
    }
    return std::lexicographical_compare(l.begin(), l.end(), r.begin(), r.end(),
                                        [](char a, char b) { return Lower(a) < Lower(b); });
}

}  // namespace detail

any_map::any_map(map_type typeArg)
    : type(typeArg), m(detail::any_map_key_less{typeArg == UNORDERED_MAP_CASEINSENSITIVE_KEYS}) {}

any_map::any_map(const ordered_any_map& from) : any_map(ORDERED_MAP) {
    m.insert(from.begin(), from.end());
}

any_map::any_map(const unordered_any_map& from) : any_map(UNORDERED_MAP) {
    m.insert(from.begin(), from.end());
}

any_map::any_map(const unordered_any_cimap& from) : any_map(UNORDERED_MAP_CASEINSENSITIVE_KEYS) {
    m.insert(from.begin(), from.end());
}

any_map::mapped_type& any_map::at(const key_type& key) {
    auto it = m.find(key);
    if (it == m.end()) {
        throw std::out_of_range("No entry for key '" + key + "'");
    }
    return it->second;
}

const any_map::mapped_type& any_map::at(const key_type& key) const {
    auto it = m.find(key);
    if (it == m.end()) {
        throw std::out_of_range("No entry for key '" + key + "'");
    }
    return it->second;
}

// With equal sizes and unique keys, finding each entry of this map in rhs is enough. The map type
// is not compared, so an ordered and an unordered map with the same entries are equal.
bool any_map::operator==(const any_map& rhs) const {
    if (size() != rhs.size()) {
        return false;
    }
    for (const auto& entry : m) {
        auto it = rhs.find(entry.first);
        if (it == rhs.end() || !(it->second == entry.second)) {
            return false;
        }
    }
    return true;
}

AnyMap::AnyMap(map_type typeArg) : any_map(typeArg) {}
AnyMap::AnyMap(const ordered_any_map& mArg) : any_map(mArg) {}
AnyMap::AnyMap(ordered_any_map&& mArg) : any_map(mArg) {}
AnyMap::AnyMap(const unordered_any_map& mArg) : any_map(mArg) {}
AnyMap::AnyMap(unordered_any_map&& mArg) : any_map(mArg) {}
AnyMap::AnyMap(const unordered_any_cimap& mArg) : any_map(mArg) {}
AnyMap::AnyMap(unordered_any_cimap&& mArg) : any_map(mArg) {}

AnyMap::map_type AnyMap::GetType() const {
    return type;
}

// One of map and vec is set at a time and names the container for the next part. For
// servers.1.host, servers is looked up in this map, 1 indexes the vector found there and host is a
// key of the AnyMap at that index. Each dot splits, so an entry whose own key holds a dot cannot
// be reached. The result refers into this map and is valid while the entry stays.
const AnyMap::mapped_type& AnyMap::AtCompoundKey(const key_type& key) const {
    const AnyMap* map = this;
    const std::vector<Any>* vec = nullptr;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = key.find('.', start);
        const std::string part = key.substr(start, dot == std::string::npos ? dot : dot - start);
        const Any& value = map ? map->at(part) : (*vec)[ParseIndex(part, vec->size())];
        // The last value is returned before its type is looked at, so a path may end at a plain
        // value but not continue past one.
        if (dot == std::string::npos) {
            return value;
        }
        start = dot + 1;
        if (value.Type() == typeid(AnyMap)) {
            map = &ref_any_cast<AnyMap>(value);
            vec = nullptr;
        } else if (value.Type() == typeid(std::vector<Any>)) {
            vec = &ref_any_cast<std::vector<Any>>(value);
            map = nullptr;
        } else {
            throw std::invalid_argument("AnyMap::AtCompoundKey: the value at '" +
                                        key.substr(0, dot) +
                                        "' is neither an AnyMap nor a std::vector<Any>");
        }
    }
}

// A missing key, a bad index and a step into a plain value all give defaultValue, so the caller
// cannot tell them apart.
AnyMap::mapped_type AnyMap::AtCompoundKey(const key_type& key,
                                          mapped_type defaultValue) const noexcept {
    try {
        return AtCompoundKey(key);
    } catch (...) {
        return defaultValue;
    }
}

template <>
std::ostream& any_value_to_string(std::ostream& os, const AnyMap& m) {
    os << "{";
    for (auto i = m.begin(); i != m.end(); ++i) {
        if (i != m.begin()) {
            os << ", ";
        }
        // An empty value prints as nothing, as in {a : }, where ToString would throw and lose the
        // whole map's text.
        os << i->first << " : " << i->second.ToStringNoExcept();
    }
    return os << "}";
}

template <>
std::ostream& any_value_to_json(std::ostream& os, const AnyMap& m, std::uint8_t increment,
                                std::int32_t indent) {
    if (m.empty()) {
        return os << "{}";
    }
    os << "{";
    for (auto i = m.begin(); i != m.end(); ++i) {
        if (i != m.begin()) {
            os << ", ";
        }
        any_detail::json_break(os, increment, indent);
        any_value_to_json(os, i->first);
        os << " : " << i->second.ToJSON(increment, indent + increment);
    }
    // indent belongs to the entries, so the closing brace goes one step back. With increment 4 and
    // indent 4, nested values get 8 and the brace gets 0.
    any_detail::json_break(os, increment, indent - increment);
    return os << "}";
}

}  // namespace cppmicroservices
