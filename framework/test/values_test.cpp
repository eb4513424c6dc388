// Any, AnyMap and LDAP filters.

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/AnyMap.h>
#include <cppmicroservices/LDAPFilter.h>

namespace {

using namespace cppmicroservices;

// Pins down how the property containers and the filters over them behave: text rendering, checked
// casts, lookup by dotted key, map kinds, then LDAP matching and parsing. The filter tests build
// on the same containers, since a filter is matched against an AnyMap. The longer tests walk a
// table of inputs and stream the input into the failure message, so a broken row can be told from
// its neighbours. Tests share no mutable state: each makes its own values, and the nested sample
// map is built afresh and returned by value.
TEST(Any, RendersValuesAsText) {
    struct Case {
        Any value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Any(std::string("plain")), "plain"},
        {Any(true), "1"},
        {Any(false), "0"},
        {Any(42), "42"},
        {Any(std::vector<std::string>{"a", "b"}), "[a,b]"},
        {Any(std::vector<Any>{Any(1), Any(std::string("x")), Any(true)}), "[1,x,1]"},
        {Any(std::vector<int>{}), "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.ToString(), c.text);
        EXPECT_EQ(c.value.ToStringNoExcept(), c.text);
    }
    // An empty Any is where the two renderings part: ToString throws, while ToStringNoExcept gives
    // an empty string.
    EXPECT_TRUE(Any().Empty());
    EXPECT_EQ(Any().Type(), typeid(void));
    EXPECT_THROW(Any().ToString(), std::logic_error);
    EXPECT_EQ(Any().ToStringNoExcept(), "");
}

TEST(Any, CastsCheckTheStoredType) {
    Any value = std::string("text");
    EXPECT_EQ(any_cast<std::string>(value), "text");
    EXPECT_EQ(*any_cast<std::string>(&value), "text");
    // The pointer form reports a type mismatch as null, where the value form below throws.
    EXPECT_EQ(any_cast<int>(&value), nullptr);
    // The reference form reaches the stored string itself, so the appended mark is still there
    // when the value is read again.
    ref_any_cast<std::string>(value) += "!";
    EXPECT_EQ(ref_any_cast<std::string>(value), "text!");
    EXPECT_THROW(any_cast<int>(value), BadAnyCastException);
    // EXPECT_THROW accepts derived types too, so this asks only that the failure can be caught as
    // std::bad_cast.
    EXPECT_THROW(ref_any_cast<long>(value), std::bad_cast);
    try {
        // 1.5 is stored as a double, and the message has to name that stored type, not just the
        // int asked for.
        any_cast<int>(Any(1.5));
        FAIL() << "expected BadAnyCastException";
    } catch (const BadAnyCastException& e) {
        EXPECT_NE(std::string(e.what()).find("double"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(Any(3) == 3);
    // Equality compares the type as well as the number: a stored int 3 is not equal to the long
    // 3L.
    EXPECT_FALSE(Any(3) == 3L);
}

// Gives qx.Name = "inner", qx.list = [10, {deep: true}] and flat = 7. The outer and inner maps are
// default-constructed, and the lookups rely on such maps ignoring key case.
AnyMap sampleMap() {
    AnyMap inner;
    inner["Name"] = std::string("inner");
    inner["list"] =
        std::vector<Any>{Any(10), Any(AnyMap{AnyMap::unordered_any_cimap{{"deep", Any(true)}}})};
    AnyMap outer;
    outer["qx"] = inner;
    outer["flat"] = 7;
    return outer;
}

TEST(AnyMap, CompoundKeysDescendThroughMapsAndVectors) {
    const AnyMap map = sampleMap();
    EXPECT_EQ(map.AtCompoundKey("flat").ToString(), "7");
    // Both steps differ in case from the stored "qx" and "Name", so case must be ignored at each
    // level, not only at the top.
    EXPECT_EQ(map.AtCompoundKey("QX.name").ToString(), "inner");
    EXPECT_EQ(map.AtCompoundKey("qx.list.0").ToString(), "10");
    EXPECT_EQ(map.AtCompoundKey("qx.list.1.deep").ToString(), "1");

    // Each key fails in its own way: absent at the top, absent in a nested map, index past the two
    // elements, index that is no number, a step below an int, a step below a string, and no key at
    // all.
    const std::vector<std::string> missing = {"nope",      "qx.nope",      "qx.list.2", "qx.list.x",
                                              "flat.more", "qx.name.more", ""};
    for (const auto& key : missing) {
        // The exception type is left open for the mixed failures; only the absent nested key is
        // held to std::out_of_range, after the loop.
        EXPECT_ANY_THROW(map.AtCompoundKey(key)) << key;
        EXPECT_EQ(map.AtCompoundKey(key, Any(std::string("default"))).ToString(), "default") << key;
    }
    EXPECT_THROW(map.AtCompoundKey("qx.nope"), std::out_of_range);
}

TEST(AnyMap, KindsAndMapOperations) {
    AnyMap ci;
    ci["Key"] = 1;
    EXPECT_EQ(ci.count("KEY"), 1u);
    // emplace finds "Key" under another case, so it inserts nothing and the value stays 1.
    EXPECT_TRUE(ci.emplace("key", 2).second == false);
    EXPECT_EQ(ci.at("kEy").ToString(), "1");
    EXPECT_THROW(ci.at("other"), std::out_of_range);
    EXPECT_EQ(ci.GetType(), AnyMap::UNORDERED_MAP_CASEINSENSITIVE_KEYS);

    // The ordered kind tells case apart and sorts its keys, so "a" comes first although "b" went
    // in earlier.
    AnyMap ordered(AnyMap::ORDERED_MAP);
    ordered["b"] = 2;
    ordered.insert({"a", Any(1)});
    EXPECT_EQ(ordered.count("A"), 0u);
    EXPECT_EQ(ordered.begin()->first, "a");
    EXPECT_EQ(ordered.size(), 2u);
    EXPECT_NE(ordered.find("b"), ordered.end());
}

TEST(LDAPFilter, MatchesPropertyMaps) {
    AnyMap props;
    props["name"] = std::string("alpha");
    props["Count"] = 3;
    props["enabled"] = true;
    props["tags"] = std::vector<std::string>{"red", "green"};

    struct Case {
        const char* filter;
        bool matches;
    };
    // Attribute names match in any case, so count finds Count. A list attribute matches when one
    // element does, as green does in tags, and =* asks only whether the attribute is present.
    const std::vector<Case> cases = {
        {"(name=alpha)", true},
        {"(NAME=alpha)", true},
        {"(name=beta)", false},
        {"(name=*)", true},
        {"(missing=*)", false},
        {"(count=3)", true},
        {"(count>=2)", true},
        {"(count<=2)", false},
        {"(enabled=true)", true},
        {"(tags=green)", true},
        {"(name=al*)", true},
        {"(&(name=alpha)(count=3))", true},
        {"(&(name=alpha)(count=4))", false},
        {"(|(name=beta)(count=3))", true},
        {"(|(name=beta)(count=4))", false},
        {"(!(name=beta))", true},
        {"(!(name=alpha))", false},
        {" ( & (name=alpha) (!(missing=*)) ) ", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LDAPFilter(c.filter).Match(props), c.matches) << c.filter;
    }
    // The text is rebuilt without the optional blanks, so it differs from the input.
    EXPECT_EQ(LDAPFilter(" ( & (name=alpha) (!(missing=*)) ) ").ToString(),
              "(&(name=alpha)(!(missing=*)))");
    // A default-constructed filter converts to false and has no text; a parsed one converts to
    // true.
    EXPECT_FALSE(LDAPFilter());
    EXPECT_EQ(LDAPFilter().ToString(), "");
    EXPECT_TRUE(LDAPFilter("(a=b)"));
}

TEST(LDAPFilter, NestingIsBoundedWhateverTheLength) {
    // Two levels give (!(!(a=b))).
    const auto nested = [](int levels) {
        std::string filter;
        for (int i = 0; i < levels; ++i) {
            filter += "(!";
        }
        filter += "(a=b)";
        return filter + std::string(static_cast<std::size_t>(levels), ')');
    };
    // The comparison is a level too, so 99 negations make exactly 100, the deepest accepted. On an
    // empty map (a=b) is false, and an odd number of negations turns that into true.
    EXPECT_TRUE(LDAPFilter(nested(99)).Match(AnyMap(AnyMap::UNORDERED_MAP)));
    // 100 negations are the first count refused; 200000, a text of 600005 characters, must end in
    // the same error.
    for (const int levels : {100, 200000}) {
        try {
            LDAPFilter filter(nested(levels));
            ADD_FAILURE() << "accepted " << levels << " levels";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("nest deeper than 100 levels"), std::string::npos)
                << levels;
        }
    }
}

TEST(LDAPFilter, MalformedFiltersSayWhatIsWrong) {
    struct Case {
        const char* filter;
        const char* problem;
    };
    // Only a fragment of each message is compared, so the wording around it may change. The last
    // filter ends in a single backslash with nothing after it to escape.
    const std::vector<Case> cases = {
        {"", "empty"},
        {"name=alpha", "expected '('"},
        {"(name=alpha", "missing ')'"},
        {"(=alpha)", "missing attribute"},
        {"(name)", "missing operator"},
        {"(&)", "at least one operand"},
        {"(!)", "needs an operand"},
        {"(a=b))", "unexpected characters"},
        {"(a>b)", "invalid operator"},
        {"(a=b\\", "dangling"},
    };
    for (const auto& c : cases) {
        try {
            LDAPFilter filter(c.filter);
            ADD_FAILURE() << "accepted: " << c.filter;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos)
                << c.filter << " -> " << e.what();
        }
    }
}

}  // namespace
