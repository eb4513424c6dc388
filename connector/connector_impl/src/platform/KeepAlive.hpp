#pragma once

#include <memory>

namespace connector::detail {

// Keeps one reference to `object` for the rest of the process, so that it is never destroyed:
// used for a connector or container that failed to stop while its work may still be running.
// The references stay reachable, so leak checkers do not report them.
void keepForever(std::shared_ptr<void> object);

}  // namespace connector::detail
