/*
 * Builds synchronous Boost.Log text sinks over a caller's stream and registers them in the global
 * core. The public overload turns a set of severity bits into a filter and passes it to the detail
 * overload, which joins backend, formatter and filter before the core sees the sink. The logger's
 * standard error fallback calls the detail overload directly with a filter of its own.
 */
#include "foundation/log/console_sink.hpp"

#include <ostream>
#include <string>
#include <utility>

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include "foundation/log/diagnostic_logger.hpp"

namespace foundation::log {

const char* severityName(int severity) noexcept {
    switch (severity) {
        case severity::notice:
            return "notice";
        case severity::progress:
            return "progress";
        case severity::exception:
            return "exception";
        case severity::trace_entry:
            return "enter";
        case severity::trace_exit:
            return "exit";
        case severity::survived:
            return "warning";
        case severity::error:
            return "error";
        default:
            return "unknown";
    }
}

// Each attribute may be missing, so records from other Boost.Log sources still print, as "unknown"
// with an empty channel. Indentation goes after the channel: depth 2 puts four extra spaces before
// the message.
boost::log::formatter consoleFormatter() {
    return [](const boost::log::record_view& record, boost::log::formatting_ostream& out) {
        const auto sev = boost::log::extract<int>("Severity", record);
        const auto channel = boost::log::extract<std::string>("Channel", record);
        const auto indent = boost::log::extract<unsigned int>("Indent", record);
        const auto message = boost::log::extract<std::string>("Message", record);
        out << '[' << severityName(sev ? *sev : 0) << "] " << (channel ? *channel : std::string())
            << ": " << std::string(std::size_t{2} * (indent ? *indent : 0u), ' ')
            << (message ? *message : std::string());
    };
}

namespace detail {

boost::shared_ptr<boost::log::sinks::sink> addConsoleSink(std::ostream& stream,
                                                          const boost::log::filter& filter) {
    using backend_t = boost::log::sinks::text_ostream_backend;
    auto backend = boost::make_shared<backend_t>();
    // The sink does not own the stream, which must outlive the sink's registration in the core.
    backend->add_stream(boost::shared_ptr<std::ostream>(&stream, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<backend_t>>(backend);
    sink->set_formatter(consoleFormatter());
    sink->set_filter(filter);
    // Added last, because from here on other threads may send it records.
    boost::log::core::get()->add_sink(sink);
    return sink;
}

}  // namespace detail

boost::shared_ptr<boost::log::sinks::sink> addConsoleSink(std::ostream& stream,
                                                          std::uint32_t severities) {
    // An empty filter also accepts records without a severity, which the bit test below rejects.
    if (severities == ~0u) {
        return detail::addConsoleSink(stream, boost::log::filter());
    }
    return detail::addConsoleSink(
        stream, [severities](const boost::log::attribute_value_set& values) {
            const auto sev = boost::log::extract<int>("Severity", values);
            return sev && (static_cast<std::uint32_t>(*sev) & severities) != 0;
        });
}

}  // namespace foundation::log
