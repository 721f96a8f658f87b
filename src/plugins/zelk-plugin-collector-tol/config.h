// A tol task's configuration: a JSON object whose members name sub-collectors, each holding that
// sub-collector's own configuration, which stays unread here:
//
//   {"apache": {"apache_mod_status_webservers": [...]}, "docker": {"endpoint": "..."}}
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::plugins::tol {

// Members that are not sub-collectors: the task's configuration in its version-1 form, which the
// daemon adds to a version-2 plugin's configuration, and the agent's version.
inline constexpr std::string_view kV1ConfigKey = "_v1_config_";
inline constexpr std::string_view kZelkVersionKey = "zelk_version";

// Member name to the member's JSON text. The text is the member's value written compactly, every
// number with the digits it was given.
using Config = std::map<std::string, std::string, std::less<>>;

// Reads a task's raw configuration; null is an empty one. Anything but an object (or null) fails
// with "can't unmarshal config json: <reason>".
Result<Config> ReadConfig(std::string_view raw);

}  // namespace zelk::plugins::tol
