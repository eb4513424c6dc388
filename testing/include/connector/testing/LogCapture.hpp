#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <boost/smart_ptr/shared_ptr.hpp>

namespace boost::log::sinks {
class sink;
}

namespace connector::testing {

struct LogRecord {
    std::string channel;
    int severity = 0;
    unsigned int indent = 0;
    std::string message;
};

// Collects every record pushed to Boost.Log's core while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> messages() const;
    // Messages of one channel (and severity, unless 0).
    std::vector<std::string> messages(const std::string& channel, int severity = 0) const;
    bool contains(const std::string& message) const;
    bool containsPrefix(const std::string& prefix) const;
    // Index of the first message equal to `message`, or npos.
    std::size_t indexOf(const std::string& message) const;
    std::size_t indexOfPrefix(const std::string& prefix) const;
    void clear();
    // Waits until `channel` has `count` records or more, for the server's own reaction: true
    // once it has; false when `bound` (a bound for a failing test, not a pause) passed first.
    bool waitFor(const std::string& channel, std::size_t count,
                 std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  private:
    struct Backend;
    boost::shared_ptr<Backend> backend_;
    boost::shared_ptr<boost::log::sinks::sink> sink_;
};

}  // namespace connector::testing
