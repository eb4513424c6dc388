#include "foundation/log/diagnostic_logger.hpp"

#include <iostream>
#include <new>
#include <unordered_map>
#include <utility>

#include <boost/log/attributes/attribute_value.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/utility/type_dispatch/type_dispatcher.hpp>

#include "foundation/core/sync/mutex.hpp"
#include "foundation/log/console_sink.hpp"

namespace foundation::log {

namespace {

using mask_ptr = std::shared_ptr<std::atomic<std::uint32_t>>;

// Never destroyed: loggers of other modules may outlive every static destructor here.
struct mask_registry {
    foundation::core::sync::Mutex mutex;
    std::unordered_map<std::string, mask_ptr> masks FOUNDATION_GUARDED_BY(mutex);

    static mask_registry& instance() {
        static auto* registry = new mask_registry;
        return *registry;
    }

    mask_ptr find_or_create(const std::string& channel) {
        const foundation::core::sync::LockGuard guard(mutex);
        auto& slot = masks[channel];
        if (!slot) {
            slot = std::make_shared<std::atomic<std::uint32_t>>(default_mask);
        }
        return slot;
    }
};

// Boost.Log's severity loggers keep the severity of the record being opened per thread; so do we.
thread_local int current_severity = 0;

// The attribute is its own value, read when the record's attributes are looked at on the
// logging thread (every record pump restores the severity it found, so an outer record keeps its
// own); a record handed to another thread gets a copy. No allocation per record.
class severity_value : public boost::log::attribute_value::impl {
  public:
    bool dispatch(boost::log::type_dispatcher& dispatcher) override {
        auto callback = dispatcher.get_callback<int>();
        if (!callback) {
            return false;
        }
        callback(current_severity);
        return true;
    }
    boost::intrusive_ptr<boost::log::attribute_value::impl> detach_from_thread() override {
        return new boost::log::attributes::attribute_value_impl<int>(current_severity);
    }
    boost::typeindex::type_index get_type() const override {
        return boost::typeindex::type_id<int>();
    }
};

// Set only while a record pump asks the core a second time for a record that no sink took.
thread_local bool fallback_open = false;

// Registered once and never removed: while it is in the core, Boost.Log's default sink is not
// used, and it takes only the records that a pump offers it as the fallback.
void install_fallback_sink() {
    static const bool installed = [] {
        detail::addConsoleSink(
            std::cerr, [](const boost::log::attribute_value_set&) { return fallback_open; });
        return true;
    }();
    (void)installed;
}

}  // namespace

void setChannelMask(const std::string& channel, std::uint32_t mask) {
    mask_registry::instance().find_or_create(channel)->store(mask, std::memory_order_relaxed);
}

std::uint32_t getChannelMask(const std::string& channel) {
    return mask_registry::instance().find_or_create(channel)->load(std::memory_order_relaxed);
}

namespace detail {

// Its own value, as the severity is: the depth is read on the logging thread, a record handed
// to another thread gets a copy.
class indent_attribute::impl : public boost::log::attribute_value::impl {
  public:
    bool dispatch(boost::log::type_dispatcher& dispatcher) override {
        auto callback = dispatcher.get_callback<unsigned int>();
        if (!callback) {
            return false;
        }
        // Extraction keeps a reference to what it is handed: the thread's own counter.
        callback(depth());
        return true;
    }
    boost::intrusive_ptr<boost::log::attribute_value::impl> detach_from_thread() override {
        return new boost::log::attributes::attribute_value_impl<unsigned int>(depth());
    }
    boost::typeindex::type_index get_type() const override {
        return boost::typeindex::type_id<unsigned int>();
    }
    unsigned int& depth() {
        auto* table = thread_depths();
        if (table == nullptr) {
            // The thread's table is gone: records written by exit-time handlers get depth 0.
            thread_local unsigned int orphan = 0;
            orphan = 0;
            return orphan;
        }
        return (*table)[this];
    }

  private:
    using depth_table = std::unordered_map<const impl*, unsigned int>;

