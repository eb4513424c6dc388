/*
 * Checks that an Address returns its names in the order given, that a default one has none, and
 * that a null name is refused.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "connector/Address.hpp"

namespace {

using Names = std::vector<std::string>;

TEST(Address, KeepsTheNamesInOrderThroughCopies) {
    const connector::Address three("a", "b", "c");
    const connector::Address four("a", "b", "c", "d");
    const connector::Address five("e", "d", "c", "b", "a");
    EXPECT_EQ(three.names(), (Names{"a", "b", "c"}));
    EXPECT_EQ(four.names(), (Names{"a", "b", "c", "d"}));
    EXPECT_EQ(five.names(), (Names{"e", "d", "c", "b", "a"}));
    EXPECT_TRUE(connector::Address().names().empty());

    connector::Address copy(five);
    EXPECT_EQ(copy.names(), five.names());
    copy = three;
    EXPECT_EQ(copy.names(), three.names());
    // Overwriting the copy must leave the object it was copied from unchanged.
    EXPECT_EQ(five.names().front(), "e");

    EXPECT_THROW(connector::Address("a", nullptr, "c"), std::invalid_argument);
}

}  // namespace
