#include "HostConsole.hpp"

#include <optional>
#include <utility>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include "foundation/log/console_sink.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace example {

using foundation::core::sync::LockGuard;
namespace sev = foundation::log::severity;

class RecordConsole::Backend : public boost::log::sinks::basic_formatted_sink_backend<
                                   char, boost::log::sinks::synchronized_feeding> {
  public:
    Backend(std::ostream& out, bool verbose) : out_(out), verbose_(verbose) {}

    void consume(const boost::log::record_view& record, const string_type& text) {
        const auto extracted = boost::log::extract<int>("Severity", record);
        const int severity = extracted ? *extracted : 0;
        const auto message = boost::log::extract<std::string>("Message", record);
        const LockGuard lock(mutex_);
        if (holding_ && severity == sev::error && !firstError_) {
            firstError_ = message ? *message : std::string();
        }
        if (holding_ && !verbose_) {
            held_.push_back({severity, text});
            return;
        }
        show(severity, text);
    }

    void hold() {
        const LockGuard lock(mutex_);
        holding_ = true;
        firstError_.reset();
    }

    void release() {
        const LockGuard lock(mutex_);
        holding_ = false;
        for (const auto& record : held_) {
            show(record.severity, record.text);
        }
        held_.clear();
    }

    std::string dropHeld() {
        const LockGuard lock(mutex_);
        holding_ = false;
        held_.clear();
        return firstError_.value_or(std::string());
    }

  private:
    struct Held {
        int severity;
        std::string text;
    };

    // A bound on the warnings remembered, far above what a run of the host gives.
    static constexpr std::size_t kRememberedWarnings = 1024;

    void show(int severity, const std::string& text) FOUNDATION_REQUIRES(mutex_) {
        if (!verbose_ && severity == sev::survived) {
            if (shownWarnings_.count(text) != 0) {
                return;
            }
            if (shownWarnings_.size() < kRememberedWarnings) {
                shownWarnings_.insert(text);
            }
        }
        out_ << text << std::endl;
    }

    std::ostream& out_;
    const bool verbose_;
    foundation::core::sync::Mutex mutex_;
    bool holding_ FOUNDATION_GUARDED_BY(mutex_) = false;
    std::vector<Held> held_ FOUNDATION_GUARDED_BY(mutex_);
    std::optional<std::string> firstError_ FOUNDATION_GUARDED_BY(mutex_);
    std::set<std::string> shownWarnings_ FOUNDATION_GUARDED_BY(mutex_);
};

RecordConsole::RecordConsole(std::ostream& out, bool verbose)
    : backend_(boost::make_shared<Backend>(out, verbose)) {
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend_);
    sink->set_formatter(foundation::log::consoleFormatter());
    if (!verbose) {
        sink->set_filter([](const boost::log::attribute_value_set& values) {
            const auto severity = boost::log::extract<int>("Severity", values);
            return severity && (*severity == sev::survived || *severity == sev::error);
        });
    }
    boost::log::core::get()->add_sink(sink);
    sink_ = sink;
}

RecordConsole::~RecordConsole() {
    boost::log::core::get()->remove_sink(sink_);
}

void RecordConsole::hold() {
    backend_->hold();
}

void RecordConsole::release() {
    backend_->release();
}

std::string RecordConsole::dropHeld() {
    return backend_->dropHeld();
}

FrameworkMessages::FrameworkMessages(std::ostream& out, bool verbose, std::size_t kept)
    : out_(out), verbose_(verbose), kept_(kept), stream_(this) {}

std::vector<std::string> FrameworkMessages::lines() const {
    const LockGuard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

int FrameworkMessages::overflow(int c) {
    if (c != traits_type::eof()) {
        const LockGuard lock(mutex_);
        put(static_cast<char>(c));
    }
    return traits_type::not_eof(c);
}

std::streamsize FrameworkMessages::xsputn(const char* text, std::streamsize count) {
    const LockGuard lock(mutex_);
    for (std::streamsize i = 0; i < count; ++i) {
        put(text[i]);
    }
    return count;
}

void FrameworkMessages::put(char c) {
    if (c != '\n') {
        line_ += c;
        return;
    }
    if (verbose_) {
        out_ << line_ << std::endl;
    }
    lines_.push_back(std::move(line_));
    line_.clear();
    if (lines_.size() > kept_) {
        lines_.pop_front();
    }
}

std::string componentFailure(const FrameworkMessages& messages, const std::string& symbolicName) {
    // "Component <name> could not be created: <reason> (bundle <symbolic name>)"
    static constexpr char marker[] = " could not be created: ";
    const std::string suffix = " (bundle " + symbolicName + ")";
    const auto lines = messages.lines();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const auto at = line->find(marker);
        if (at == std::string::npos || line->size() < suffix.size() ||
            line->compare(line->size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const auto begin = at + sizeof marker - 1;
        return line->substr(begin, line->size() - suffix.size() - begin);
    }
    return {};
}

}  // namespace example
