#pragma once

// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe): commands go in on
// its descriptor 3 and answers and events come out on 4, each a JSON text ended by NUL. Every
// read blocks until Chromium writes: the test waits for the browser's own answer, never for a
// time. Answers are matched to commands by id; events are kept for waitForEvent.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "HostProcess.hpp"

namespace connector::host_test {

class DevToolsPipe {
  public:
    // Runs `program` with `args` (Chromium, perhaps behind /usr/bin/env), its standard output
    // and error going to `log`.
    DevToolsPipe(const std::string& program, const std::vector<std::string>& args,
                 const std::string& log) {
        int commands[2];
        int answers[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
        posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
        const int spawned = spawnProgram(pid_, program, args, actions);
        ::close(commands[0]);
        ::close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
        }
    }
    ~DevToolsPipe() {
        ::close(commands_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(answers_);
    }
    DevToolsPipe(const DevToolsPipe&) = delete;
    DevToolsPipe& operator=(const DevToolsPipe&) = delete;

    // Sends `method` with `params` (to the page of `session`, unless empty) and returns the
    // answer's "result"; throws with Chromium's error, or when it ends first.
    Poco::JSON::Object::Ptr call(const std::string& method, Poco::JSON::Object::Ptr params = {},
                                 const std::string& session = {}) {
        Poco::JSON::Object command;
        const int id = ++lastId_;
        command.set("id", id);
        command.set("method", method);
        command.set("params", params ? params : Poco::JSON::Object::Ptr(new Poco::JSON::Object));
        if (!session.empty()) {
            command.set("sessionId", session);
        }
        std::ostringstream text;
        command.stringify(text);
        const std::string message = text.str() + std::string(1, '\0');
        if (::write(commands_, message.data(), message.size()) !=
            static_cast<ssize_t>(message.size())) {
            throw std::runtime_error("cannot write to Chromium's pipe");
        }
        for (;;) {
            const auto answer = next();
            if (!answer->has("id") || answer->getValue<int>("id") != id) {
                events_.push_back(answer);
                continue;
            }
            if (answer->has("error")) {
                std::ostringstream error;
                answer->getObject("error")->stringify(error);
                throw std::runtime_error(method + " failed: " + error.str());
            }
            return answer->getObject("result");
        }
    }

    // Waits for the event `method` (one that came before included) whose params `accept`,
    // and drops the events that came before it.
    Poco::JSON::Object::Ptr waitForEvent(
        const std::string& method,
        const std::function<bool(const Poco::JSON::Object::Ptr&)>& accept = {}) {
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)->optValue<std::string>("method", "") == method &&
                    (!accept || accept((*it)->getObject("params")))) {
                    auto event = *it;
                    events_.erase(events_.begin(), it + 1);
                    return event;
                }
            }
            events_.push_back(next());
        }
    }

    // The value of `expression` in the page of `session`, awaited when it is a promise.
    std::string evaluate(const std::string& session, const std::string& expression) {
        Poco::JSON::Object::Ptr params(new Poco::JSON::Object);
        params->set("expression", expression);
        params->set("awaitPromise", true);
        params->set("returnByValue", true);
        const auto result = call("Runtime.evaluate", params, session);
        if (result->has("exceptionDetails")) {
            std::ostringstream error;
            result->getObject("exceptionDetails")->stringify(error);
            throw std::runtime_error("the page threw: " + error.str());
        }
        return result->getObject("result")->optValue<std::string>("value", "");
    }

  private:
    Poco::JSON::Object::Ptr next() {
        for (;;) {
            const auto end = pending_.find('\0');
            if (end != std::string::npos) {
                const std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
            }
            char buffer[65536];
            const auto n = ::read(answers_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw std::runtime_error("Chromium closed its DevTools pipe");
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    int lastId_ = 0;
    std::string pending_;
    std::deque<Poco::JSON::Object::Ptr> events_;
};

}  // namespace connector::host_test
