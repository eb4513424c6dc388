// Creating the pair: processes that start at once make one pair and all use it, a process waits
// for the one that holds the lock, and a leftover pair is refused, not replaced.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CertificateSupport.hpp"
#include "connector/testing/ChildProcess.hpp"
#include "connector/testing/ErrorText.hpp"
#include "tls/TlsIdentity.hpp"

namespace connector::http::server::test {
namespace {

// What a test folder holds, by name.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(Certificates, ALeftoverPairThatDoesNotBelongTogetherIsRefusedNamingBoth) {
    const fs::path folder = freshFolder();
    TlsIdentity::loadOrCreate(folder / "cert.pem", folder / "key.p12");
    TlsIdentity::loadOrCreate(folder / "other.pem", folder / "other.p12");
    fs::rename(folder / "other.p12", folder / "key.p12");
    const std::string key = readAll(folder / "key.p12");
    fs::remove(folder / "other.pem");

    struct Row {
        const char* label;
        std::function<void()> leave;
    };
    const Row rows[] = {
        {"a key of another certificate", [] {}},
        {"a key without its certificate", [&] { fs::remove(folder / "cert.pem"); }},
    };
    for (const auto& row : rows) {
        row.leave();
        const std::string text = connector::testing::errorOf(
            [&] { TlsIdentity::loadOrCreate(folder / "cert.pem", folder / "key.p12"); });
        EXPECT_NE(text.find((folder / "cert.pem").string()), std::string::npos)
            << row.label << ": " << text;
        EXPECT_NE(text.find((folder / "key.p12").string()), std::string::npos)
            << row.label << ": " << text;
        EXPECT_NE(text.find("remove"), std::string::npos) << row.label << ": " << text;
        EXPECT_EQ(readAll(folder / "key.p12"), key) << row.label << ": the key stays";
    }
    EXPECT_FALSE(fs::exists(folder / "cert.pem")) << "no certificate was made for the lone key";
}

// --- processes that make the pair at once ---------------------------------------------------

// A helper process whose start is held back until its input closes; what it prints comes out
// on the pipe from its standard output.
std::unique_ptr<testing::ChildProcess> spawnHelper(const fs::path& certificate,
                                                   const fs::path& key) {
    return std::make_unique<testing::ChildProcess>(
        CERTIFICATE_PAIR_HELPER_PATH, std::vector<std::string>{certificate.string(), key.string()},
        std::vector<testing::ChildProcess::Stream>{
            testing::ChildProcess::Stream::input(STDIN_FILENO),
            testing::ChildProcess::Stream::output(STDOUT_FILENO)});
}
using testing::readLine;
using testing::readRest;

struct Outcome {
    int status = -1;
    std::string printed;
};

// Starts `count` helpers, lets them all go at once when every one is ready, and collects them.
std::vector<Outcome> raceHelpers(int count, const fs::path& certificate, const fs::path& key) {
    std::vector<std::unique_ptr<testing::ChildProcess>> helpers;
    for (int i = 0; i < count; ++i) {
        helpers.push_back(spawnHelper(certificate, key));
    }
    for (const auto& helper : helpers) {
        EXPECT_EQ(readLine(helper->end(STDOUT_FILENO)), "ready\n");
    }
    for (const auto& helper : helpers) {
        helper->close(STDIN_FILENO);
    }
    std::vector<Outcome> outcomes;
    for (const auto& helper : helpers) {
        Outcome outcome;
        outcome.printed = readRest(helper->end(STDOUT_FILENO));
        helper->close(STDOUT_FILENO);
        outcome.status = helper->exitCode();
        outcomes.push_back(outcome);
    }
    return outcomes;
}

TEST(Certificates, ProcessesStartingTogetherMakeOnePairAndAllUseIt) {
    struct Row {
        const char* label;
        const char* certificate;
        const char* key;
    };
    const Row rows[] = {
        {"one folder, there already", "cert.pem", "key.p12"},
        {"folders not made yet", "new/certs/cert.pem", "new/keys/key.p12"},
    };
    constexpr int processes = 8;
    constexpr int rounds = 3;
    for (const auto& row : rows) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(row.label) + ", round " + std::to_string(round));
            const fs::path folder = freshFolder();
            const fs::path certificate = folder / row.certificate;
            const fs::path key = folder / row.key;
            const auto outcomes = raceHelpers(processes, certificate, key);

            ASSERT_TRUE(fs::exists(certificate));
            const std::string made = readAll(certificate);
            for (const auto& outcome : outcomes) {
                EXPECT_EQ(outcome.status, 0) << outcome.printed;
                EXPECT_EQ(outcome.printed, made) << "every process uses the one pair";
            }
            const std::string text =
                connector::testing::errorOf([&] { TlsIdentity::loadOrCreate(certificate, key); });
            EXPECT_EQ(text, "") << "the pair belongs together";
            EXPECT_EQ(namesIn(certificate.parent_path()).count("cert.pem.tmp"), 0u);
            EXPECT_EQ(namesIn(key.parent_path()).count("key.p12.tmp"), 0u);
        }
    }
}

// Whether the kernel comes to list `pid` as blocked on an flock before `patience` is up.
bool waitsForAnFlock(pid_t pid, std::chrono::steady_clock::duration patience) {
    const std::string waiter = " " + std::to_string(pid) + " ";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find("-> FLOCK") != std::string::npos &&
                line.find(waiter) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::yield();
    }
    return false;
}

TEST(Certificates, AProcessWaitsForTheLockAndThenUsesThePairMadeMeanwhile) {
    const fs::path folder = freshFolder();
    const fs::path certificate = folder / "cert.pem";
    const fs::path key = folder / "key.p12";
    // This process plays the first one: it holds the lock while it makes the pair.
    const int lock =
        ::open((certificate.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const auto helper = spawnHelper(certificate, key);
    ASSERT_EQ(readLine(helper->end(STDOUT_FILENO)), "ready\n");
    helper->close(STDIN_FILENO);
    ASSERT_TRUE(waitsForAnFlock(helper->pid(), std::chrono::seconds(60)))
        << "the helper never waited for the lock";
    // Made elsewhere and moved into place, as the first process would.
    TlsIdentity::loadOrCreate(folder / "made" / "cert.pem", folder / "made" / "key.p12");
    fs::rename(folder / "made" / "key.p12", key);
    fs::rename(folder / "made" / "cert.pem", certificate);
    ::close(lock);

    const std::string printed = readRest(helper->end(STDOUT_FILENO));
    helper->close(STDOUT_FILENO);
    int status = 0;
    ASSERT_NO_THROW(status = helper->wait());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
    EXPECT_EQ(printed, readAll(certificate));
}

}  // namespace
}  // namespace connector::http::server::test
