/*
 * Parses the text of an LDAP filter into a tree of nodes and evaluates that tree against a set of
 * attributes. Parser runs once, when a filter is built from text, and throws on malformed input;
 * the tree and its rendered text are constant from then on and shared by copies of the filter.
 * Evaluate walks the tree and gets attribute values through a lookup function, so matching
 * services, bundles and plain maps differs only in the lookup passed in. CompareValue lets the
 * type of the stored value decide how the filter's text is read. Equality and printing use the
 * rendered text.
 */
#include "cppmicroservices/LDAPFilter.h"

#include "Access.h"
#include "ServiceRegistrationBasePrivate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace cppmicroservices {

namespace {

// Present and Substring have no operator of their own in the text: ParseValue turns an Equal into
// one of them when its value holds an unescaped '*'.
enum class Op { And, Or, Not, Equal, Approx, GreaterEq, LessEq, Present, Substring };

// The operator decides which other fields are filled. The parser gives And and Or at least one
// child and Not exactly one, which is why Evaluate may take the front child unchecked.
struct Node {
    Op op = Op::Present;
    std::string attr;
    std::string value;               // Equal, Approx, GreaterEq, LessEq
    std::vector<std::string> parts;  // Substring, Approx: pieces between the '*'s
    std::vector<Node> children;      // And, Or, Not
};

bool IsSpace(char c) {
    // The cast matters: isspace and tolower are undefined for a negative char other than EOF,
    // which a non-ASCII byte can be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

class Parser {
  public:
    explicit Parser(const std::string& textArg) : text(textArg) {}

    // The whole text has to be one filter: "(a=1)(b=2)" fails at position 5, where the second one
    // begins.
    Node Parse() {
        SkipSpace();
        if (pos == text.size()) {
            Fail("the filter is empty");
        }
        Node node = ParseFilter();
        SkipSpace();
        if (pos != text.size()) {
            Fail("unexpected characters after the closing ')'");
        }
        return node;
    }

  private:
    [[noreturn]] void Fail(const std::string& what) const {
        throw std::invalid_argument("Invalid LDAP filter \"" + text + "\": " + what +
                                    " (at position " + std::to_string(pos) + ")");
    }

    void SkipSpace() {
        while (pos < text.size() && IsSpace(text[pos])) {
            ++pos;
        }
    }

    void Expect(char c, const char* what) {
        SkipSpace();
        if (pos >= text.size() || text[pos] != c) {
            Fail(what);
        }
        ++pos;
    }

    Node ParseFilter() {
        // The parser, matching and destruction all recurse once per level: a bound keeps a
        // filter text of any length from exhausting the stack.
        if (++depth > kMaxDepth) {
            Fail("filters nest deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        // Lowers depth on the way out of each level, so siblings do not add up: "(&(a=1)(b=2))"
        // reaches depth 2, not 3.
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{depth};
        Expect('(', "expected '('");
        SkipSpace();
        if (pos >= text.size()) {
            Fail("unexpected end of filter");
        }
        Node node;
        const char c = text[pos];
        if (c == '&' || c == '|') {
            ++pos;
            node.op = c == '&' ? Op::And : Op::Or;
            SkipSpace();
            while (pos < text.size() && text[pos] == '(') {
                node.children.push_back(ParseFilter());
                SkipSpace();
            }
            if (node.children.empty()) {
                Fail(std::string("'") + c + "' needs at least one operand filter");
            }
        } else if (c == '!') {
            ++pos;
            node.op = Op::Not;
            SkipSpace();
            if (pos >= text.size() || text[pos] != '(') {
                Fail("'!' needs an operand filter");
            }
            node.children.push_back(ParseFilter());
        } else {
            node = ParseItem();
        }
        Expect(')', "missing ')'");
        return node;
    }

    Node ParseItem() {
        Node node;
        const std::size_t attrStart = pos;
        while (pos < text.size() && std::string("=<>~()").find(text[pos]) == std::string::npos) {
            ++pos;
        }
        node.attr = text.substr(attrStart, pos - attrStart);
        // Only the end needs trimming, since ParseFilter has skipped the space before the name.
        // White space inside a value is kept.
        while (!node.attr.empty() && IsSpace(node.attr.back())) {
            node.attr.pop_back();
        }
        if (node.attr.empty()) {
            Fail("missing attribute name");
        }
        if (pos >= text.size() || text[pos] == '(' || text[pos] == ')') {
            Fail("missing operator after attribute '" + node.attr + "'");
        }
        const char c = text[pos];
        if (c == '=') {
            ++pos;
            node.op = Op::Equal;
        } else if ((c == '~' || c == '>' || c == '<') && pos + 1 < text.size() &&
                   text[pos + 1] == '=') {
            pos += 2;
            node.op = c == '~' ? Op::Approx : (c == '>' ? Op::GreaterEq : Op::LessEq);
        } else {
            Fail(std::string("invalid operator '") + c + "' after attribute '" + node.attr + "'");
        }
        ParseValue(node);
        return node;
    }

    // Reads up to the closing ')'; '\' escapes the next character, unescaped '*' separates parts.
    void ParseValue(Node& node) {
        // Starts with one part, so parts.back() is valid and the size is the number of unescaped
        // '*' plus one: a*b gives {a, b}, a lone * gives two empty parts.
        std::vector<std::string> parts(1);
        while (pos < text.size() && text[pos] != ')') {
            const char c = text[pos];
            if (c == '(') {
                Fail("unescaped '(' in the value of '" + node.attr + "'");
            }
            if (c == '\\') {
                if (++pos >= text.size()) {
                    Fail("dangling '\\' at the end of the filter");
                }
                // Taken literally whatever it is, so an escaped ')' does not end the value and an
                // escaped '*' does not split it.
                parts.back() += text[pos];
            } else if (c == '*') {
                parts.emplace_back();
            } else {
                parts.back() += c;
            }
            ++pos;
        }
        if (pos >= text.size()) {
            Fail("missing ')'");
        }
        if (parts.size() == 1) {
            node.value = parts.front();
        } else if (node.op == Op::Approx) {
            // An approximate match knows no wildcards: such a value is kept, and matches nothing.
            node.parts = std::move(parts);
        } else if (node.op != Op::Equal) {
            Fail("wildcards are only allowed with '='");
        } else if (parts.size() == 2 && parts[0].empty() && parts[1].empty()) {
            // Exactly "=*" tests for presence; "=**" has three parts and becomes a Substring.
            node.op = Op::Present;
        } else {
            node.op = Op::Substring;
            node.parts = std::move(parts);
        }
    }

    static constexpr int kMaxDepth = 100;

    // Only a reference: the string must outlive the parser, as it does in LDAPFilterData's
    // constructor.
    const std::string& text;
    std::size_t pos = 0;
    int depth = 0;
};

// Undoes the unescaping of ParseValue, so that rendered text parses to the same tree again.
std::string Escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '(' || c == ')' || c == '*' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Gives one spelling to filters that differ only in white space outside values or in needless
// escapes: "( & (a=1) (b =2) )" becomes "(&(a=1)(b=2))". The order of operands and the case of
// names stay.
std::string Render(const Node& n) {
    std::string s = "(";
    switch (n.op) {
        case Op::And:
        case Op::Or:
        case Op::Not:
            s += n.op == Op::And ? '&' : (n.op == Op::Or ? '|' : '!');
            for (const auto& child : n.children) {
                s += Render(child);
            }
            break;
        case Op::Present:
            s += n.attr + "=*";
            break;
        case Op::Substring:
            s += n.attr + "=";
            for (std::size_t i = 0; i < n.parts.size(); ++i) {
                s += (i ? "*" : "") + Escape(n.parts[i]);
            }
            break;
        case Op::Approx:
            s += n.attr + "~=";
            if (n.parts.empty()) {
                s += Escape(n.value);
            }
            for (std::size_t i = 0; i < n.parts.size(); ++i) {
                s += (i ? "*" : "") + Escape(n.parts[i]);
            }
            break;
        default:
            s += n.attr +
                 (n.op == Op::Equal       ? "="
                  : n.op == Op::GreaterEq ? ">="
                                          : "<=") +
                 Escape(n.value);
    }
    return s + ")";
}

std::string Trim(const std::string& s) {
    auto b = std::find_if_not(s.begin(), s.end(), IsSpace);
    auto e = std::find_if_not(s.rbegin(), s.rend(), IsSpace).base();
    // For a string of nothing but white space b is the end and e the beginning, hence the test.
    return b < e ? std::string(b, e) : std::string();
}

// Removes white space everywhere, not just at the ends, so "Hello World" ~= "helloworld" holds.
std::string StripSpaceLower(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (!IsSpace(c)) {
            out += Lower(c);
        }
    }
    return out;
}

// The first part must start the string and the last must end it; those between are looked for from
// left to right. Taking the earliest hit is enough, as it leaves the most room for the rest. Needs
// at least two parts, which the parser ensures.
bool MatchSubstring(const std::string& s, const std::vector<std::string>& parts) {
    const std::string& first = parts.front();
    const std::string& last = parts.back();
    if (s.size() < first.size() || s.compare(0, first.size(), first) != 0) {
        return false;
    }
    std::size_t pos = first.size();
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        const std::size_t found = s.find(parts[i], pos);
        if (found == std::string::npos) {
            return false;
        }
        pos = found + parts[i].size();
    }
    // The last part may not overlap what is already used: ab*ba does not match "aba", because 2 +
    // 2 exceeds 3.
    return s.size() >= pos + last.size() &&
           s.compare(s.size() - last.size(), last.size(), last) == 0;
}

template <class N>
bool CompareNumbers(N actual, N wanted, Op op) {
    switch (op) {
        case Op::Equal:
        case Op::Approx:
            return actual == wanted;
        case Op::GreaterEq:
            return actual >= wanted;
        case Op::LessEq:
            return actual <= wanted;
        default:
            return false;
    }
}

bool CompareString(const std::string& actual, const Node& n) {
    switch (n.op) {
        case Op::Equal:
            return actual == n.value;
        case Op::Approx:
            return StripSpaceLower(actual) == StripSpaceLower(n.value);
        case Op::GreaterEq:
            // Strings are ordered character by character, so "10" >= "9" is false.
            return actual >= n.value;
        case Op::LessEq:
            return actual <= n.value;
        case Op::Substring:
            return MatchSubstring(actual, n.parts);
        default:
            return false;
    }
}

// Declared ahead because it and CompareValue call each other.
template <class Container>
bool AnyElementMatches(const Container& c, const Node& n);

// The exact stored type picks the comparison. A number is compared only if the whole trimmed
// filter value converts; otherwise the node does not match. Types without a branch are compared by
// their text form.
bool CompareValue(const Any& value, const Node& n) {
    const std::type_info& t = value.Type();
    if (t == typeid(std::string)) {
        return CompareString(ref_any_cast<std::string>(value), n);
    }
    if (t == typeid(bool)) {
        const std::string v = Trim(n.value);
        const bool b = ref_any_cast<bool>(value);
        return (n.op == Op::Equal || n.op == Op::Approx) &&
               EqualsIgnoreCase(v, b ? "true" : "false");
    }
    // Comes before the numeric branches, because a Substring keeps its pattern in parts and leaves
    // value empty.
    if (n.op == Op::Substring) {
        if (t == typeid(std::vector<std::string>)) {
            return AnyElementMatches(ref_any_cast<std::vector<std::string>>(value), n);
        }
        if (t == typeid(std::vector<Any>)) {
            return AnyElementMatches(ref_any_cast<std::vector<Any>>(value), n);
        }
        return CompareString(value.ToStringNoExcept(), n);
    }
    const std::string v = Trim(n.value);
    auto asSigned = [&](long long actual) {
        // strtoll reports overflow through errno and does not reset it on success. The end test
        // rejects "12abc"; an empty string needs its own test, since there end would point at the
        // terminator as well.
        errno = 0;
        char* end = nullptr;
        const long long wanted = std::strtoll(v.c_str(), &end, 10);
        return !v.empty() && errno == 0 && *end == '\0' && CompareNumbers(actual, wanted, n.op);
    };
    auto asUnsigned = [&](unsigned long long actual) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long wanted = std::strtoull(v.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps the result, so "-1" would otherwise equal the
        // largest value.
        return !v.empty() && v[0] != '-' && errno == 0 && *end == '\0' &&
               CompareNumbers(actual, wanted, n.op);
    };
    auto asDouble = [&](double actual) {
        char* end = nullptr;
        const double wanted = std::strtod(v.c_str(), &end);
        return !v.empty() && *end == '\0' && CompareNumbers(actual, wanted, n.op);
    };
    if (t == typeid(int))
        return asSigned(ref_any_cast<int>(value));
    if (t == typeid(long))
        return asSigned(ref_any_cast<long>(value));
    if (t == typeid(long long))
        return asSigned(ref_any_cast<long long>(value));
    if (t == typeid(short))
        return asSigned(ref_any_cast<short>(value));
    // A char counts as a number, so the filter has to give its code rather than the character.
    if (t == typeid(char))
        return asSigned(ref_any_cast<char>(value));
    if (t == typeid(unsigned int))
        return asUnsigned(ref_any_cast<unsigned int>(value));
    if (t == typeid(unsigned long))
        return asUnsigned(ref_any_cast<unsigned long>(value));
    if (t == typeid(unsigned long long))
        return asUnsigned(ref_any_cast<unsigned long long>(value));
    if (t == typeid(unsigned short))
        return asUnsigned(ref_any_cast<unsigned short>(value));
    if (t == typeid(double))
        return asDouble(ref_any_cast<double>(value));
    if (t == typeid(float))
        return asDouble(ref_any_cast<float>(value));
    if (t == typeid(std::vector<std::string>)) {
        return AnyElementMatches(ref_any_cast<std::vector<std::string>>(value), n);
    }
    if (t == typeid(std::vector<Any>)) {
        return AnyElementMatches(ref_any_cast<std::vector<Any>>(value), n);
    }
    if (t == typeid(std::list<std::string>)) {
        return AnyElementMatches(ref_any_cast<std::list<std::string>>(value), n);
    }
    return CompareString(value.ToStringNoExcept(), n);
}

// One matching element suffices, and an empty container matches nothing. Elements go back through
// CompareValue and so are compared by their own type.
template <class Container>
bool AnyElementMatches(const Container& c, const Node& n) {
    return std::any_of(c.begin(), c.end(),
                       [&](const auto& element) { return CompareValue(Any(element), n); });
}

using Lookup = std::function<const Any*(const std::string&)>;

bool Evaluate(const Node& n, const Lookup& lookup) {
    switch (n.op) {
        case Op::And:
            return std::all_of(n.children.begin(), n.children.end(),
                               [&](const Node& c) { return Evaluate(c, lookup); });
        case Op::Or:
            return std::any_of(n.children.begin(), n.children.end(),
                               [&](const Node& c) { return Evaluate(c, lookup); });
        case Op::Not:
            // An absent attribute makes a leaf false and thus its negation true: (!(a=1)) matches
            // when there is no a.
            return !Evaluate(n.children.front(), lookup);
        default: {
            const Any* value = lookup(n.attr);
            if (!value || value->Empty()) {
                return false;
            }
            // Without this test the empty value would be compared, and a blank string property
            // would match.
            if (n.op == Op::Approx && !n.parts.empty()) {
                return false;
            }
            return n.op == Op::Present || CompareValue(*value, n);
        }
    }
}

// A map with case-insensitive keys is asked directly. Others are scanned, and where keys differ
// only in case the first in iteration order wins.
const Any* FindIgnoringCase(const AnyMap& map, const std::string& key) {
    if (map.GetType() == any_map::UNORDERED_MAP_CASEINSENSITIVE_KEYS) {
        auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    }
    for (const auto& entry : map) {
        if (EqualsIgnoreCase(entry.first, key)) {
            return &entry.second;
        }
    }
    return nullptr;
}

}  // namespace

class LDAPFilterData {
  public:
    explicit LDAPFilterData(const std::string& textArg)
        : root(Parser(textArg).Parse()), text(Render(root)) {}

