// The page channel's limits as the environment sets them, and values that are refused by name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "MessagingComponent.hpp"
#include "connector/testing/EnvGuard.hpp"

namespace connector::messaging {
namespace {

// Sets no variable itself, so it holds only where the process environment leaves these variables
// unset. The shifts are byte counts: 1u << 20 is 1048576, 8u << 20 is 8388608 and 128u << 20 is
// 134217728.
TEST(MessagingSettings, DefaultsStandWithoutTheVariables) {
    const MessagingSettings settings = messagingSettingsFromEnvironment();
    EXPECT_EQ(settings.limits.maxMessageBytes, 1u << 20);
    EXPECT_EQ(settings.limits.maxQueuedMessages, 1024u);
    EXPECT_EQ(settings.limits.maxQueuedBytes, 8u << 20);
    EXPECT_EQ(settings.limits.pingIntervalMs, 30000u);
    EXPECT_EQ(settings.limits.missedPongs, 2u);
    EXPECT_EQ(settings.hub.maxChannelsPerPage, 256u);
    EXPECT_EQ(settings.limits.maxTotalQueuedBytes, 128u << 20);
    EXPECT_EQ(settings.hub.sessionCheckPeriod, std::chrono::seconds(30));
}

// Each row sets one variable, reads all the settings afresh and checks either the one field that
// `field` picks out or the refusal.
TEST(MessagingSettings, EachVariableSetsItsLimitOrIsRefusedByName) {
    struct Case {
        const char* variable;
        const char* value;
        // Zero is a real expected value, as in the ping row "0", so a refusal needs the empty
        // optional and not a sentinel number.
        std::optional<std::uint64_t> read;  // nothing: refused
        // A plain function pointer: the lambdas below convert to it only as long as they capture
        // nothing.
        std::uint64_t (*field)(const MessagingSettings&);
    };
    const auto message = [](const MessagingSettings& s) -> std::uint64_t {
        return s.limits.maxMessageBytes;
    };
    const auto queued = [](const MessagingSettings& s) -> std::uint64_t {
        return s.limits.maxQueuedMessages;
    };
    const auto bytes = [](const MessagingSettings& s) -> std::uint64_t {
        return s.limits.maxQueuedBytes;
    };
    // The variable is in seconds but the field in milliseconds, so "5" is expected to read as
    // 5000.
    const auto ping = [](const MessagingSettings& s) -> std::uint64_t {
        return s.limits.pingIntervalMs;
    };
    const auto channels = [](const MessagingSettings& s) -> std::uint64_t {
        return s.hub.maxChannelsPerPage;
    };
    const auto total = [](const MessagingSettings& s) -> std::uint64_t {
        return s.limits.maxTotalQueuedBytes;
    };
    const auto check = [](const MessagingSettings& s) -> std::uint64_t {
        return static_cast<std::uint64_t>(s.hub.sessionCheckPeriod.count());
    };
    // Several refused values sit just past a power of two: 1073741825 is 2^30 + 1, 65537 is 2^16 +
    // 1 and 17179869185 is 2^34 + 1, whose neighbour 2^34 is accepted. The 23-digit ping value
    // does not fit in 64 bits.
    const std::vector<Case> cases = {
        {kMaxMessageBytesVariable, "65536", 65536, message},
        {kMaxMessageBytesVariable, "0", std::nullopt, message},
        {kMaxMessageBytesVariable, "1073741825", std::nullopt, message},
        {kQueueMessagesVariable, "16", 16, queued},
        {kQueueMessagesVariable, "16 ", std::nullopt, queued},
        {kQueueBytesVariable, "1048576", 1048576, bytes},
        {kQueueBytesVariable, "1MiB", std::nullopt, bytes},
        {kPingSecondsVariable, "0", 0, ping},
        {kPingSecondsVariable, "5", 5000, ping},
        {kPingSecondsVariable, "-5", std::nullopt, ping},
        {kPingSecondsVariable, "99999999999999999999999", std::nullopt, ping},
        {kChannelsPerPageVariable, "1", 1, channels},
        {kChannelsPerPageVariable, "65537", std::nullopt, channels},
        {kTotalQueueBytesVariable, "17179869184", std::uint64_t{1} << 34, total},
        {kTotalQueueBytesVariable, "17179869185", std::nullopt, total},
        {kTotalQueueBytesVariable, "0", std::nullopt, total},
        {kSessionCheckSecondsVariable, "0", 0, check},
        {kSessionCheckSecondsVariable, "5", 5000, check},
        {kSessionCheckSecondsVariable, "86401", std::nullopt, check},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        // Must stay in scope until the settings have been read below, in either branch.
        connector::testing::EnvGuard guard(c.variable, std::string(c.value));
        if (c.read) {
            EXPECT_EQ(c.field(messagingSettingsFromEnvironment()), *c.read);
            continue;
        }
        try {
            messagingSettingsFromEnvironment();
            // Reached only when nothing was thrown; it is non-fatal, so the remaining rows still
            // run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.variable));
            // The quotes make the match exact: '0' cannot be satisfied by a digit inside another
            // number, and the trailing space of "16 " has to appear.
            EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("'") + c.value + "'"));
        }
    }
}

}  // namespace
}  // namespace connector::messaging
