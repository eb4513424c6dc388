#pragma once

// What the example host shows a person on standard error besides its own lines: the connector's
// records and the service framework's messages.
//
// Routine records would bury the link, so unless the host is verbose only warnings and errors
// are shown, and a warning that was shown already is not shown again (the connector reads its
// settings again after every stop, and warns again about the same bad value). While the
// connector is being constructed its records are held back: when construction fails, the host
// reports its first error alone instead of every consequence that followed.
//
// The framework's messages name internal bundles and components and repeat themselves on every
// attempt to create a component; they are shown only when the host is verbose, and otherwise
// kept (the last few) so that the host can tell why a service it needs is missing.
//
// Thread-safe: records and framework messages come from any thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/log/sinks/sink.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "foundation/core/sync/mutex.hpp"

namespace example {

class RecordConsole {
  public:
    // Shows records on `out` from now on: every record when `verbose`, else warnings and errors.
    RecordConsole(std::ostream& out, bool verbose);
    // Stops showing records.
    ~RecordConsole();
    RecordConsole(const RecordConsole&) = delete;
    RecordConsole& operator=(const RecordConsole&) = delete;

    // Holds records back instead of showing them, until release or dropHeld; a verbose console
    // shows them as they come all the same. Either way the first error is remembered.
    void hold();
    // Shows the records held back, then each as it comes again.
    void release();
    // Forgets the records held back and shows each as it comes again; returns the message of
    // the first error since hold, or "" when there was none.
    std::string dropHeld();

  private:
    class Backend;

    boost::shared_ptr<Backend> backend_;
    boost::shared_ptr<boost::log::sinks::sink> sink_;
};

// The stream the framework writes its messages to, one line each.
class FrameworkMessages : private std::streambuf {
  public:
    // Shows the messages on `out` when `verbose`; keeps the last `kept` either way.
    FrameworkMessages(std::ostream& out, bool verbose, std::size_t kept = 64);
    FrameworkMessages(const FrameworkMessages&) = delete;
    FrameworkMessages& operator=(const FrameworkMessages&) = delete;

    std::ostream& stream() { return stream_; }
    // The kept lines, oldest first.
    std::vector<std::string> lines() const;

  private:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    void put(char c) FOUNDATION_REQUIRES(mutex_);

    std::ostream& out_;
    const bool verbose_;
    const std::size_t kept_;
    std::ostream stream_;
    mutable foundation::core::sync::Mutex mutex_;
    std::string line_ FOUNDATION_GUARDED_BY(mutex_);
    std::deque<std::string> lines_ FOUNDATION_GUARDED_BY(mutex_);
};

// Why the framework could not create a component of the bundle `symbolicName`, as its last
// kept message says, or "" when no message says it. Understands the bundled framework's
// message; another framework's messages give "".
std::string componentFailure(const FrameworkMessages& messages, const std::string& symbolicName);

}  // namespace example
