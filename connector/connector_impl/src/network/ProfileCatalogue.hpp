#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "connector/http/ConnectionProfile.hpp"

namespace connector::detail {

// The connection profiles the connector knows, by name (exact, case-sensitive).
using ProfileCatalogue = std::unordered_map<std::string, http::ConnectionProfile>;

// The six fixed profiles.
ProfileCatalogue buildProfileCatalogue();

// The six fixed profiles, built once for the process and never changed: any thread may read it.
const ProfileCatalogue& profileCatalogue();

// A copy of the named profile, for the caller to complete; nothing when the name is unknown.
std::optional<http::ConnectionProfile> findProfile(const ProfileCatalogue& catalogue,
                                                   const std::string& name);

}  // namespace connector::detail
