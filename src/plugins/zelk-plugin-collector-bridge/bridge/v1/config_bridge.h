// Between an input's settings record and plugin library v1's configuration: outward, the record's
// defaults become policy rules (through TOML: the record is written, parsed back and each key
// becomes a rule of its value's kind); inward, a task's flat configuration becomes a TOML tree,
// guided by the kinds of the record's fields, and is decoded into the record.
//
//   ConfigBridge cb{","};
//   pluginConfigPolicy p{&policy};
//   cb.addInputToConfigPolicy({"bridge", "nginx"}, input->Settings(), p);
//   ...
//   Result<void> r = cb.configureInput("nginx", *fresh_input, task_config);
//
// Configuration values are never logged, only their keys.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"
#include "zelk-plugin-lib/v1/plugin/config.h"
#include "zelk-plugin-lib/v1/plugin/config_policy.h"

namespace zelk::plugins::bridge::v1 {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

class ConfigPolicyInterface {
 public:
  virtual ~ConfigPolicyInterface() = default;
  virtual Result<void> AddNewBoolRule(const std::vector<std::string>& ns, const std::string& key,
                                      bool required, bool def) = 0;
  virtual Result<void> AddNewFloatRule(const std::vector<std::string>& ns, const std::string& key,
                                       bool required, double def) = 0;
  virtual Result<void> AddNewIntRule(const std::vector<std::string>& ns, const std::string& key,
                                     bool required, int64_t def) = 0;
  virtual Result<void> AddNewStringRule(const std::vector<std::string>& ns, const std::string& key,
                                        bool required, std::string def) = 0;
};

// Every rule it makes has a default.
class pluginConfigPolicy final : public ConfigPolicyInterface {
 public:
  explicit pluginConfigPolicy(plugin::ConfigPolicy* policy) : policy(policy) {}
  Result<void> AddNewBoolRule(const std::vector<std::string>& ns, const std::string& key,
                              bool required, bool def) override;
  Result<void> AddNewFloatRule(const std::vector<std::string>& ns, const std::string& key,
                               bool required, double def) override;
  Result<void> AddNewIntRule(const std::vector<std::string>& ns, const std::string& key,
                             bool required, int64_t def) override;
  Result<void> AddNewStringRule(const std::vector<std::string>& ns, const std::string& key,
                                bool required, std::string def) override;

  plugin::ConfigPolicy* policy;
};

struct ConfigBridge {
  std::string arrayJoinChar = ",";

  // The rules of the settings at `v` under `ns`.
  Result<void> addInputToConfigPolicy(const std::vector<std::string>& ns, toml::Place v,
                                      ConfigPolicyInterface& p) const;
  // Decodes `c` into the input's settings (parser keys taken out of `c` for inputs that read a
  // data format) and gives the input its logger.
  Result<void> configureInput(const std::string& name, inputs::Input& in, plugin::Config& c) const;
  // At line feeds when the text holds one (trailing ones dropped), else at arrayJoinChar.
  std::vector<std::string> splitConfigStringValue(const std::string& s) const;
  // The parser the configuration asks for; the parser keys are removed from `c`.
  Result<std::shared_ptr<inputs::Parser>> buildParser(const std::string& name,
                                                      plugin::Config& c) const;
};

}  // namespace zelk::plugins::bridge::v1
