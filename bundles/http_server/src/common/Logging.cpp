/*
 * Builds the channel's logger on the first call; later calls return that object.
 */
#include "common/Logging.hpp"

namespace connector::http::server {

foundation::log::basic_diagnostic_logger& serverLog() {
    static auto* logger = new foundation::log::basic_diagnostic_logger("connector::http");
    return *logger;
}

}  // namespace connector::http::server
