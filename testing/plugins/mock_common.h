// What the test plugin programs share: their behaviour settings (a JSON object in an environment
// variable, overridden per call by the configuration the daemon sends), the catalogue and policy
// they announce, and the values they make.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/config.h"
#include "zelk-plugin-lib/v1/plugin/config_policy.h"
#include "zelk-plugin-lib/v1/plugin/metric.h"

namespace zelk::testing::plugins {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

// The help text every program prints for the settings below.
extern const char kCommonSettingsHelp[];

// Settings read once at start from the program's environment variable.
struct Settings {
  std::string name;
  int64_t version = 1;
  std::optional<std::chrono::nanoseconds> ping_timeout;
  std::vector<std::string> catalog;  // namespace texts; "{name}" is a dynamic element
  nlohmann::json policy = nlohmann::json::array();
  std::string policy_error;
  std::string types_error;
  // Defaults of the per-call settings (any of the call keys below).
  nlohmann::json call = nlohmann::json::object();
};

// Reads the environment variable `env` (a JSON object; unknown keys are refused). `extra_call_keys`
// are keys of the program's own that go to Settings::call. Prints the error and exits 2 when the
// variable cannot be read.
Settings LoadSettings(const char* env, std::string name, std::vector<std::string> catalog,
                      nlohmann::json policy, const std::vector<std::string>& extra_call_keys);

// Applies the ping period of the settings to the library (tests shorten the heartbeat).
void ApplyPingTimeout(const Settings& s);

// The policy of the "policy" list: {"ns": [..], "key": k, "type": string|integer|float|bool,
// "required": b, "default": v}.
Result<plugin::ConfigPolicy> MakePolicy(const nlohmann::json& rules);
// The catalogue: one metric per namespace text ("/zelk/mock/{host}/baz"), of version 0 (the
// daemon gives such types the plugin's version).
std::vector<plugin::Metric> MakeCatalog(const std::vector<std::string>& catalog);

// One per-call setting: the metric configuration's value when it has the key, else the
// program's default from the environment.
std::optional<std::string> CallText(const Settings& s, const plugin::Config& cfg,
                                    std::string_view key);
std::optional<int64_t> CallInt(const Settings& s, const plugin::Config& cfg, std::string_view key);

// Waits the "delay" setting (a duration text), if any.
Result<void> ApplyDelay(const Settings& s, const plugin::Config& cfg);

// A value of kind `kind` (int64 when empty): int64, int32, int, float64, float32, string, bool,
// bytes, uint32, uint64, none, or the unsupported int8.
Result<plugin::Data> MakeData(std::string_view kind, int64_t value);

// True when argv asks for help before any positional argument.
bool WantsHelp(int argc, char** argv);

}  // namespace zelk::testing::plugins
