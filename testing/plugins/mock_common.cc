/*
 * Turns a JSON object from the environment into the settings, policy, catalogue and values that
 * the test plugin programs announce and answer with. LoadSettings starts from the program's own
 * defaults, overwrites those the object names and ends the process on input it cannot use.
 * ApplyPingTimeout then hands the heartbeat period to the library, which the programs do before
 * they start the plugin. During a call, CallText and CallInt ask the call's configuration first
 * and Settings::call second, and ApplyDelay builds on CallText.
 */
#include "testing/plugins/mock_common.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "zelk-plugin-lib/v1/plugin/start.h"

namespace zelk::testing::plugins {

using pkg::value::Value;

const char kCommonSettingsHelp[] =
    R"(  "name", "version"     the plugin name and version announced in the handshake
  "ping_timeout"        duration text: the heartbeat's period (default 6s; for tests)
  "metrics"             the metric catalogue: namespace texts, "{name}" a dynamic element
  "policy"              configuration rules: [{"ns": ["a","b"], "key": "k", "type":
                        "string"|"integer"|"float"|"bool", "required": false, "default": v}]
  "policy_error"        GetConfigPolicy fails with this text
  "types_error"         GetMetricTypes fails with this text
  "fail"                every call of the plugin's kind fails with this text
  "delay"               duration text each call waits before it answers (logged at info
                        level as "Delaying the answer" when the wait begins)
)";

