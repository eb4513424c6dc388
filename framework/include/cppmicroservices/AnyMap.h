#ifndef CPPMICROSERVICES_ANYMAP_H
#define CPPMICROSERVICES_ANYMAP_H

#include "cppmicroservices/Any.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace cppmicroservices {

namespace detail {

struct US_Framework_EXPORT any_map_cihash {
    std::size_t operator()(const std::string& key) const;
};

struct US_Framework_EXPORT any_map_ciequal {
    bool operator()(const std::string& l, const std::string& r) const;
};

// Key order of the storage: plain, or ignoring ASCII case.
struct US_Framework_EXPORT any_map_key_less {
    bool caseInsensitive = false;
    bool operator()(const std::string& l, const std::string& r) const;
};

}  // namespace detail

/**
 * A string-keyed map of Any values in one of three kinds: ordered, unordered, or unordered with
 * case-insensitive keys (the default). All kinds share one sorted storage; the unordered kinds
 * promise no particular iteration order.
 */
class US_Framework_EXPORT any_map {
    using storage_type = std::map<std::string, Any, detail::any_map_key_less>;

  public:
    using key_type = std::string;
    using mapped_type = Any;
    using value_type = std::pair<const key_type, mapped_type>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = value_type&;
    using const_reference = const value_type&;
    using pointer = value_type*;
    using const_pointer = const value_type*;
    using ordered_any_map = std::map<std::string, Any>;
    using unordered_any_map = std::unordered_map<std::string, Any>;
    using unordered_any_cimap =
        std::unordered_map<std::string, Any, detail::any_map_cihash, detail::any_map_ciequal>;

    enum map_type : std::uint8_t { ORDERED_MAP, UNORDERED_MAP, UNORDERED_MAP_CASEINSENSITIVE_KEYS };

    using iterator = storage_type::iterator;
    using const_iterator = storage_type::const_iterator;

    any_map(map_type type = UNORDERED_MAP_CASEINSENSITIVE_KEYS);
    any_map(const ordered_any_map& m);
    any_map(const unordered_any_map& m);
    any_map(const unordered_any_cimap& m);

    any_map(const any_map&) = default;
    any_map& operator=(const any_map&) = default;
    any_map(any_map&&) noexcept = default;
    any_map& operator=(any_map&&) noexcept = default;
    ~any_map() = default;

    iterator begin() { return m.begin(); }
    const_iterator begin() const { return m.begin(); }
    const_iterator cbegin() const { return m.cbegin(); }
    iterator end() { return m.end(); }
    const_iterator end() const { return m.end(); }
    const_iterator cend() const { return m.cend(); }

    bool empty() const { return m.empty(); }
    size_type size() const { return m.size(); }
    size_type count(const key_type& key) const { return m.count(key); }
    void clear() { m.clear(); }

    mapped_type& at(const key_type& key);
    const mapped_type& at(const key_type& key) const;

    mapped_type& operator[](const key_type& key) { return m[key]; }
    mapped_type& operator[](key_type&& key) { return m[std::move(key)]; }

    std::pair<iterator, bool> insert(const value_type& value) { return m.insert(value); }

    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        return m.emplace(std::forward<Args>(args)...);
    }

    iterator find(const key_type& key) { return m.find(key); }
    const_iterator find(const key_type& key) const { return m.find(key); }

    size_type erase(const key_type& key) { return m.erase(key); }

    bool operator==(const any_map& rhs) const;
    bool operator!=(const any_map& rhs) const { return !operator==(rhs); }

  protected:
    map_type type;

  private:
    storage_type m;
};

/**
 * An any_map with look-up by compound keys: "a.b.2" descends through nested AnyMap values and
 * indexes std::vector<Any> values by number.
 */
class US_Framework_EXPORT AnyMap : public any_map {
  public:
    AnyMap(map_type type = UNORDERED_MAP_CASEINSENSITIVE_KEYS);
    AnyMap(const ordered_any_map& m);
    AnyMap(ordered_any_map&& m);
    AnyMap(const unordered_any_map& m);
    AnyMap(unordered_any_map&& m);
    AnyMap(const unordered_any_cimap& m);
    AnyMap(unordered_any_cimap&& m);

    map_type GetType() const;

    /// Throws std::out_of_range for a missing key or index, std::invalid_argument when a
    /// non-final part names a value that is neither an AnyMap nor a std::vector<Any>.
    const mapped_type& AtCompoundKey(const key_type& key) const;

    /// As above, but returns defaultValue instead of throwing.
    mapped_type AtCompoundKey(const key_type& key, mapped_type defaultValue) const noexcept;
};

template <>
US_Framework_EXPORT std::ostream& any_value_to_string(std::ostream& os, const AnyMap& m);

template <>
US_Framework_EXPORT std::ostream& any_value_to_json(std::ostream& os, const AnyMap& m,
                                                    std::uint8_t increment, std::int32_t indent);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_ANYMAP_H
