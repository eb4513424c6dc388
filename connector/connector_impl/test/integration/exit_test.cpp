#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "connector/testing/ChildProcess.hpp"
#include "connector/testing/RawConnection.hpp"
#include "support/EndpointFixture.hpp"

namespace connector::test {
namespace {

#ifdef CONNECTOR_EXIT_CHILD
constexpr const char* exitChild = CONNECTOR_EXIT_CHILD;
#else
constexpr const char* exitChild = "";
#endif

// How long a child may take from its start to its end. Generous: it only turns a hang at exit
// into a failure.
constexpr std::chrono::seconds exitBound{60};

// A child process with a pipe to its standard input, one from its descriptor 3, and its
// standard output and error in files.
class Child {
  public:
    Child(const std::vector<std::string>& arguments, const std::filesystem::path& output,
          const std::filesystem::path& errors)
        : process_(
              arguments.front(), {arguments.begin() + 1, arguments.end()},
              {testing::ChildProcess::Stream::input(0), testing::ChildProcess::Stream::output(3),
               testing::ChildProcess::Stream::toFile(1, output.string()),
               testing::ChildProcess::Stream::toFile(2, errors.string())}) {}

    // One line from the child's descriptor 3, without its line feed ("" at its end).
    std::string readLine() {
        std::string line = testing::readLine(process_.end(3));
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        return line;
    }
    void closeInput() { process_.close(0); }
    void tell() {
        (void)!::write(process_.end(0), "\n", 1);
        closeInput();
    }
    // The wait status, once the child has ended.
    int wait() { return process_.wait(); }
    void kill() { process_.kill(SIGKILL); }

  private:
    testing::ChildProcess process_;
};

// A connection that is open and says nothing, as a browser's idle preconnection does.
using SilentConnection = testing::RawConnection;

struct ExitOutcome {
    std::string port;
    bool silentConnected = false;
    int keptAliveStatus = 0;
    int status = 0;
};

constexpr const char* leakRecord = "Connector did not shutdown successfully, leaking it!";

class ProcessExit : public EndpointFixture, public ::testing::WithParamInterface<const char*> {
  protected:
    // Runs the child to its end while this process holds its connections. With `withSink` false
    // the child installs no log sink.
    ExitOutcome runChild(std::string& output, std::string& errorText, bool withSink = true);
};

ExitOutcome ProcessExit::runChild(std::string& output, std::string& errorText, bool withSink) {
    const auto outputFile = directory / "child-stdout.txt";
    const auto errors = directory / "child-stderr.txt";
    std::vector<std::string> arguments{exitChild, GetParam(), buildRoot};
    if (!withSink) {
        arguments.emplace_back("no-sink");
    }
    Child child(arguments, outputFile, errors);
    auto run = std::async(std::launch::async, [&child] {
        ExitOutcome outcome;
        outcome.port = child.readLine();
        if (outcome.port.empty()) {
            outcome.status = child.wait();
            return outcome;
        }
        const auto childPort = static_cast<std::uint16_t>(std::stoul(outcome.port));
        // One connection kept alive after a request, one that never speaks.
        static const Poco::Net::Context::Ptr client = new Poco::Net::Context(
            Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
        Poco::Net::HTTPSClientSession session("127.0.0.1", childPort, client);
        session.setKeepAlive(true);
        session.setTimeout(Poco::Timespan(30, 0));
        try {
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/",
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            request.setHost("127.0.0.1:" + outcome.port);
            request.setKeepAlive(true);
            session.sendRequest(request);
            Poco::Net::HTTPResponse response;
            std::string body;
            Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
            outcome.keptAliveStatus = response.getStatus();
        } catch (const std::exception&) {
        }
        SilentConnection silent(childPort);
        outcome.silentConnected = silent.connected();
        child.tell();
        outcome.status = child.wait();
        return outcome;
    });
    ExitOutcome outcome;
    if (run.wait_for(exitBound) != std::future_status::ready) {
        child.kill();
        run.wait();
        ADD_FAILURE() << "the child did not end within " << exitBound.count() << " s";
        outcome.status = -1;
    } else {
        outcome = run.get();
    }
    for (auto [file, text] : {std::pair{outputFile, &output}, std::pair{errors, &errorText}}) {
        std::ifstream in(file);
        text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return outcome;
}

// A host ends (returning from main, or through exit) while its connector runs and a client holds
// connections to the endpoint: the process ends within the bound, cleanly, without a sanitizer
// report on its standard error.
TEST_P(ProcessExit, EndsWhileAClientHoldsConnections) {
    if (std::string(exitChild).empty()) {
        GTEST_SKIP() << "the module is not part of this build";
    }
    std::string output;
    std::string errorText;
    const ExitOutcome outcome = runChild(output, errorText);

    EXPECT_FALSE(outcome.port.empty() || outcome.port == "0") << errorText;
    EXPECT_NE(outcome.keptAliveStatus, 0) << "the endpoint answered the first request";
    EXPECT_TRUE(outcome.silentConnected);
    EXPECT_TRUE(WIFEXITED(outcome.status))
        << "ended by signal " << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0)
        << "\n"
        << errorText;
    EXPECT_EQ(WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : -1, 0) << errorText;
    EXPECT_FALSE(contains(errorText, "Sanitizer")) << errorText;
    EXPECT_FALSE(contains(errorText, "runtime error:")) << errorText;
    EXPECT_TRUE(contains(output, "Shutdown starting, called by: ")) << "the exit hook ran";
}

// A connection held open does not make stopping its listener wait for the connection's
// time-out: the exit hook stops the connector instead of leaking it.
TEST_P(ProcessExit, StopsTheConnectorBeforeTheProcessEnds) {
    if (std::string(exitChild).empty()) {
        GTEST_SKIP() << "the module is not part of this build";
    }
    std::string output;
    std::string errorText;
    const ExitOutcome outcome = runChild(output, errorText);
    EXPECT_EQ(WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : -1, 0) << errorText;
    EXPECT_FALSE(contains(output, leakRecord));
    EXPECT_TRUE(contains(output, "Services stopped"));
}

// A host that installs no log sink: over a start and the stop at its end, none of the
// connector's records reaches standard output, and standard error gets only the warnings and
// errors, each with its severity's name.
TEST_P(ProcessExit, WithoutASinkOfTheHostsOnlyWarningsAndErrorsReachTheConsole) {
    if (std::string(exitChild).empty()) {
        GTEST_SKIP() << "the module is not part of this build";
    }
    // Refused at construction and again by the rebuild after the stop, at severity 256.
    environment.set("QXAPIKEY", "short");
    std::string output;
    std::string errorText;
    const ExitOutcome outcome = runChild(output, errorText, false);
    EXPECT_EQ(WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : -1, 0) << errorText;

    EXPECT_EQ(output, "");
    const std::string refusedKey =
        "[warning] connector::lifecycle: API key not enabled because of invalid key value\n";
    EXPECT_EQ(errorText, refusedKey + refusedKey);
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessExit, ::testing::Values("return", "exit"),
                         [](const auto& row) {
                             return std::string(row.param) == "return" ? "ReturnFromMain"
                                                                       : "ThroughExit";
                         });

}  // namespace
}  // namespace connector::test
