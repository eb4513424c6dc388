/*
 * Stores one copyable value of any type behind a pointer to an abstract holder and hands it back
 * through casts that check the type at run time. Constructing from a value creates a holder
 * template instance that still knows the static type, so copying, comparing and rendering all go
 * through its virtual functions. Rendering passes from the holder into the text or JSON overload
 * set, where containers call the same overloads again for each element, so nesting works to any
 * depth. A null pointer means empty. Each copy owns its own holder, so copies share no holder.
 */
#ifndef CPPMICROSERVICES_ANY_H
#define CPPMICROSERVICES_ANY_H

#include "cppmicroservices/FrameworkConfig.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace cppmicroservices {

class Any;

namespace any_detail {

// The primary template answers false; the specialization below wins only when comparing two const
// T values with == is a valid expression.
template <class T, class = void>
struct has_op_eq : std::false_type {};
template <class T>
struct has_op_eq<T, std::void_t<decltype(std::declval<const T&>() == std::declval<const T&>())>>
    : std::true_type {};

template <class T>
bool compare(const T& lhs, const T& rhs) {
    // The branch must be constexpr: the comparison is then not instantiated for a type without ==,
    // and such a type can still be stored. Its values compare unequal, even to a copy of
    // themselves.
    if constexpr (has_op_eq<T>::value) {
        return static_cast<bool>(lhs == rhs);
    } else {
        return false;
    }
}

}  // namespace any_detail

// Text rendering: strings unquoted, bools as 1/0 (plain stream output), containers as [a,b].
// Every overload is declared before Any so that the holder template finds it by ordinary lookup.
US_Framework_EXPORT std::ostream& any_value_to_string(std::ostream& os, const Any& any);

// Fallback for types with no closer overload; it needs a stream operator for T. Partial ordering
// prefers the container overloads below for vectors, lists, sets and maps.
template <class T>
std::ostream& any_value_to_string(std::ostream& os, const T& val) {
    return os << val;
}
// The container overloads are declared ahead of the helpers that call them, because a vector of
// vectors is made of std types only and argument-dependent lookup would not search this namespace.
template <class E>
std::ostream& any_value_to_string(std::ostream& os, const std::vector<E>& vec);
template <class E>
std::ostream& any_value_to_string(std::ostream& os, const std::list<E>& l);
template <class E>
std::ostream& any_value_to_string(std::ostream& os, const std::set<E>& s);
template <class K, class V>
std::ostream& any_value_to_string(std::ostream& os, const std::map<K, V>& m);

// JSON rendering: strings quoted, bools true/false. Compact when increment is zero; otherwise
// one member a line, members indent spaces in and each level increment further.
US_Framework_EXPORT std::ostream& any_value_to_json(std::ostream& os, const Any& any,
                                                    std::uint8_t increment = 0,
                                                    std::int32_t indent = 0);
US_Framework_EXPORT std::ostream& any_value_to_json(std::ostream& os, const std::string& val,
                                                    std::uint8_t increment = 0,
                                                    std::int32_t indent = 0);
// For a bool this non-template wins over the template below. An int still goes to the template,
// since an exact match beats a conversion to bool.
US_Framework_EXPORT std::ostream& any_value_to_json(std::ostream& os, bool val,
                                                    std::uint8_t increment = 0,
                                                    std::int32_t indent = 0);

// Ignores both layout arguments, as a plain value takes no line breaks of its own. Whatever the
// stream operator prints goes into the JSON unquoted.
template <class T>
std::ostream& any_value_to_json(std::ostream& os, const T& val, std::uint8_t = 0,
                                std::int32_t = 0) {
    return os << val;
}
template <class E>
std::ostream& any_value_to_json(std::ostream& os, const std::vector<E>& vec,
                                std::uint8_t increment = 0, std::int32_t indent = 0);
template <class E>
std::ostream& any_value_to_json(std::ostream& os, const std::list<E>& l, std::uint8_t increment = 0,
                                std::int32_t indent = 0);
template <class E>
std::ostream& any_value_to_json(std::ostream& os, const std::set<E>& s, std::uint8_t increment = 0,
                                std::int32_t indent = 0);