namespace {

// _Exit skips static destructors and exit handlers and need not flush streams, hence the explicit
// flush. Because this never returns, callers may use a result right after the failed check, as
// LoadSettings does with *d.
[[noreturn]] void Refuse(const char* env, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", env, text.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

}  // namespace

Settings LoadSettings(const char* env, std::string name, std::vector<std::string> catalog,
                      nlohmann::json policy, const std::vector<std::string>& extra_call_keys) {
  Settings s;
  s.name = std::move(name);
  s.catalog = std::move(catalog);
  s.policy = std::move(policy);
  const char* text = std::getenv(env);
  // Unset and empty both mean the program's defaults, returned without the trial build of the
  // policy done at the end.
  if (text == nullptr || *text == '\0') return s;
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // next test catches it together with arrays, numbers and other valid JSON of the wrong shape.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) Refuse(env, "not a JSON object");
  std::vector<std::string> call_keys = {"fail", "delay"};
  call_keys.insert(call_keys.end(), extra_call_keys.begin(), extra_call_keys.end());
  // get throws when a value has the wrong type, for example a number for "name"; the handler below
  // turns that into a refusal as well.
  try {
    for (const auto& [key, v] : doc.items()) {
      if (key == "name") {
        s.name = v.get<std::string>();
      } else if (key == "version") {
        s.version = v.get<int64_t>();
      } else if (key == "ping_timeout") {
        auto d = pkg::duration::ParseChrono(v.get<std::string>());
        if (!d) Refuse(env, d.error().Text());
        s.ping_timeout = *d;
      } else if (key == "metrics") {
        s.catalog = v.get<std::vector<std::string>>();
      } else if (key == "policy") {
        if (!v.is_array()) Refuse(env, "\"policy\" must be a list of rules");
        s.policy = v;
      } else if (key == "policy_error") {
        s.policy_error = v.get<std::string>();
      } else if (key == "types_error") {
        s.types_error = v.get<std::string>();
      } else if (std::find(call_keys.begin(), call_keys.end(), key) != call_keys.end()) {
        // Stored as JSON without conversion. The type matters only when the setting is read:
        // CallText accepts strings and CallInt numbers, and anything else counts as unset.
        s.call[key] = v;
      } else {
        Refuse(env, "unknown key \"" + key + "\" (see --help)");
      }
    }
  } catch (const nlohmann::json::exception& e) {
    Refuse(env, e.what());
  }
  // A trial build whose result is dropped: a bad rule stops the program at start instead of
  // failing a later GetConfigPolicy.
  if (auto p = MakePolicy(s.policy); !p) Refuse(env, p.error().Text());
  return s;
}

void ApplyPingTimeout(const Settings& s) {
  // Without the setting, the library keeps the period it already has.
  if (s.ping_timeout) plugin::Seams().ping_timeout = *s.ping_timeout;
}

// Adds the rules in list order and stops at the first that fails. Fields left out mean an empty
// namespace, an empty key, type string and not required.
Result<plugin::ConfigPolicy> MakePolicy(const nlohmann::json& rules) {
  plugin::ConfigPolicy p;
  try {
    for (const auto& r : rules) {
      const auto ns = r.value("ns", std::vector<std::string>{});
      const auto key = r.value("key", std::string());
      const auto type = r.value("type", std::string("string"));
      const bool required = r.value("required", false);
      // Presence is tested, not the value, so a default of false, 0 or "" is still announced as a
      // default.
      const bool has_default = r.contains("default");
      Result<void> added;
      if (type == "string") {
        added = has_default
                    ? p.AddNewStringRule(ns, key, required,
                                         plugin::SetDefaultString(r["default"].get<std::string>()))
                    : p.AddNewStringRule(ns, key, required);
      } else if (type == "integer") {
        added = has_default ? p.AddNewIntRule(ns, key, required,
                                              plugin::SetDefaultInt(r["default"].get<int64_t>()))
                            : p.AddNewIntRule(ns, key, required);
      } else if (type == "float") {
        added = has_default ? p.AddNewFloatRule(ns, key, required,
                                                plugin::SetDefaultFloat(r["default"].get<double>()))
                            : p.AddNewFloatRule(ns, key, required);
      } else if (type == "bool") {
        added = has_default ? p.AddNewBoolRule(ns, key, required,
                                               plugin::SetDefaultBool(r["default"].get<bool>()))
                            : p.AddNewBoolRule(ns, key, required);
      } else {
        return Failf("unknown rule type \"{}\"", type);
      }
      if (!added) return Unexpected(added.error());
    }
  } catch (const nlohmann::json::exception& e) {
    // Fields of the wrong type throw from value or get; they become an ordinary error here, so
    // callers need to handle only the Result.
    return Fail(std::string("bad policy rule: ") + e.what());
  }
  return p;
}

std::vector<plugin::Metric> MakeCatalog(const std::vector<std::string>& catalog) {
  std::vector<plugin::Metric> out;
  for (const std::string& text : catalog) {
    plugin::Namespace ns;
    // One leading slash is skipped, so "/zelk/mock/{host}/baz" gives zelk, mock, the dynamic
    // element host, and baz.
    size_t start = text.starts_with('/') ? 1 : 0;
    // The bound includes size(), where find and substr are still valid: "/a/" gives "a" and then
    // an empty element, and an empty text gives one empty element.
    while (start <= text.size()) {
      size_t slash = text.find('/', start);
      std::string element = text.substr(start, slash == std::string::npos ? slash : slash - start);
      // Needs at least one character between the braces; "{}" stays a static element with that
      // text.
      if (element.size() > 2 && element.front() == '{' && element.back() == '}') {
        ns = ns.AddDynamicElement(element.substr(1, element.size() - 2), "dynamic element");
      } else {
        ns = ns.AddStaticElement(element);
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    plugin::Metric m;
    m.Namespace = std::move(ns);
    // Version 0 leaves the version to the daemon, which gives each type the plugin's own version:
    // mock 1 and mock 2 loaded side by side advertise their types at 1 and at 2.
    m.Version = 0;
    m.Unit = "count";
    m.Description = "mock metric";
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::string> CallText(const Settings& s, const plugin::Config& cfg,
                                    std::string_view key) {
  // A configured value wins even when it is empty, so an empty "fail" still makes the call fail.
  if (auto v = cfg.GetString(key)) return *v;
  auto it = s.call.find(std::string(key));
  if (it != s.call.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<int64_t> CallInt(const Settings& s, const plugin::Config& cfg, std::string_view key) {
  if (auto v = cfg.GetInt(key)) return *v;
  // A float is accepted too and loses its fraction, so 2.9 is read as 2; a fractional number from
  // the environment is cut the same way.
  if (auto v = cfg.GetFloat(key)) return static_cast<int64_t>(*v);
  auto it = s.call.find(std::string(key));
  if (it != s.call.end() && it->is_number()) return it->get<int64_t>();
  return std::nullopt;
}

Result<void> ApplyDelay(const Settings& s, const plugin::Config& cfg) {
  auto text = CallText(s, cfg, "delay");
  if (!text) return {};
  auto d = pkg::duration::ParseChrono(*text);
  // A text that is no duration fails the call at once, before the log line and the wait.
  if (!d) return Unexpected(d.error());
  // Tests wait for this line to know that a call is under way.
  pkg::log::Entry().With("delay", *text).Info("Delaying the answer");
  std::this_thread::sleep_for(*d);
  return {};
}

Result<plugin::Data> MakeData(std::string_view kind, int64_t value) {
  using plugin::Data;
  if (kind.empty() || kind == "int64") return Data(value);
  // Narrow kinds keep only the low bits: 200 as int8 is -56, and -1 as uint32 is 4294967295.
  if (kind == "int32") return Data(static_cast<int32_t>(value));
  if (kind == "int") return Data::Int(value);
  // The added half gives the float kinds a fractional part, so 7 becomes 7.5 and can be told from
  // an integer.
  if (kind == "float64") return Data(static_cast<double>(value) + 0.5);
  if (kind == "float32") return Data(static_cast<float>(value) + 0.5f);
  if (kind == "string") return Data("value-" + std::to_string(value));
  if (kind == "bool") return Data(value % 2 == 1);
  // One byte holding the low eight bits, so 258 gives the byte 2.
  if (kind == "bytes") return Data(plugin::Bytes{static_cast<uint8_t>(value & 0xff)});
  if (kind == "uint32") return Data(static_cast<uint32_t>(value));
  if (kind == "uint64") return Data(static_cast<uint64_t>(value));
  if (kind == "none") return Data();
  if (kind == "int8") return Data(static_cast<int8_t>(value));
  return Failf("unknown kind \"{}\"", kind);
}

// The scan ends at the first argument that is not a flag, a lone "-" included. In "--port 5
// --help" the 5 ends it, so the answer is false; "--port --help" gives true.
bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") return false;
    if (a.size() < 2 || a[0] != '-') return false;
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

}  // namespace zelk::testing::plugins
