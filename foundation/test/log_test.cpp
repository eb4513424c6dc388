/*
 * Exercises the channel loggers and their sinks by writing records through the logging macros and
 * examining what a capture, a string stream or the redirected standard streams received. A
 * statement has to pass the enabled tests before its message is built; a traced scope writes an
 * entry and an exit record and indents what is logged between them. Sinks and the enabled flag of
 * the Boost.Log core belong to the whole process, so a test that adds a console sink or switches
 * the core off undoes this before it ends.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/log/core/core.hpp>

#include "connector/testing/LogCapture.hpp"
#include "connector/testing/OutputCapture.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "foundation/log/console_sink.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace {

namespace sev = foundation::log::severity;
using connector::testing::LogCapture;
using foundation::log::basic_diagnostic_logger;

// Each test uses its own channel: masks are process-wide per channel.
std::string channelFor(const char* name) {
    return std::string("test::log::") + name;
}

// The compiler's own spelling of traced's signature, which the trace records must carry.
std::string tracedSignature;

// With a mask that allows tracing, one call yields three records: the entry, "inside" one level
// deeper, and the exit. With `fail` set the exception starts after "inside" is written, so the
// exit record is written by unwinding.
void traced(const basic_diagnostic_logger& logger, bool fail) {
    tracedSignature = BOOST_CURRENT_FUNCTION;
    FOUNDATION_TRACE_FUNCTION(logger);
    FOUNDATION_LOG(logger, sev::progress) << "inside";
    if (fail) {
        throw std::runtime_error("boom");
    }
}

TEST(Logger, RecordCarriesChannelSeverityIndentAndMessage) {
    LogCapture capture;
    basic_diagnostic_logger logger(channelFor("attrs"));
    FOUNDATION_LOG(logger, sev::survived) << "value " << 42;

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].channel, channelFor("attrs"));
    // 256 is the numeric value of sev::survived.
    EXPECT_EQ(records[0].severity, 256);
    EXPECT_EQ(records[0].indent, 0u);
    EXPECT_EQ(records[0].message, "value 42");
}

// Records written while another one's message is built (a traced call among them) leave the
// outer record its own severity and indent.
TEST(Logger, RecordsWrittenWhileAMessageIsBuiltLeaveTheOuterRecordIntact) {
    LogCapture capture;
    basic_diagnostic_logger logger(channelFor("nested"));
    // Lets the trace records through as well, which the default mask drops; without this only
    // "inside", "inner" and "outer" would arrive.
    foundation::log::setChannelMask(channelFor("nested"), 0xFFFF);
    const auto message = [&] {
        traced(logger, false);
        FOUNDATION_LOG(logger, sev::error) << "inner";
        return "outer";
    };
    FOUNDATION_LOG(logger, sev::survived) << message();

    const auto records = capture.records();
    // The order is entry, "inside", exit, "inner", "outer": the outer record comes last because
    // its message is complete only after the nested statements have run.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[1].message, "inside");
    EXPECT_EQ(records[1].indent, 1u);
    EXPECT_EQ(records[3].message, "inner");
    EXPECT_EQ(records[3].severity, sev::error);
    EXPECT_EQ(records[4].message, "outer");
    EXPECT_EQ(records[4].severity, sev::survived);
    EXPECT_EQ(records[4].indent, 0u);
}

TEST(Logger, DefaultMaskAllowsAllButTraceRecords) {
    basic_diagnostic_logger logger(channelFor("default"));
    // Each severity is one bit of the mask, and 0x31C is 4 + 8 + 16 + 256 + 512. The trace bits 32
    // (entry) and 64 (exit) are left out.
    EXPECT_EQ(logger.mask(), 0x31Cu);
    for (int s : {4, 8, 16, 256, 512}) {
        EXPECT_TRUE(logger.enabled(s)) << s;
    }
    for (int s : {32, 64}) {
        EXPECT_FALSE(logger.enabled(s)) << s;
    }
}

TEST(Logger, DisabledSeverityNeverBuildsTheMessage) {
    LogCapture capture;
    basic_diagnostic_logger logger(channelFor("disabled"));
    foundation::log::setChannelMask(channelFor("disabled"), 0);
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("text");
    };
    // The streamed operands are evaluated only once the severity is known to be enabled, so costly
    // arguments or ones with side effects do nothing on a masked channel.
    FOUNDATION_LOG(logger, sev::progress) << expensive();
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.records().empty());
}

TEST(Logger, ChannelMaskAppliesToPresentAndFutureLoggersOfThatChannelOnly) {
    const auto channel = channelFor("mask");
    basic_diagnostic_logger before(channel);
    basic_diagnostic_logger other(channelFor("mask-other"));
    // `before` already exists at this point and `after` does not: the mask has to reach existing
    // loggers of the channel and also be remembered for later ones.
    foundation::log::setChannelMask(channel, 0x20);
    basic_diagnostic_logger after(channel);

    EXPECT_EQ(before.mask(), 0x20u);
    EXPECT_EQ(after.mask(), 0x20u);
    EXPECT_EQ(other.mask(), 0x31Cu);
}

TEST(Logger, RecordWhoseMessageThrowsIsDropped) {
    LogCapture capture;
    basic_diagnostic_logger logger(channelFor("throwing"));
    auto failing = []() -> std::string { throw std::runtime_error("no message"); };
    // The exception leaves the statement when "partial " is already streamed. The unfinished
    // record must be discarded and the logger must stay usable, so that "next" arrives alone and
    // without leftover text.
    EXPECT_THROW(FOUNDATION_LOG(logger, sev::progress) << "partial " << failing(),
                 std::runtime_error);
    FOUNDATION_LOG(logger, sev::progress) << "next";
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"next"});
}

TEST(Logger, CoreDisabledTakesNoLoggerLock) {
    basic_diagnostic_logger logger(channelFor("core-off"));
    std::promise<void> locked;
    std::promise<void> release;
    // Keeps the logger's lock on another thread until `release` is set. Waiting for `locked` makes
    // sure that the lock is really held before the statement under test runs.
    std::thread holder([&] {
        const foundation::core::sync::LockGuard guard(logger.lock());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();

    boost::log::core::get()->set_logging_enabled(false);
    int evaluated = 0;
    // Would block on the held lock if the statement went past the core's enabled test.
    FOUNDATION_LOG(logger, sev::progress) << ++evaluated;
    // The flag affects every logger in the process, so leaving it off would silence the tests that
    // follow.
    boost::log::core::get()->set_logging_enabled(true);

    // Must come before the join, since the holder thread ends only after this signal.
    release.set_value();
    holder.join();
    EXPECT_EQ(evaluated, 0);
}

TEST(Logger, ManyThreadsLogConcurrently) {
    LogCapture capture;
    basic_diagnostic_logger logger(channelFor("threads"));
    constexpr int threads = 8;
    constexpr int perThread = 50;
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        // `t` is copied because the loop goes on changing it while the workers run; what is
        // captured by reference outlives them, as they are joined below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                FOUNDATION_LOG(logger, sev::progress) << t << ':' << i;
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // 8 threads times 50 records make 400. Only the count is checked, because the order between
    // threads is not fixed.
    EXPECT_EQ(capture.records().size(), static_cast<std::size_t>(threads * perThread));
}

class TraceScope : public ::testing::Test {
  protected:
    // The mask becomes 0x37C, the default severities plus both trace bits. It is set before each
    // test because some tests here narrow it, and the channel keeps its mask for the next logger.
    void SetUp() override { foundation::log::setChannelMask(channel, 0x31C | 0x20 | 0x40); }

    // Must stay declared before `logger`, which is constructed from it: members are initialised in
    // order of declaration.
    const std::string channel = channelFor("trace");
    basic_diagnostic_logger logger{channel};
    LogCapture capture;
};

TEST_F(TraceScope, WritesEntryAndExitWithSignatureAndIndentsInnerRecords) {
    traced(logger, false);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].severity, 32);
    EXPECT_NE(records[0].message.find(tracedSignature), std::string::npos) << records[0].message;
    // Guards the check above, since searching for an empty signature would succeed in any message.
    EXPECT_NE(tracedSignature.find("traced(const foundation::log::basic_diagnostic_logger"),
              std::string::npos);
    EXPECT_EQ(records[0].indent, 0u);
    EXPECT_EQ(records[1].message, "inside");
    EXPECT_EQ(records[1].indent, 1u);
    EXPECT_EQ(records[2].severity, 64);
    EXPECT_EQ(records[2].message, records[0].message);
    // The entry is written before the indent rises and the exit after it has fallen, so both stand
    // at 0 around the record at 1.
    EXPECT_EQ(records[2].indent, 0u);
}

TEST_F(TraceScope, ExitByExceptionAppendsThrowMarker) {
    EXPECT_THROW(traced(logger, true), std::runtime_error);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].message, records[0].message + " [throw]");
}

// Makes a traced call from its destructor, which unwinding runs when it leaves by exception.
struct TracesOnDestruction {
    // Held by reference, so the logger must outlive this object.
    const basic_diagnostic_logger& logger;
    bool fail;
    ~TracesOnDestruction() {
        // An exception that left the destructor would end the program, so the one thrown with
        // `fail` is caught here.
        try {
            traced(logger, fail);
        } catch (const std::runtime_error&) {
        }
    }
};

// The marker follows whatever exception is in flight when the call leaves, not only one that
// the traced call itself started.
TEST_F(TraceScope, ExitMarkerFollowsAnyExceptionPropagatingAtExit) {
    struct Case {
        const char* label;
        std::function<void()> run;
        bool marked;
    };
    // Builds a case body in which `traces` is destroyed while the logic_error unwinds, so the
    // traced call runs from start to end with another exception in flight.
    const auto unwinding = [this](bool fail) {
        return [this, fail] {
            try {
                const TracesOnDestruction traces{logger, fail};
                throw std::logic_error("unwinding");
            } catch (const std::logic_error&) {
            }
        };
    };
    const Case cases[] = {
        {"returns normally", [this] { traced(logger, false); }, false},
        {"returns normally from a destructor run by unwinding", unwinding(false), true},
        {"throws from a destructor run by unwinding", unwinding(true), true},
        {"returns normally inside a handler: the exception is caught, not propagating",
         [this] {
             try {
                 throw std::logic_error("caught");
             } catch (const std::logic_error&) {
                 traced(logger, false);
             }
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share the fixture's capture, and the count of three below holds only if it
        // starts empty.
        capture.clear();
        c.run();
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].severity, sev::trace_entry);
        EXPECT_EQ(records[1].message, "inside");
        EXPECT_EQ(records[2].severity, sev::trace_exit);
        EXPECT_EQ(records[2].message, records[0].message + (c.marked ? " [throw]" : ""));
        // The depth must return to 0 on every way out, or later records of this logger would be
        // indented too far.
        EXPECT_EQ(logger.indentation().depth(), 0u);
    }
}

TEST_F(TraceScope, TracingOffAtEntryWritesNothingEvenIfEnabledBeforeExit) {
    foundation::log::setChannelMask(channel, 0x31C);
    {
        FOUNDATION_TRACE_FUNCTION(logger);
        // What was decided at entry holds for the whole scope. No entry record was written and the
        // indent was not raised, so the exit must neither write a record nor lower the indent.
        foundation::log::setChannelMask(channel, 0x31C | 0x20 | 0x40);
        EXPECT_EQ(logger.indentation().depth(), 0u);
    }
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(TraceScope, ExitRecordIsWrittenEvenIfTracingWasSwitchedOffInside) {
    {
        FOUNDATION_TRACE_FUNCTION(logger);
        // The reverse case: the entry record is out, so its exit record must follow and the indent
        // must fall again, although the mask now refuses severity 64.
        foundation::log::setChannelMask(channel, 0x31C);
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].severity, 64);
    EXPECT_EQ(logger.indentation().depth(), 0u);
}

TEST(ConsoleSink, FormatsSeverityChannelIndentAndMessage) {
    std::ostringstream out;
    auto sink = foundation::log::addConsoleSink(out);
    const auto channel = channelFor("console");
    // The trace bits are needed here because a scope that is not traced would not indent "hello".
    foundation::log::setChannelMask(channel, 0x31C | 0x20 | 0x40);
    basic_diagnostic_logger logger(channel);
    {
        FOUNDATION_TRACE_FUNCTION(logger);
        FOUNDATION_LOG(logger, sev::progress) << "hello";
    }
    // The core holds on to the sink until it is removed, while the stream it writes to is local to
    // this test.
    boost::log::core::get()->remove_sink(sink);
    // One level of indent shows as two extra spaces, hence three after the colon. The text is
    // searched rather than compared because the entry and exit records are in the stream too.
    EXPECT_NE(out.str().find("[progress] test::log::console:   hello\n"), std::string::npos)
        << out.str();
}

TEST(ConsoleSink, WritesOnlyTheSeveritiesItWasGiven) {
    std::ostringstream out;
    // The severities combine as bits and act in addition to the channel's mask: "routine" passes
    // the default mask but not the sink.
    auto sink = foundation::log::addConsoleSink(out, sev::survived | sev::error);
    const auto channel = channelFor("consoleFilter");
    basic_diagnostic_logger logger(channel);
    FOUNDATION_LOG(logger, sev::progress) << "routine";
    FOUNDATION_LOG(logger, sev::survived) << "odd";
    FOUNDATION_LOG(logger, sev::error) << "broken";
    boost::log::core::get()->remove_sink(sink);
    EXPECT_EQ(
        out.str(),
        "[warning] test::log::consoleFilter: odd\n[error] test::log::consoleFilter: broken\n");
}

// Without a sink of the host's, Boost.Log would print every record on standard output; the
// loggers' own fallback writes only the warnings and errors, on standard error, and only those
// that no sink takes.
TEST(Fallback, WarningsAndErrorsThatNoSinkTakesGoToStandardErrorAndNothingToStandardOutput) {
    struct Case {
        const char* label;
        // Returns a handle that removes the sink when destroyed, or an empty pointer if the case
        // installs none.
        std::function<std::shared_ptr<void>(std::ostringstream& hostText)> installHostSink;
        std::string standardError;
        std::string hostText;  // what the host's console sink, if any, wrote
    };
    const std::string warning = "[warning] test::log::fallback: survived\n";
    const std::string error = "[error] test::log::fallback: broken\n";
    const auto consoleSink = [](std::uint32_t severities) {
        return [severities](std::ostringstream& hostText) -> std::shared_ptr<void> {
            auto sink = foundation::log::addConsoleSink(hostText, severities);
            // The handle owns no object and exists for its deleter, which shared_ptr runs even
            // when the pointer it was given is null.
            return std::shared_ptr<void>(
                nullptr, [sink](void*) { boost::log::core::get()->remove_sink(sink); });
        };
    };
    // The warning and the error each end up in exactly one place. With a sink for errors only, the
    // error goes to the host's text, the warning falls back to standard error, and the three
    // routine records appear nowhere.
    const Case cases[] = {
        {"no sink", [](std::ostringstream&) { return std::shared_ptr<void>(); }, warning + error,
         ""},
        {"a sink that takes everything", consoleSink(~0u), "",
         "[notice] test::log::fallback: notice\n[progress] test::log::fallback: progress\n"
         "[exception] test::log::fallback: exception\n" +
             warning + error},
        {"a sink that takes errors only", consoleSink(sev::error), warning, error},
    };
    const auto channel = channelFor("fallback");
    basic_diagnostic_logger logger(channel);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::ostringstream hostText;
        std::string standardOutput;
        std::string standardError;
        {
            // Lives only in this block, so the sink is gone before `hostText` is destroyed and
            // before the next case installs its own.
            const auto hostSink = c.installHostSink(hostText);
            connector::testing::OutputCapture out(STDOUT_FILENO);
            connector::testing::OutputCapture err(STDERR_FILENO);
            FOUNDATION_LOG(logger, sev::notice) << "notice";
            FOUNDATION_LOG(logger, sev::progress) << "progress";
            FOUNDATION_LOG(logger, sev::exception) << "exception";
            FOUNDATION_LOG(logger, sev::survived) << "survived";
            FOUNDATION_LOG(logger, sev::error) << "broken";
            // Both captures finish before the expectations, so that GoogleTest's report of a
            // failure is not swallowed. They end in the reverse order of their start.
            standardError = err.finish();
            standardOutput = out.finish();
        }
        EXPECT_EQ(standardOutput, "");
        EXPECT_EQ(standardError, c.standardError);
        EXPECT_EQ(hostText.str(), c.hostText);
    }
}

}  // namespace
