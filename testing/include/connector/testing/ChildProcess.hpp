#pragma once

// A program started as a child process, with each of its descriptors wired as the test asks: a
// pipe the test writes or reads, a file, or a copy of another of its descriptors. The child is
// killed and reaped when the object goes, so a failing test leaves no process behind.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace connector::testing {

class ChildProcess {
  public:
    // Where one of the child's descriptors leads.
    struct Stream {
        enum Kind { toChild, fromChild, file, appendFile, sameAs };
        int descriptor;
        Kind kind;
        std::string path;  // file, appendFile
        int other = -1;    // sameAs: the child's descriptor this one copies, wired before it

        static Stream input(int descriptor) { return {descriptor, toChild, {}, -1}; }
        static Stream output(int descriptor) { return {descriptor, fromChild, {}, -1}; }
        static Stream toFile(int descriptor, std::string path) {
            return {descriptor, file, std::move(path), -1};
        }
        static Stream appendTo(int descriptor, std::string path) {
            return {descriptor, appendFile, std::move(path), -1};
        }
        static Stream copyOf(int descriptor, int other) { return {descriptor, sameAs, {}, other}; }
    };

    // Runs `program` with `args`, its descriptors wired by `streams` in their order (those not
    // named are this process's), in this process's environment with the "NAME=value" entries
    // of `environment` added or put in place of those of the same name.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<Stream>& streams,
                 const std::vector<std::string>& environment = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::vector<int> childEnds;
        for (const auto& stream : streams) {
            switch (stream.kind) {
                case Stream::toChild:
                case Stream::fromChild: {
                    int ends[2];
                    // Close-on-exec: a process started later must not hold this pipe open.
                    if (::pipe2(ends, O_CLOEXEC) != 0) {
                        const std::string reason = std::generic_category().message(errno);
                        closeAll(childEnds);
                        posix_spawn_file_actions_destroy(&actions);
                        throw std::runtime_error("cannot start " + program + ": pipe: " + reason);
                    }
                    const bool in = stream.kind == Stream::toChild;
                    posix_spawn_file_actions_adddup2(&actions, ends[in ? 0 : 1], stream.descriptor);
                    childEnds.push_back(ends[in ? 0 : 1]);
                    ends_[stream.descriptor] = ends[in ? 1 : 0];
                    break;
                }
                case Stream::file:
                case Stream::appendFile:
                    posix_spawn_file_actions_addopen(
                        &actions, stream.descriptor, stream.path.c_str(),
                        O_WRONLY | O_CREAT | (stream.kind == Stream::file ? O_TRUNC : O_APPEND),
                        0600);
                    break;
                case Stream::sameAs:
                    posix_spawn_file_actions_adddup2(&actions, stream.other, stream.descriptor);
                    break;
            }
        }
        std::vector<std::string> entries(environment);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const auto name = text.substr(0, text.find('=') + 1);
            if (std::none_of(environment.begin(), environment.end(), [&](const std::string& e) {
                    return e.compare(0, name.size(), name) == 0;
                })) {
                entries.push_back(text);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        closeAll(childEnds);
        if (spawned != 0) {
            pid_ = -1;
            closeEnds();
            throw std::runtime_error("cannot start " + program + ": " +
                                     std::generic_category().message(spawned));
        }
    }
    ~ChildProcess() {
        kill(SIGKILL);
        try {
            wait();
        } catch (const std::exception&) {
            // Reaped already or never ours: nothing is left to wait for.
        }
        closeEnds();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The test's end of the pipe wired to the child's `descriptor`; -1 once closed.
    int end(int descriptor) const {
        const auto found = ends_.find(descriptor);
        return found == ends_.end() ? -1 : found->second;
    }
    // Closes the test's end of the pipe wired to the child's `descriptor`: the child reads its
    // end, or its writes fail.
    void close(int descriptor) {
        const auto found = ends_.find(descriptor);
        if (found != ends_.end() && found->second >= 0) {
            ::close(found->second);
            found->second = -1;
        }
    }

    void kill(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
        }
    }
    // The wait status, once the child has ended; throws when the child cannot be reaped.
    int wait() {
        if (pid_ > 0) {
            pid_t reaped = -1;
            while ((reaped = ::waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            if (reaped < 0) {
                throw std::runtime_error(std::string("cannot wait for the child: ") +
                                         std::generic_category().message(errno));
            }
        }
        return status_;
    }
    // The running child's process id; -1 once it has been reaped.
    pid_t pid() const { return pid_; }
    // The exit code, or 128 and the signal's number when a signal ended the child.
    int exitCode() {
        const int status = wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    static void closeAll(const std::vector<int>& descriptors) {
        for (int fd : descriptors) {
            ::close(fd);
        }
    }
    void closeEnds() {
        for (auto& entry : ends_) {
            if (entry.second >= 0) {
                ::close(entry.second);
                entry.second = -1;
            }
        }
    }

    pid_t pid_ = -1;
    int status_ = 0;
    std::map<int, int> ends_;
};

// Reads `fd` up to and including the first line break, or to its end.
inline std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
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

// Reads `fd` to its end.
inline std::string readRest(int fd) {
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

}  // namespace connector::testing
