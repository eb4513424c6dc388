#pragma once

// The example host as a child process: its standard input and output on pipes, its records in a
// file, stopped by a signal. Every wait is on the child's output or its exit, never on a clock.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "connector/testing/ChildProcess.hpp"

namespace connector::host_test {

using connector::testing::ChildProcess;

class HostProcess {
  public:
    // Runs `program` with `args`, in this process's environment with the "NAME=value" entries
    // of `environment` added or put in place of those of the same name.
    HostProcess(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& records,
                const std::vector<std::string>& environment = {})
        : child_(program, args,
                 {ChildProcess::Stream::input(STDIN_FILENO),
                  ChildProcess::Stream::output(STDOUT_FILENO),
                  ChildProcess::Stream::toFile(STDERR_FILENO, records.string())},
                 environment) {}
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
        if (::write(child_.end(STDIN_FILENO), text.data(), text.size()) !=
            static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("cannot write to the host");
        }
    }

    // Ends the host's standard input.
    void closeInput() { child_.close(STDIN_FILENO); }

    // Sends `signal`, reads the output to its end and returns the exit status.
    int stop(int signal = SIGTERM) {
        child_.kill(signal);
        return wait();
    }

    // Reads the output to its end and returns the exit status.
    int wait() {
        while (readMore()) {
        }
        transcript += pending_;
        pending_.clear();
        return child_.exitCode();
    }

    std::string transcript;

  private:
    bool readMore() {
        char buffer[4096];
        for (;;) {
            const auto n = ::read(child_.end(STDOUT_FILENO), buffer, sizeof buffer);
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

    ChildProcess child_;
    std::string pending_;
};

}  // namespace connector::host_test
