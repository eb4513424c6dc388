// The scripts a newcomer runs first, with every tool they could start replaced by a stub that
// writes its name and arguments to a log: what each script starts is read from that log.

#include <sys/stat.h>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HostProcess.hpp"
#include "connector/testing/TempDir.hpp"

namespace connector::host_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Scripts : public ::testing::Test {
  protected:
    Scripts() {
        fs::create_directories(stubs());
        // The package check finds everything installed; every other tool only tells it ran.
        stub("dpkg-query", "printf 'install ok installed'");
        stub("cmake", "exit 0");
        for (const char* tool : {"ctest", "ninja", "apt-get", "sudo", "clang-format",
                                 "clang-format-14", "git", "nproc"}) {
            stub(tool, "exit 97");
        }
        // What the scripts need to run at all.
        for (const char* tool : {"/bin/bash", "/usr/bin/dirname", "/usr/bin/grep"}) {
            fs::create_symlink(tool, stubs() / fs::path(tool).filename());
        }
    }

    fs::path stubs() const { return dir_ / "bin"; }
    fs::path calls() const { return dir_ / "calls.log"; }

    // Runs a script of the tree with `args`, with only the stubs on PATH, on a fresh log.
    int run(const std::string& script, const std::vector<std::string>& args, std::string& output) {
        std::ofstream(calls()).close();  // a fresh log
        std::vector<std::string> command{(fs::path(CONNECTOR_SOURCE_DIR) / script).string()};
        command.insert(command.end(), args.begin(), args.end());
        HostProcess process("/bin/bash", command, dir_ / "errors.log",
                            {"PATH=" + stubs().string(), "CONNECTOR_JOBS=2"});
        const int status = process.wait();
        output = process.transcript + readFile(dir_ / "errors.log");
        return status;
    }

  private:
    void stub(const std::string& name, const std::string& then) {
        const auto file = stubs() / name;
        std::ofstream(file) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << calls().string()
                            << "'\n"
                            << then << "\n";
        fs::permissions(file, fs::perms::owner_all);
    }

    connector::testing::TempDir temp_{"scripts-test"};
    const fs::path& dir_ = temp_.path();
};

TEST_F(Scripts, TestScriptAnswersHelpWithoutStartingAnything) {
    struct Case {
        const char* label;
        std::string arg;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {"--help", "--help", 0, "Usage: scripts/test.sh [--help]"},
        {"-h", "-h", 0, "Usage: scripts/test.sh [--help]"},
        {"an unknown argument", "--bogus", 2, "scripts/test.sh: unknown argument '--bogus'"},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(run("scripts/test.sh", {c.arg}, output), c.status) << c.label << "\n" << output;
        EXPECT_THAT(output, HasSubstr(c.output)) << c.label;
        EXPECT_EQ(readFile(calls()), "") << c.label;
    }
}

// The main job builds the host, which depends on the module and the bundles it loads, and
// nothing else; then starts it.
TEST_F(Scripts, MainScriptBuildsOnlyTheHost) {
    std::string output;
    run("scripts/main.sh", {"--help"}, output);  // the host, where one is built, prints its usage
    const std::string log = readFile(calls());
    std::istringstream lines(log);
    int builds = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("cmake --build ") == 0) {
            EXPECT_THAT(line, HasSubstr("/build/debug -j 2 --target connector_example_host"))
                << line;
            EXPECT_EQ(line.find("--target", line.find("--target") + 1), std::string::npos) << line;
            ++builds;
        }
    }
    EXPECT_EQ(builds, 1) << log << output;
}

}  // namespace
}  // namespace connector::host_test
