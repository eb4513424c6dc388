#pragma once

// A framework for the installation targets, and the file they install from.

#include <memory>
#include <string>

#include <cppmicroservices/Framework.h>

namespace connector::fuzz {

// Started once, never stopped: the process ends with the fuzzer.
cppmicroservices::Framework& framework();

// Writes `content` to this process's bundle file, installs from it and uninstalls whatever was
// installed again (after starting and stopping it when `start` is set). A refusal must be a
// std::exception that names the file; anything else, or a crash, is a finding.
void installAndUninstall(const std::string& content, bool start);

}  // namespace connector::fuzz
