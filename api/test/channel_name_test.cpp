/*
 * Runs isChannelName over a table of names and states which it has to accept: 1 to 128 characters
 * of lower-case letters, digits, dots, dashes and underscores.
 */
#include "connector/messaging/MessageService.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace connector::messaging {
namespace {

TEST(ChannelName, OnlyShortDottedLowerCaseAsciiIsAName) {
    struct Case {
        const char* label;
        std::string channel;
        bool name;
    };
    // The NUL case passes its length of 6, because a plain literal would end at the NUL and become
    // the valid name demo.
    const std::vector<Case> cases = {
        {"dotted", "demo.clock", true},
        {"every kind of character", "a-z_0.9", true},
        {"one character", "x", true},
        {"the longest", std::string(128, 'c'), true},
        {"empty", "", false},
        {"one byte too long", std::string(129, 'c'), false},
        {"a capital", "Demo", false},
        {"a blank", "demo clock", false},
        {"a slash", "demo/clock", false},
        {"a colon", "demo:clock", false},
        {"a NUL", std::string("demo\0x", 6), false},
        {"non-ASCII", "d\xC3\xA9mo", false},
        {"a quote", "demo\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(isChannelName(c.channel), c.name);
    }
}

}  // namespace
}  // namespace connector::messaging
