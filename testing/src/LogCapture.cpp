/*
 * Registers a sink with the Boost.Log core for the lifetime of a LogCapture and keeps what arrives
 * as plain records that a test can query. Logging threads append through the backend, and the
 * queries read the same vector under the backend's mutex. The message searches work on copies, so
 * logging goes on while they compare, and waitFor sleeps on the condition variable that each new
 * record signals.
 */
#include "connector/testing/LogCapture.hpp"
#include "foundation/core/sync/mutex.hpp"

#include <algorithm>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

namespace connector::testing {

// concurrent_feeding declares that consume() copes with parallel calls. The backend therefore
// brings its own mutex, which the queries need anyway because they read the records without going
// through the sink frontend.
struct LogCapture::Backend
    : boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
    mutable foundation::core::sync::Mutex mutex;
    mutable foundation::core::sync::CondVar added;
    std::vector<LogRecord> records FOUNDATION_GUARDED_BY(mutex);

    // extract() gives nothing when an attribute is missing or has another type than the one asked
    // for; the field then keeps LogRecord's default.
    void consume(const boost::log::record_view& rec) {
        LogRecord r;
        if (auto v = boost::log::extract<std::string>("Channel", rec)) {
            r.channel = *v;
        }
        if (auto v = boost::log::extract<int>("Severity", rec)) {
            r.severity = *v;
        }
        if (auto v = boost::log::extract<unsigned int>("Indent", rec)) {
            r.indent = *v;
        }
        if (auto v = boost::log::extract<std::string>("Message", rec)) {
            r.message = *v;
        }
        {
            const foundation::core::sync::LockGuard guard(mutex);
            records.push_back(std::move(r));
        }
        // Signalled after the lock's scope has ended, so a woken waiter can take the mutex at
        // once.
        added.notify_all();
    }
};

LogCapture::LogCapture() : backend_(boost::make_shared<Backend>()) {
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend_);
    sink_ = sink;
    boost::log::core::get()->add_sink(sink_);
}

LogCapture::~LogCapture() {
    boost::log::core::get()->remove_sink(sink_);
}

std::vector<LogRecord> LogCapture::records() const {
    const foundation::core::sync::LockGuard guard(backend_->mutex);
    return backend_->records;
}

std::vector<std::string> LogCapture::messages() const {
    return messages(std::string(), 0);
}

// An empty channel and a severity of 0 each match every record, so 0 cannot be used to pick out
// records logged at 0.
std::vector<std::string> LogCapture::messages(const std::string& channel, int severity) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
        if ((channel.empty() || r.channel == channel) &&
            (severity == 0 || r.severity == severity)) {
            out.push_back(r.message);
        }
    }
    return out;
}

bool LogCapture::contains(const std::string& message) const {
    return indexOf(message) != npos;
}

bool LogCapture::containsPrefix(const std::string& prefix) const {
    return indexOfPrefix(prefix) != npos;
}

// The index counts all captured messages, so two results can be compared for order as long as
// clear() does not run in between.
std::size_t LogCapture::indexOf(const std::string& message) const {
    const auto all = messages();
    const auto it = std::find(all.begin(), all.end(), message);
    return it == all.end() ? npos : static_cast<std::size_t>(it - all.begin());
}

std::size_t LogCapture::indexOfPrefix(const std::string& prefix) const {
    const auto all = messages();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // A message shorter than the prefix compares unequal, and an empty prefix matches the
        // first message.
        if (all[i].compare(0, prefix.size(), prefix) == 0) {
            return i;
        }
    }
    return npos;
}

void LogCapture::clear() {
    const foundation::core::sync::LockGuard guard(backend_->mutex);
    backend_->records.clear();
}

bool LogCapture::waitFor(const std::string& channel, std::size_t count,
                         std::chrono::milliseconds bound) const {
    // One fixed deadline for the whole wait: wake-ups for other channels do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    foundation::core::sync::UniqueLock lock(backend_->mutex);
    for (;;) {
        // Counted before the first wait, so records that came before the call count too, and a
        // count of 0 succeeds at once.
        const auto seen = static_cast<std::size_t>(
            std::count_if(backend_->records.begin(), backend_->records.end(),
                          [&](const LogRecord& r) { return r.channel == channel; }));
        if (seen >= count) {
            return true;
        }
        if (backend_->added.wait_until(lock, deadline) == std::cv_status::timeout) {
            return false;
        }
    }
}

}  // namespace connector::testing
