/*
 * Hands out one logger per channel and turns type information and the current exception into text
 * for records. Each accessor keeps a function-local static reference, so the first call creates
 * the logger, even if it comes from another file's initialiser before the load-time one here has
 * run. Later calls return the same object.
 */
#include "platform/Logging.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include "foundation/core/diag/stacktrace.hpp"

namespace connector::detail {

namespace {

foundation::log::basic_diagnostic_logger& makeLogger(const char* channel) {
    return *new foundation::log::basic_diagnostic_logger(channel);
}

// Created at load time, so the first record never pays for it.
[[maybe_unused]] const bool loggersCreated =
    (lifecycleLog(), lifecycleDetailLog(), workQueueLog(), true);

}  // namespace

foundation::log::basic_diagnostic_logger& lifecycleLog() {
    // Initialised once even when several threads make the first call together.
    static auto& logger = makeLogger("connector::lifecycle");
    return logger;
}

foundation::log::basic_diagnostic_logger& lifecycleDetailLog() {
    static auto& logger = makeLogger("connector::lifecycle::detail");
    return logger;
}

foundation::log::basic_diagnostic_logger& workQueueLog() {
    static auto& logger = makeLogger("connector::common::workQueue");
    return logger;
}

std::string readableTypeName(const std::type_info& type) {
    return foundation::core::diag::detail::demangle_typeid_name(type.name(), false);
}

std::string currentExceptionText() {
    return boost::current_exception_diagnostic_information(true);
}

}  // namespace connector::detail