    // The calling thread's depths. Thread-local objects die before the process's exit
    // handlers run, and those may still log, so the table's end is tracked in plain
    // (trivially destructible) thread-locals that stay readable.
    static depth_table* thread_depths() {
        thread_local depth_table* table = nullptr;
        thread_local bool gone = false;
        struct owner {
            depth_table*& table;
            bool& gone;
            ~owner() {
                delete table;
                table = nullptr;
                gone = true;
            }
        };
        if (gone) {
            return nullptr;
        }
        if (table == nullptr) {
            table = new depth_table;
            thread_local owner release{table, gone};
        }
        return table;
    }
};

indent_attribute::indent_attribute() : boost::log::attribute(new impl) {}

void indent_attribute::increase() const {
    ++static_cast<impl*>(get_impl())->depth();
}

void indent_attribute::decrease() const {
    auto& depth = static_cast<impl*>(get_impl())->depth();
    if (depth > 0) {
        --depth;
    }
}

unsigned int indent_attribute::depth() const {
    return static_cast<impl*>(get_impl())->depth();
}

}  // namespace detail

basic_diagnostic_logger::basic_diagnostic_logger(const std::string& channel)
    : channel_(channel),
      mask_(mask_registry::instance().find_or_create(channel)),
      core_(boost::log::core::get()) {
    install_fallback_sink();
    attributes_.insert("Channel", boost::log::attributes::constant<std::string>(channel_));
    attributes_.insert("Severity", boost::log::attribute(new severity_value));
    attributes_.insert("Indent", indent_);
}

basic_diagnostic_logger::~basic_diagnostic_logger() = default;

namespace detail {

record_pump::record_pump(const basic_diagnostic_logger& logger, int severity) noexcept
    : logger_(logger), previous_severity_(current_severity) {
    try {
        const auto& core = logger.core();
        if (!core->get_logging_enabled()) {
            return;
        }
        {
            const foundation::core::sync::LockGuard guard(logger.lock());
            current_severity = severity;
            record_ = core->open_record(logger.attributes());
            if (!record_ && (static_cast<std::uint32_t>(severity) & fallback_severities) != 0) {
                // No sink of the host takes it: a warning or an error still reaches stderr.
                fallback_open = true;
                try {
                    record_ = core->open_record(logger.attributes());
                } catch (...) {
                    fallback_open = false;
                    throw;
                }
                fallback_open = false;
            }
        }
        if (!record_) {
            return;
        }
        exceptions_ = std::uncaught_exceptions();
        compound_ = boost::log::aux::stream_provider<char>::allocate_compound(record_);
    } catch (...) {
        // A logger never lets its own failures reach the code that logs.
        compound_ = nullptr;
    }
}

record_pump::~record_pump() noexcept {
    if (compound_ != nullptr) {
        try {
            compound_->stream.flush();
            if (std::uncaught_exceptions() <= exceptions_) {
                logger_.core()->push_record(std::move(record_));
            }
        } catch (...) {
        }
        boost::log::aux::stream_provider<char>::release_compound(compound_);
    }
    // A record written while this one's message was built must not leave its severity here.
    current_severity = previous_severity_;
}

}  // namespace detail

struct trace_scope::active {
    const basic_diagnostic_logger& logger;
    const char* signature;
    const char* file;
    int line;
};

trace_scope::active* trace_scope::enter(const basic_diagnostic_logger& logger,
                                        const char* signature, const char* file,
                                        int line) noexcept {
    // Without memory for its state the scope writes neither record, so the two still pair up.
    auto* scope = new (std::nothrow) active{logger, signature, file, line};
    if (scope == nullptr) {
        return nullptr;
    }
    FOUNDATION_LOG(logger, severity::trace_entry) << signature;
    logger.indentation().increase();
    return scope;
}

void trace_scope::leave(active* scope) noexcept {
    try {
        scope->logger.indentation().decrease();
        // The exit record is written whatever the mask says now, so entry and exit pair up.
        // Any exception in flight counts, also one that began before the call: a traced call
        // made from a destructor during unwinding leaves while the stack is being unwound.
        const bool throwing = std::uncaught_exceptions() > 0;
        for (detail::record_pump pump(scope->logger, severity::trace_exit); pump.next();) {
            pump.stream() << scope->signature << (throwing ? " [throw]" : "");
        }
    } catch (...) {
    }
    delete scope;
}

}  // namespace foundation::log
