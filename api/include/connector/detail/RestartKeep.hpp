#pragma once

// Not API: bytes that a bundle leaves with the process while its endpoint restarts, and takes
// back when it starts again, such as the nonce bundle's sessions, so that a page that stays open
// across ConnectorApi::shutdown() and startAsync() is still admitted.
//
// This library stays loaded while the endpoint's bundles come and go; a bundle's own library may
// be unloaded once it is uninstalled. So only plain bytes are kept here, copied into a string
// this library owns: never an object, nor a deleter, whose code lives in a bundle.
//
// Thread-safe. What is kept lives until it is taken or the process ends.

#include <string>

namespace connector::detail {

// Keeps `bytes` under `name`, in place of what was kept there before.
void keepForRestart(const std::string& name, const std::string& bytes);

// What is kept under `name`, empty when nothing is; it is no longer kept afterwards.
std::string takeKeptForRestart(const std::string& name);

}  // namespace connector::detail
