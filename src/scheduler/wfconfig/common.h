// What the two manifest workflow formats (v1: the workflow map, v2: the plugins list) read alike:
// plugin versions given as numbers, configuration numbers, plugin names and value texts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/ctypes/ctypes.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::scheduler::wfconfig {

// Reads a "plugin_version": a JSON number, or a text holding a valid JSON number; its text goes
// to `text` and its version (tolerant: 2 is 2.0.0, 1.5 is 1.5.0) to `version`. Null leaves both.
// Errors: `json: invalid number literal, trying to unmarshal "\"1.2.3\"" into Number`, "json:
// cannot unmarshal bool into Go value of type json.Number" and the version reader's.
Result<void> ReadPluginVersion(const nlohmann::json& value, std::string& text,
                               pkg::semverutil::Version& version);

// A configuration number: an integer when it equals its whole part and fits 64 bits (3 and 3.0
// are 3; large integers keep every digit), a float otherwise. Fails on a number no float holds.
Result<core::ctypes::ConfigValue> ConfigNumber(const nlohmann::json& value);

// The value in its %+v text form, as messages and text forms show configuration values.
std::string ValueText(const nlohmann::json& value);

// A configuration table as answers and logs show it: the value of every key that names a secret
// is "<redacted>", and passwords in URLs are masked (pkg/redact's MaskMember). Plugins always get
// the table itself.
std::map<std::string, nlohmann::json> MaskConfig(
    const std::map<std::string, nlohmann::json>& table);

// A plugin name as nodes store it: in lower case.
std::string ToLower(std::string_view name);

}  // namespace zelk::scheduler::wfconfig
