#pragma once

#include "foundation/log/diagnostic_logger.hpp"

namespace connector::http::server {

namespace severity = foundation::log::severity;

// "connector::http": the server's records. Never destroyed, as request threads may still log
// while the process exits.
foundation::log::basic_diagnostic_logger& serverLog();

}  // namespace connector::http::server