template <class K, class V>
std::ostream& any_value_to_json(std::ostream& os, const std::map<K, V>& m,
                                std::uint8_t increment = 0, std::int32_t indent = 0);

namespace any_detail {
// Before a member of a pretty-printed container, and before its closing bracket.
inline void json_break(std::ostream& os, std::uint8_t increment, std::int32_t indent) {
    if (increment > 0) {
        // The clamp matters for closing brackets: at the outermost level with indent 0 and
        // increment 4 the caller passes -4, which would turn into a huge size_t without it.
        os << '\n' << std::string(static_cast<std::size_t>(indent > 0 ? indent : 0), ' ');
    }
}
}  // namespace any_detail

template <typename Iterator>
std::ostream& container_to_string(std::ostream& os, Iterator first, Iterator last) {
    os << "[";
    for (Iterator i = first; i != last; ++i) {
        if (i != first) {
            os << ",";
        }
        any_value_to_string(os, *i);
    }
    return os << "]";
}

template <typename Iterator>
std::ostream& container_to_json(std::ostream& os, Iterator first, Iterator last,
                                std::uint8_t increment = 0, std::int32_t indent = 0) {
    // An empty container stays on one line even when pretty-printing; otherwise the closing break
    // would split the brackets.
    if (first == last) {
        return os << "[]";
    }
    os << "[";
    for (Iterator i = first; i != last; ++i) {
        if (i != first) {
            os << ",";
        }
        any_detail::json_break(os, increment, indent);
        // indent is the column of this container's members, so a nested one starts a level deeper.
        // With increment 4 and indent 4, members sit at column 4, those of a nested list at 8, the
        // nested closing bracket at 4 and the outer one at 0.
        any_value_to_json(os, *i, increment, indent + increment);
    }
    any_detail::json_break(os, increment, indent - increment);
    return os << "]";
}

template <class E>
std::ostream& any_value_to_string(std::ostream& os, const std::vector<E>& vec) {
    return container_to_string(os, vec.begin(), vec.end());
}
template <class E>
std::ostream& any_value_to_string(std::ostream& os, const std::list<E>& l) {
    return container_to_string(os, l.begin(), l.end());
}
template <class E>
std::ostream& any_value_to_string(std::ostream& os, const std::set<E>& s) {
    return container_to_string(os, s.begin(), s.end());
}
// Yields {a : 1, b : 2} in the map's own key order, with keys rendered by the same overloads as
// values; an empty map gives {}.
template <class K, class V>
std::ostream& any_value_to_string(std::ostream& os, const std::map<K, V>& m) {
    os << "{";
    for (auto i = m.begin(); i != m.end(); ++i) {
        if (i != m.begin()) {
            os << ", ";
        }
        any_value_to_string(os, i->first);
        os << " : ";
        any_value_to_string(os, i->second);
    }
    return os << "}";
}

template <class E>
std::ostream& any_value_to_json(std::ostream& os, const std::vector<E>& vec, std::uint8_t increment,
                                std::int32_t indent) {
    return container_to_json(os, vec.begin(), vec.end(), increment, indent);
}
template <class E>
std::ostream& any_value_to_json(std::ostream& os, const std::list<E>& l, std::uint8_t increment,
                                std::int32_t indent) {
    return container_to_json(os, l.begin(), l.end(), increment, indent);
}
template <class E>
std::ostream& any_value_to_json(std::ostream& os, const std::set<E>& s, std::uint8_t increment,
                                std::int32_t indent) {
    return container_to_json(os, s.begin(), s.end(), increment, indent);
}
template <class K, class V>
std::ostream& any_value_to_json(std::ostream& os, const std::map<K, V>& m, std::uint8_t increment,
                                std::int32_t indent) {
    if (m.empty()) {
        return os << "{}";
    }
    os << "{";
    for (auto i = m.begin(); i != m.end(); ++i) {
        if (i != m.begin()) {
            os << ", ";
        }
        // The separator above already ended in a space, so pretty-printed lines other than the
        // last member's end in a comma and a space. The break only adds the newline and
        // indentation.
        any_detail::json_break(os, increment, indent);
        os << "\"" << i->first << "\" : ";
        any_value_to_json(os, i->second, increment, indent + increment);
    }
    any_detail::json_break(os, increment, indent - increment);
    return os << "}";
}

