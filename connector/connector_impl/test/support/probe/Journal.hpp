// What the probe plug-in bundle heard, shared by the bundle and the module test.
#pragma once

#include <string>
#include <vector>

namespace probe {

void note(const std::string& event);
std::vector<std::string> events();
void clear();

}  // namespace probe