    bool Evaluate(const Lookup& lookup) const { return cppmicroservices::Evaluate(root, lookup); }

    // Has to be declared before text: members are initialised in declaration order, and text is
    // rendered from root.
    const Node root;
    const std::string text;
};

// Holds no data: such a filter converts to false, matches nothing and renders as an empty string.
LDAPFilter::LDAPFilter() = default;

LDAPFilter::LDAPFilter(const std::string& filter) : d(std::make_shared<LDAPFilterData>(filter)) {}

LDAPFilter::LDAPFilter(const LDAPFilter& other) = default;

LDAPFilter& LDAPFilter::operator=(const LDAPFilter& filter) = default;

LDAPFilter::~LDAPFilter() = default;

LDAPFilter::operator bool() const {
    return static_cast<bool>(d);
}

// The lookup returns pointers into the properties, so the registration's mutex is held for the
// whole evaluation; a caller already holding it would deadlock. Whether the service is still
// available is not checked.
bool LDAPFilter::Match(const ServiceReferenceBase& reference) const {
    const auto& reg = detail::Access::Registration(reference);
    if (!d || !reg) {
        return false;
    }
    std::lock_guard<std::mutex> lock(reg->mutex);
    const auto& props = reg->properties;
    return d->Evaluate([&](const std::string& key) -> const Any* {
        auto it = props.find(key);
        return it == props.end() ? nullptr : &it->second;
    });
}

bool LDAPFilter::Match(const Bundle& bundle) const {
    return bundle && Match(bundle.GetHeaders());
}

bool LDAPFilter::Match(const AnyMap& dictionary) const {
    return d &&
           d->Evaluate([&](const std::string& key) { return FindIgnoringCase(dictionary, key); });
}

// Compares keys exactly by scanning the entries, because find on a map with case-insensitive keys
// would accept another spelling.
bool LDAPFilter::MatchCase(const AnyMap& dictionary) const {
    return d && d->Evaluate([&](const std::string& key) -> const Any* {
        for (const auto& entry : dictionary) {
            if (entry.first == key) {
                return &entry.second;
            }
        }
        return nullptr;
    });
}

std::string LDAPFilter::ToString() const {
    return d ? d->text : std::string();
}

// Compares the rendered text: white space outside values does not count, but (&(a=1)(b=2)) differs
// from (&(b=2)(a=1)). Two filters without data are equal.
bool LDAPFilter::operator==(const LDAPFilter& other) const {
    return ToString() == other.ToString();
}

std::ostream& operator<<(std::ostream& os, const LDAPFilter& filter) {
    return os << filter.ToString();
}

}  // namespace cppmicroservices
