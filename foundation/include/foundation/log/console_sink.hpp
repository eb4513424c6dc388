#pragma once

#include <cstdint>
#include <iosfwd>

#include <boost/smart_ptr/shared_ptr.hpp>

#include <boost/log/expressions/filter.hpp>
#include <boost/log/expressions/formatter.hpp>

namespace boost::log::sinks {
class sink;
}

namespace foundation::log {

// "[progress] connector::lifecycle:     message": severity name, channel, two blanks per trace
// level, message.
boost::log::formatter consoleFormatter();

// Adds a synchronous sink writing formatted records to `stream`; returns it so the caller can
// remove it from the core again. `severities` selects which records the sink writes, one bit per
// severity as in a channel's mask; the channels' masks still decide which records are made.
boost::shared_ptr<boost::log::sinks::sink> addConsoleSink(std::ostream& stream,
                                                          std::uint32_t severities = ~0u);

const char* severityName(int severity) noexcept;

namespace detail {

// addConsoleSink with any filter, set before the sink joins the core.
boost::shared_ptr<boost::log::sinks::sink> addConsoleSink(std::ostream& stream,
                                                          const boost::log::filter& filter);

}  // namespace detail

}  // namespace foundation::log
