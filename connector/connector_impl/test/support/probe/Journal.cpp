/*
 * Keeps one list of event strings in order of arrival, with the same mutex held over each append,
 * copy and clear.
 */
#include "Journal.hpp"

#include <mutex>

namespace probe {

namespace {

std::mutex mutex;
std::vector<std::string> journal;

}  // namespace

void note(const std::string& event) {
    const std::lock_guard<std::mutex> lock(mutex);
    journal.push_back(event);
}

std::vector<std::string> events() {
    // The lock covers the copy made for the caller, which later notes cannot change.
    const std::lock_guard<std::mutex> lock(mutex);
    return journal;
}

void clear() {
    const std::lock_guard<std::mutex> lock(mutex);
    journal.clear();
}

}  // namespace probe
