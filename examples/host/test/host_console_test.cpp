// RecordConsole and FrameworkMessages: what the host shows of the connector's records and the
// framework's messages.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "HostConsole.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace example {
namespace {

namespace sev = foundation::log::severity;

// Checks what RecordConsole, FrameworkMessages and componentFailure do by comparing exact text. A
// HostConsole test builds a console on a string stream, logs through the fixture's logger and
// reads the stream back. Logger and console are not handed to each other, so each test builds its
// console before it records. The FrameworkMessages tests write to the object's own stream instead
// and look at the lines it keeps.
class HostConsole : public ::testing::Test {
  protected:
    foundation::log::basic_diagnostic_logger log{"connector::host_test"};

    void record(int severity, const std::string& message) {
        FOUNDATION_LOG(log, severity) << message;
    }
};

// The routine record is missing from the expected text, and the second "bad value" is too.
// "another bad value" has the same severity and still gets through, so a repeat is judged by its
// message and not by its severity. Errors are exempt: "failed" comes out twice.
TEST_F(HostConsole, QuietShowsWarningsOnceAndErrorsEachTime) {
    std::ostringstream out;
    RecordConsole console(out, false);
    record(sev::progress, "routine");
    record(sev::survived, "bad value");
    record(sev::survived, "bad value");
    record(sev::survived, "another bad value");
    record(sev::error, "failed");
    record(sev::error, "failed");
    EXPECT_EQ(out.str(),
              "[warning] connector::host_test: bad value\n"
              "[warning] connector::host_test: another bad value\n"
              "[error] connector::host_test: failed\n"
              "[error] connector::host_test: failed\n");
}

TEST_F(HostConsole, VerboseShowsEveryRecord) {
    std::ostringstream out;
    RecordConsole console(out, true);
    record(sev::progress, "routine");
    record(sev::survived, "bad value");
    record(sev::survived, "bad value");
    EXPECT_EQ(out.str(),
              "[progress] connector::host_test: routine\n"
              "[warning] connector::host_test: bad value\n"
              "[warning] connector::host_test: bad value\n");
}

TEST_F(HostConsole, HeldRecordsAreShownOnReleaseOrDroppedForTheFirstError) {
    struct Case {
        const char* label;
        bool release;
        std::string shown;
        std::string firstError;
    };
    // A release has to give the held records back in the order they were made. dropHeld returns
    // the bare message, "cause", without severity or channel, and not the later "consequence".
    // "later" is printed in both cases, so either call also ends the hold.
    const Case cases[] = {
        {"released", true,
         "[warning] connector::host_test: early\n[error] connector::host_test: cause\n"
         "[error] connector::host_test: consequence\n[warning] connector::host_test: later\n",
         ""},
        {"dropped", false, "[warning] connector::host_test: later\n", "cause"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        RecordConsole console(out, false);
        console.hold();
        record(sev::survived, "early");
        record(sev::error, "cause");
        record(sev::error, "consequence");
        // Checked before the release or drop, since afterwards held text could not be told from
        // text printed at once.
        EXPECT_EQ(out.str(), "") << c.label;
        std::string first;
        if (c.release) {
            console.release();
        } else {
            first = console.dropHeld();
        }
        record(sev::survived, "later");
        EXPECT_EQ(out.str(), c.shown) << c.label;
        EXPECT_EQ(first, c.firstError) << c.label;
    }
}

// Verbose output ignores the hold, yet dropHeld still has an answer: "cause", the first error,
// although a progress record came before it.
TEST_F(HostConsole, VerboseShowsHeldRecordsAtOnceAndStillTellsTheFirstError) {
    std::ostringstream out;
    RecordConsole console(out, true);
    console.hold();
    record(sev::progress, "routine");
    record(sev::error, "cause");
    record(sev::error, "consequence");
    EXPECT_EQ(out.str(),
              "[progress] connector::host_test: routine\n[error] connector::host_test: cause\n"
              "[error] connector::host_test: consequence\n");
    EXPECT_EQ(console.dropHeld(), "cause");
}

TEST(FrameworkMessages, KeepsTheLastLinesAndShowsThemOnlyWhenVerbose) {
    for (const bool verbose : {false, true}) {
        std::ostringstream out;
        // With a limit of 2, three finished lines leave "two" and "three". The newline inside
        // "one\ntwo" ends a line just as std::endl does, and "unfinished" has no line end, so it
        // is neither shown nor kept.
        FrameworkMessages messages(out, verbose, 2);
        messages.stream() << "one\ntwo" << std::endl << "three" << std::endl << "unfinished";
        EXPECT_EQ(out.str(), verbose ? "one\ntwo\nthree\n" : "") << verbose;
        EXPECT_EQ(messages.lines(), (std::vector<std::string>{"two", "three"})) << verbose;
    }
}

TEST(FrameworkMessages, ComponentFailureIsTheLastReasonGivenForTheBundle) {
    struct Case {
        const char* label;
        std::string lines;
        std::string reason;
    };
    // The name has to match as a whole: "bb_one" contains "b_one", so a plain search for the name
    // would wrongly find a reason there. No match gives an empty reason.
    const Case cases[] = {
        {"one failure", "Component a::B could not be created: bad value (bundle b_one)\n",
         "bad value"},
        {"the last of two",
         "Component a::B could not be created: first (bundle b_one)\n"
         "Component a::B could not be created: second (bundle b_one)\n",
         "second"},
        {"another bundle's", "Component a::B could not be created: bad (bundle b_two)\n", ""},
        {"a bundle whose name ends the same",
         "Component a::B could not be created: bad (bundle bb_one)\n", ""},
        {"another message", "Component a::B failed to deactivate: bad (bundle b_one)\n", ""},
        {"none", "", ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        FrameworkMessages messages(out, false);
        messages.stream() << c.lines;
        EXPECT_EQ(componentFailure(messages, "b_one"), c.reason) << c.label;
    }
}

}  // namespace
}  // namespace example
