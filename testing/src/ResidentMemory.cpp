/*
 * Reads the resident page count, the second field of /proc/self/statm, and converts it to bytes; 0
 * means it could not be read.
 */
#include "connector/testing/ResidentMemory.hpp"

#include <unistd.h>

#include <fstream>

namespace connector::testing {

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t sizePages = 0;
    std::size_t residentPages = 0;
    if (!(statm >> sizePages >> residentPages)) {
        return 0;
    }
    return residentPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace connector::testing