/**
 * A value of any copyable, streamable type, with type-safe extraction through any_cast.
 */
class US_Framework_EXPORT Any {
  public:
    Any() = default;

    // Implicit, so a plain value can be passed where an Any is expected. A string literal deduces
    // an array type, which the holder cannot copy; wrap it in std::string first.
    template <typename ValueType>
    Any(const ValueType& value) : content(new Holder<ValueType>(value)) {}

    // Clones the holder, so later changes to one Any do not reach the other. An empty source gives
    // an empty copy.
    Any(const Any& other) : content(other.content ? other.content->Clone() : nullptr) {}
    Any(Any&& other) noexcept : content(std::move(other.content)) {}
    ~Any() = default;

    Any& Swap(Any& rhs) noexcept {
        std::swap(content, rhs.content);
        return *this;
    }

    template <typename ValueType>
    bool operator==(const ValueType& val) const;

    // Two empty values are equal, an empty and a filled one are not. Otherwise rhs's holder, which
    // knows its static type, calls back into the templated operator== on this object, which checks
    // the types. An int 1 and a long 1 are therefore unequal.
    bool operator==(const Any& rhs) const {
        if (Empty() || rhs.Empty()) {
            return Empty() && rhs.Empty();
        }
        return rhs.content->CompareWith(*this);
    }

    template <typename ValueType>
    bool operator!=(const ValueType& val) const {
        return !operator==(val);
    }

    template <typename ValueType>
    Any& operator=(const ValueType& rhs) {
        // The copy is made before the old value is touched, so a throwing copy leaves this object
        // unchanged, and rhs may even refer to something inside the current value. The temporary
        // then destroys the old content.
        Any(rhs).Swap(*this);
        return *this;
    }
    Any& operator=(const Any& rhs) {
        Any(rhs).Swap(*this);
        return *this;
    }
    Any& operator=(Any&& rhs) noexcept {
        // Destroys the old value and leaves rhs empty, without copying the held value.
        content = std::move(rhs.content);
        return *this;
    }

    bool Empty() const { return !content; }

    /// The content as text; throws std::logic_error when empty.
    std::string ToString() const;

    /// The content as text, or "" when empty.
    std::string ToStringNoExcept() const;

    /// The content as JSON ("null" when empty): compact, or pretty-printed with four spaces a
    /// level.
    std::string ToJSON(bool prettyPrint = false) const;

    /// The content as JSON, members indent spaces in and each level increment further;
    /// compact when increment is zero.
    std::string ToJSON(std::uint8_t increment, std::int32_t indent) const;

    /// The stored type, typeid(void) when empty.
    const std::type_info& Type() const { return content ? content->Type() : typeid(void); }

  private:
    // The type-erased interface. Its virtual destructor is what lets the owning pointer destroy a
    // holder of unknown type.
    class Placeholder {
      public:
        virtual ~Placeholder() = default;
        virtual std::string ToString() const = 0;
        virtual std::string ToJSON(std::uint8_t increment, std::int32_t indent) const = 0;
        virtual const std::type_info& Type() const = 0;
        virtual std::unique_ptr<Placeholder> Clone() const = 0;
        virtual bool CompareWith(const Any& other) const = 0;
    };

    template <typename ValueType>
    class Holder final : public Placeholder {
      public:
        explicit Holder(const ValueType& value) : held(value) {}

        std::string ToString() const override {
            std::ostringstream ss;
            any_value_to_string(ss, held);
            return ss.str();
        }
        std::string ToJSON(std::uint8_t increment, std::int32_t indent) const override {
            std::ostringstream ss;
            any_value_to_json(ss, held, increment, indent);
            return ss.str();
        }
        const std::type_info& Type() const override { return typeid(ValueType); }
        std::unique_ptr<Placeholder> Clone() const override {
            return std::make_unique<Holder>(held);
        }
        // The reverse half of the double dispatch begun in operator==: here the held type is
        // known, so the templated comparison is selected.
        bool CompareWith(const Any& other) const override { return other == held; }

