// Writes a JSON object as TOML text that the bridge's TOML decoder reads: plain keys first, then
// nested objects as tables and lists of objects as arrays of tables, under their dotted paths.
// Every number is written as a float (2 as 2.0), which the decoder cuts into integer fields.
// Nulls are left out. A list that mixes objects with other values has no TOML form and fails.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "pkg/errors/errors.h"

namespace zelk::plugins::bridge::v2 {

Result<std::string> JSONToTOML(const nlohmann::json& object);

}  // namespace zelk::plugins::bridge::v2
