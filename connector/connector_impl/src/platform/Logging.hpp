#pragma once

#include <string>
#include <typeinfo>

#include "foundation/log/diagnostic_logger.hpp"

namespace connector::detail {

namespace severity = foundation::log::severity;

// The module-wide loggers. They are created when the module loads and deliberately never
// destroyed: a connector that failed to stop may still log from its worker thread at exit.
foundation::log::basic_diagnostic_logger& lifecycleLog();        // "connector::lifecycle"
foundation::log::basic_diagnostic_logger& lifecycleDetailLog();  // "connector::lifecycle::detail"
foundation::log::basic_diagnostic_logger& workQueueLog();        // "connector::common::workQueue"

// The readable name of a type, as records name function objects and plug-ins.
std::string readableTypeName(const std::type_info& type);

// Boost's verbose diagnostic text of the exception being handled.
std::string currentExceptionText();

}  // namespace connector::detail
