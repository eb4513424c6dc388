#pragma once

#include "foundation/usm/usm.hpp"

namespace connector::detail {

// Puts into the process-scope registry, once, the entry whose destruction at teardown shuts
// the process's connector down through joinShutdownOrLeak. Only an entry the registry took
// over ever runs it. The overload takes the registry ID to use.
void registerUsmShutdownJoiner();
void registerUsmShutdownJoiner(foundation::usm::id_type key);

}  // namespace connector::detail