        ValueType held;
    };

    // The casts need friendship because the holder types and the pointer are private.
    template <typename ValueType>
    friend ValueType* any_cast(Any*);
    template <typename ValueType>
    friend ValueType* unsafe_any_cast(Any*);

    // Sole owner of the held value; null exactly when the Any is empty.
    std::unique_ptr<Placeholder> content;
};

/// Thrown by any_cast and ref_any_cast when the requested type is not the stored one.
class BadAnyCastException : public std::bad_cast {
  public:
    BadAnyCastException(std::string message = "") : msg(std::move(message)) {}
    ~BadAnyCastException() override = default;

    const char* what() const noexcept override {
        // An empty message selects the default text. The other pointer refers to msg and is valid
        // only while the exception object lives.
        return msg.empty() ? "cppmicroservices::BadAnyCastException: failed conversion using "
                             "cppmicroservices::any_cast"
                           : msg.c_str();
    }

  private:
    std::string msg;
};

namespace detail {
// Must throw on every path: the casts below dereference their null result right after calling it.
US_Framework_EXPORT void ThrowBadAnyCastException(const std::string& funcName,
                                                  const std::type_info& source,
                                                  const std::type_info& target);
}  // namespace detail

// Returns null for a null operand, an empty Any or another type. The match is exact, so asking for
// long when an int is stored fails. An empty Any reports typeid(void), which keeps the dereference
// of content from being reached.
template <typename ValueType>
ValueType* any_cast(Any* operand) {
    return operand && operand->Type() == typeid(ValueType)
               ? &static_cast<Any::Holder<ValueType>*>(operand->content.get())->held
               : nullptr;
}

template <typename ValueType>
const ValueType* any_cast(const Any* operand) {
    // Dropping const is harmless here, since the shared lookup writes nothing and the result is
    // const again on return.
    return any_cast<ValueType>(const_cast<Any*>(operand));
}

// Returns a copy of the held value and throws BadAnyCastException on a mismatch, unlike the
// pointer forms, which return null.
template <typename ValueType>
ValueType any_cast(const Any& operand) {
    const auto* result = any_cast<ValueType>(&operand);
    if (!result) {
        detail::ThrowBadAnyCastException("any_cast", operand.Type(), typeid(ValueType));
    }
    return *result;
}

template <typename ValueType>
ValueType any_cast(Any& operand) {
    auto* result = any_cast<ValueType>(&operand);
    if (!result) {
        detail::ThrowBadAnyCastException("any_cast", operand.Type(), typeid(ValueType));
    }
    return *result;
}

// Avoids the copy. The reference points into the holder, so it dangles once the value is replaced
// or destroyed.
template <typename ValueType>
const ValueType& ref_any_cast(const Any& operand) {
    const auto* result = any_cast<ValueType>(&operand);
    if (!result) {
        detail::ThrowBadAnyCastException("ref_any_cast", operand.Type(), typeid(ValueType));
    }
    return *result;
}

// Writing through the result changes the stored value in place; its type stays the same.
template <typename ValueType>
ValueType& ref_any_cast(Any& operand) {
    auto* result = any_cast<ValueType>(&operand);
    if (!result) {
        detail::ThrowBadAnyCastException("ref_any_cast", operand.Type(), typeid(ValueType));
    }
    return *result;
}

// Skips the type check; only for callers that know the stored type.
template <typename ValueType>
ValueType* unsafe_any_cast(Any* operand) {
    // The operand must be non-null and non-empty, as neither is tested.
    return &static_cast<Any::Holder<ValueType>*>(operand->content.get())->held;
}

template <typename ValueType>
const ValueType* unsafe_any_cast(const Any* operand) {
    return unsafe_any_cast<ValueType>(const_cast<Any*>(operand));
}

template <typename ValueType>
bool Any::operator==(const ValueType& val) const {
    // Tested first so that ref_any_cast below cannot throw. An empty Any fails here as well and so
    // equals no plain value.
    if (Type() != typeid(ValueType)) {
        return false;
    }
    return any_detail::compare(ref_any_cast<ValueType>(*this), val);
}

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, const Any& any);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_ANY_H
