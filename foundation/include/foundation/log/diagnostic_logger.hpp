#pragma once

// Named loggers over Boost.Log's global core. Each record carries the attributes
// "Channel" (std::string), "Severity" (int, a single-bit value) and "Indent"
// (unsigned int, the calling thread's trace depth on that logger).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/current_function.hpp>
#include <boost/log/attributes/attribute.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include "foundation/core/sync/mutex.hpp"

namespace foundation::log {

// The severities in use; each is one bit of a logger's mask.
namespace severity {
inline constexpr int notice = 4;
inline constexpr int progress = 8;
inline constexpr int exception = 16;
inline constexpr int trace_entry = 32;
inline constexpr int trace_exit = 64;
inline constexpr int survived = 256;
inline constexpr int error = 512;
}  // namespace severity

// Everything but the trace records.
inline constexpr std::uint32_t default_mask = 0x31C;

// What a logger's record becomes when no sink in the core takes it: warnings and errors go to
// standard error ("[warning] channel: message"), everything else nowhere. The first logger
// registers a sink for this in Boost.Log's core, so Boost.Log's own default sink, which prints
// every record of the process on standard output, never applies. A sink that takes a record,
// whatever it then does with it, keeps that record from standard error.
inline constexpr std::uint32_t fallback_severities = severity::survived | severity::error;

// Sets the mask of every logger of `channel`, present and future.
void setChannelMask(const std::string& channel, std::uint32_t mask);
std::uint32_t getChannelMask(const std::string& channel);

namespace detail {

// Trace depth of the calling thread on one logger; records pick it up as "Indent".
class indent_attribute : public boost::log::attribute {
  public:
    indent_attribute();
    void increase() const;
    void decrease() const;
    unsigned int depth() const;

  private:
    class impl;
};

}  // namespace detail

class basic_diagnostic_logger {
  public:
    explicit basic_diagnostic_logger(const std::string& channel);
    ~basic_diagnostic_logger();
    basic_diagnostic_logger(const basic_diagnostic_logger&) = delete;
    basic_diagnostic_logger& operator=(const basic_diagnostic_logger&) = delete;

    // Read without any lock: a disabled severity costs this one test.
    bool enabled(int severity) const noexcept {
        return (mask_->load(std::memory_order_relaxed) & static_cast<std::uint32_t>(severity)) != 0;
    }
    std::uint32_t mask() const noexcept { return mask_->load(std::memory_order_relaxed); }
    const std::string& channel() const noexcept { return channel_; }

    foundation::core::sync::Mutex& lock() const noexcept FOUNDATION_RETURN_CAPABILITY(lock_) {
        return lock_;
    }
    const boost::log::core_ptr& core() const noexcept { return core_; }
    // Records open under lock(), which is what keeps two threads from reading the set at once.
    const boost::log::attribute_set& attributes() const noexcept FOUNDATION_REQUIRES(lock_) {
        return attributes_;
    }
    const detail::indent_attribute& indentation() const noexcept { return indent_; }

  private:
    std::string channel_;
    std::shared_ptr<std::atomic<std::uint32_t>> mask_;
    mutable foundation::core::sync::Mutex lock_;
    boost::log::core_ptr core_;
    boost::log::attribute_set attributes_ FOUNDATION_GUARDED_BY(lock_);
    detail::indent_attribute indent_;
};

namespace detail {

// One record from opening to push; used by FOUNDATION_LOG after its mask test.
class record_pump {
  public:
    record_pump(const basic_diagnostic_logger& logger, int severity) noexcept;
    ~record_pump() noexcept;
    record_pump(const record_pump&) = delete;
    record_pump& operator=(const record_pump&) = delete;

    // True once, while the record is open: drives the single pass of the macro's loop.
    bool next() noexcept {
        const bool first = compound_ != nullptr && !streamed_;
        streamed_ = true;
        return first;
    }
    boost::log::record_ostream& stream() noexcept { return compound_->stream; }

  private:
    const basic_diagnostic_logger& logger_;
    boost::log::record record_;
    boost::log::aux::stream_provider<char>::stream_compound* compound_ = nullptr;
    int previous_severity_;
    int exceptions_ = 0;
    bool streamed_ = false;
};

}  // namespace detail

// Marks entry into and exit from a traced function (severities 32 and 64). The mask test is
// inline and a disabled scope holds one null pointer, so that it costs about what a masked
// record does; an enabled one keeps its state out of line.
class trace_scope {
  public:
    trace_scope(const basic_diagnostic_logger& logger, const char* signature, const char* file,
                int line) noexcept
        : active_(logger.enabled(severity::trace_entry) ? enter(logger, signature, file, line)
                                                        : nullptr) {}
    ~trace_scope() {
        if (active_ != nullptr) {
            leave(active_);
        }
    }
    trace_scope(const trace_scope&) = delete;
    trace_scope& operator=(const trace_scope&) = delete;

  private:
    struct active;
    static active* enter(const basic_diagnostic_logger& logger, const char* signature,
                         const char* file, int line) noexcept;
    static void leave(active* scope) noexcept;

    active* active_;
};

}  // namespace foundation::log

// FOUNDATION_LOG(logger, severity) << "text" << value;
// The streamed expression is evaluated only when the severity is enabled and the core accepts
// the record; a record whose message building throws is dropped.
#define FOUNDATION_LOG(logger, sev)                                                        \
    if (!(logger).enabled(sev)) {                                                          \
    } else                                                                                 \
        for (::foundation::log::detail::record_pump foundation_log_pump_((logger), (sev)); \
             foundation_log_pump_.next();)                                                 \
        foundation_log_pump_.stream()

#define FOUNDATION_LOG_CONCAT_(a, b) a##b
#define FOUNDATION_LOG_CONCAT(a, b) FOUNDATION_LOG_CONCAT_(a, b)

// Traces the enclosing function with the compiler's full signature.
#define FOUNDATION_TRACE_FUNCTION(logger)                                                    \
    const ::foundation::log::trace_scope FOUNDATION_LOG_CONCAT(foundation_trace_, __LINE__)( \
        (logger), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)
