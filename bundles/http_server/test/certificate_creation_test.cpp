// Creating the pair: processes that start at once make one pair and all use it, a process waits
// for the one that holds the lock, and a leftover pair is refused, not replaced.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CertificateSupport.hpp"
#include "connector/testing/ErrorText.hpp"
#include "tls/TlsIdentity.hpp"

// POSIX leaves it to the program to declare this. It is passed to posix_spawn so that the helpers
// run with the environment of the test.
extern char** environ;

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

// Two whole pairs are made and the second key is moved over the first, leaving cert.pem beside a
// key that is not its own. Both cases must fail with a message that names both files, and must
// leave the key's bytes as they were.
TEST(Certificates, ALeftoverPairThatDoesNotBelongTogetherIsRefusedNamingBoth) {
    const fs::path folder = freshFolder();
    TlsIdentity::loadOrCreate(folder / "cert.pem", folder / "key.p12");
    TlsIdentity::loadOrCreate(folder / "other.pem", folder / "other.p12");
    fs::rename(folder / "other.p12", folder / "key.p12");
    // Taken after the rename, so this is the foreign key that every row must find unchanged.
    const std::string key = readAll(folder / "key.p12");
    fs::remove(folder / "other.pem");

    struct Row {
        const char* label;
        std::function<void()> leave;
    };
    // The rows build on each other: the first takes the folder as the renames left it, the second
    // then removes the certificate. Their order cannot be swapped.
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

// A helper process whose start is held back until its input closes.
struct Helper {
    // Stays -1 when no pipe could be made. raceHelpers waits only for a positive pid, since
    // waitpid takes -1 to mean any child.
    pid_t pid = -1;
    int start = -1;   // closing it starts the helper
    int output = -1;  // what it prints
};

// Starts the helper with its input and output on two pipes and returns the parent's ends, which
// the caller must close. A failure is reported to the test and leaves both descriptors at -1, so
// later reads return nothing.
Helper spawnHelper(const fs::path& certificate, const fs::path& key) {
    int input[2];
    int output[2];
    Helper helper;
    // Close-on-exec keeps each helper from inheriting the pipes of the others. Otherwise a helper
    // started later would hold the write end of an earlier one's input, and closing `start` in the
    // parent would not bring that input to its end.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return helper;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on descriptors 0 and 1 do not carry the close-on-exec flag, so these two
    // survive into the helper while the originals close.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // argv takes pointers to writable characters, so the strings are local copies that live until
    // posix_spawn has returned.
    std::string program = CERTIFICATE_PAIR_HELPER_PATH;
    std::string certificateText = certificate.string();
    std::string keyText = key.string();
    char* argv[] = {program.data(), certificateText.data(), keyText.data(), nullptr};
    const int spawned =
        ::posix_spawn(&helper.pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // posix_spawn returns the error number itself, so the message is made from that value and not
    // from errno.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        ::close(input[1]);
        ::close(output[0]);
        return helper;
    }
    // The parent has closed its copies of the helper's ends by now. If it kept output[1], readRest
    // would wait forever for an end of file that its own process holds back.
    helper.start = input[1];
    helper.output = output[0];
    return helper;
}

// Reads up to and including the first line break, or to the end.
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
        // One byte at a time, so that nothing after the line break is consumed: the certificate
        // that follows "ready" must still be in the pipe for readRest.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        line += c;
    }
    return line;
}

// Returns once every write end is closed, which for a helper is at the latest when it exits. A
// read error also ends it, with the text gathered so far.
std::string readRest(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The status is the exit code, or 128 plus the signal number for a helper that was killed, so
// signal 9 gives 137. It stays -1 when the process could not be waited for.
struct Outcome {
    int status = -1;
    std::string printed;
};

// Starts `count` helpers, lets them all go at once when every one is ready, and collects them.
std::vector<Outcome> raceHelpers(int count, const fs::path& certificate, const fs::path& key) {
    std::vector<Helper> helpers;
    for (int i = 0; i < count; ++i) {
        helpers.push_back(spawnHelper(certificate, key));
    }
    // No helper is released before all have reported ready, so the time it takes to spawn them
    // does not spread out their start.
    for (const auto& helper : helpers) {
        EXPECT_EQ(readLine(helper.output), "ready\n");
    }
    for (const auto& helper : helpers) {
        ::close(helper.start);
    }
    std::vector<Outcome> outcomes;
    for (const auto& helper : helpers) {
        Outcome outcome;
        // The output is read to its end before waitpid: a helper blocked on a full pipe would not
        // exit, and waiting for it first would hang both.
        outcome.printed = readRest(helper.output);
        ::close(helper.output);
        int status = 0;
        if (helper.pid > 0 && ::waitpid(helper.pid, &status, 0) == helper.pid) {
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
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
    // Two rows of three rounds with eight processes make 48 helpers. Each round has a fresh
    // folder, since a pair left from the round before would only be loaded and nothing would be
    // raced for.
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
                // Beyond "ready", already read, a helper prints the certificate it ended up with.
                // Comparing each with the file shows that none went on with a pair that another
                // process then replaced.
                EXPECT_EQ(outcome.printed, made) << "every process uses the one pair";
            }
            // Equal certificates do not show that the key fits them, so the pair is loaded once
            // more here; an empty text means that nothing was thrown.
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
    // The blanks on both sides make the pid match as a whole: 123 is not found in a line about
    // 1234.
    const std::string waiter = " " + std::to_string(pid) + " ";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        // Opened anew on each turn to get the current list. The kernel marks a waiter with "->"
        // before the lock type, while the holder's line has no arrow, so a helper that already has
        // the lock does not count.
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
    // An flock belongs to the open file description. The descriptor is close-on-exec, so the
    // helper does not inherit it and must open the lock file itself, which makes it wait here; and
    // closing it in this process is enough to release the lock.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    Helper helper = spawnHelper(certificate, key);
    ASSERT_EQ(readLine(helper.output), "ready\n");
    ::close(helper.start);
    // The 60 seconds are only an upper limit, as the call returns once the wait is seen. Without
    // this check the helper might arrive after the pair is in place, and the test would pass
    // without any waiting.
    ASSERT_TRUE(waitsForAnFlock(helper.pid, std::chrono::seconds(60)))
        << "the helper never waited for the lock";
    // Made elsewhere and moved into place, as the first process would.
    TlsIdentity::loadOrCreate(folder / "made" / "cert.pem", folder / "made" / "key.p12");
    // The pair was made in a folder of its own because this process already holds the lock beside
    // the final certificate. Both files are moved while the lock is held, so the helper cannot see
    // one without the other.
    fs::rename(folder / "made" / "key.p12", key);
    fs::rename(folder / "made" / "cert.pem", certificate);
    ::close(lock);

    const std::string printed = readRest(helper.output);
    ::close(helper.output);
    int status = 0;
    ASSERT_EQ(::waitpid(helper.pid, &status, 0), helper.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
    // Equality with the moved certificate shows that the helper looked again after getting the
    // lock, and did not make a pair of its own.
    EXPECT_EQ(printed, readAll(certificate));
}

}  // namespace
}  // namespace connector::http::server::test
