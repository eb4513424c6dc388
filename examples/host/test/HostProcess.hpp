#pragma once

// The example host as a child process: its standard input and output on pipes, its records in a
// file, stopped by a signal. Every wait is on the child's output or its exit, never on a clock.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace connector::host_test {

// Starts `program` with `args`, the file actions `actions` (destroyed here) and the environment
// `envp` (this process's when null); 0 or the error.
inline int spawnProgram(pid_t& pid, const std::string& program,
                        const std::vector<std::string>& args, posix_spawn_file_actions_t& actions,
                        char* const* envp = nullptr) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                                      envp != nullptr ? envp : environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

class HostProcess {
  public:
    // Runs `program` with `args`, in this process's environment with the "NAME=value" entries
    // of `environment` added or put in place of those of the same name.
    HostProcess(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& records,
                const std::vector<std::string>& environment = {}) {
        int in[2];
        int out[2];
        // Close-on-exec: a process started later (a browser) must not hold the host's input open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, records.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            posix_spawn_file_actions_addclose(&actions, fd);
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
        const int spawned = spawnProgram(pid_, program, args, actions, envp.data());
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
        }
    }
    ~HostProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(input_);
        ::close(output_);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The next line of output holding `text`, with everything read so far in `transcript`;
    // throws when the host ends its output first.
    std::string lineWith(const std::string& text) {
        for (;;) {
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                transcript += line + "\n";
                if (line.find(text) != std::string::npos) {
                    return line;
                }
                continue;
            }
            if (!readMore()) {
                throw std::runtime_error("the host ended before printing '" + text +
                                         "'; its output:\n" + transcript + pending_);
            }
        }
    }

    // The one-time link of the last "nonce=" line.
    std::string nextLink() {
        const auto line = lineWith("nonce=");
        return line.substr(line.find_first_not_of(' '));
    }

    // Asks the running host for a new link.
    std::string newLink() {
        send("");
        return nextLink();
    }

    // Writes `line` and a newline to the host's standard input.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("cannot write to the host");
        }
    }

    // Ends the host's standard input.
    void closeInput() {
        ::close(input_);
        input_ = -1;
    }

    // Sends `signal`, reads the output to its end and returns the exit status.
    int stop(int signal = SIGTERM) {
        ::kill(pid_, signal);
        return wait();
    }

    // Reads the output to its end and returns the exit status.
    int wait() {
        while (readMore()) {
        }
        transcript += pending_;
        pending_.clear();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string transcript;

  private:
    bool readMore() {
        char buffer[4096];
        for (;;) {
            const auto n = ::read(output_, buffer, sizeof buffer);
            if (n > 0) {
                pending_.append(buffer, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

}  // namespace connector::host_test
