/*
 * Checks at run time, and once at compile time, which exported symbol names spellsComponent
 * accepts for an implementation class.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/bundle/Component.hpp"

namespace {

using connector::bundle::detail::spellsComponent;

// Declarative Services finds NewInstance_<symbol> by the manifest's implementation class with
// "::" written as "_"; only that spelling may pass.
TEST(ComponentExport, TheSymbolMustSpellTheImplementationClass) {
    struct Case {
        const char* label;
        const char* symbol;
        const char* implementation;
        bool spells;
    };
    // The symbol has to match in full. An underscore inside a name stands for itself, so
    // my_ns_Widget fits my_ns::Widget, and a single colon is no scope and matches no underscore.
    const std::vector<Case> cases = {
        {"plain class", "Widget", "Widget", true},
        {"one namespace", "my_Widget", "my::Widget", true},
        {"nested namespaces", "a_b_c_Widget", "a::b::c::Widget", true},
        {"underscore in a name", "my_ns_Widget", "my_ns::Widget", true},
        {"typo", "my_Wdget", "my::Widget", false},
        {"scope left as is", "my::Widget", "my::Widget", false},
        {"symbol too short", "my_", "my::Widget", false},
        {"symbol too long", "my_Widget_", "my::Widget", false},
        {"namespace left out", "Widget", "my::Widget", false},
        {"single colon", "my_Widget", "my:Widget", false},
        {"empty symbol", "", "my::Widget", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(spellsComponent(c.symbol, c.implementation), c.spells);
    }
    // Fails the build if the function stops being callable in a constant expression.
    static_assert(spellsComponent("my_Widget", "my::Widget"), "usable where the macro needs it");
}

}  // namespace
