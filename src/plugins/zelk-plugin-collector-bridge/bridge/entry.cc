#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"

#include <fmt/format.h>

#include <fstream>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-bridge/bridge/v1/bridge.h"
#include "plugins/zelk-plugin-collector-bridge/bridge/v2/bridge.h"
#include "plugins/zelk-plugin-collector-bridge/internal/common/common.h"
#include "zelk-plugin-lib/v1/plugin/start.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

#ifndef ZELK_BRIDGE_VERSION
#define ZELK_BRIDGE_VERSION "v26.4.8"
#endif

namespace zelk::plugins::bridge {

namespace {

struct Alias {
  std::string_view requested;
  std::string_view input;
  std::string_view data_format;
};
constexpr Alias kAliases[] = {
    {"jolokia2", "jolokia2_agent", ""},
    {"cassandra2", "jolokia2_agent", ""},
    {"nagios_exec", "exec", "nagios"},
    {"influx_listener", "socket_listener", "influx"},
    {"influxdb_listener", "socket_listener", "influx"},
    {"collectd_listener", "socket_listener", "collectd"},
    {"graphite_listener", "socket_listener", "graphite"},
};

std::string SpecsText(const std::vector<common::InputSpec>& specs) {
  std::string out = "[";
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& s = specs[i];
    if (i > 0) out += " ";
    std::string cfg = "map[";
    bool first = true;
    for (const auto& [k, v] : s.Config) {
      if (!first) cfg += " ";
      first = false;
      cfg += k + ":" + pkg::value::Sprint(v);
    }
    cfg += "]";
    out += fmt::format("{{PluginName:{} InputName:{} Config:{} IsStreaming:{} IsRegular:{}}}",
                       s.PluginName, s.InputName, cfg, s.IsStreaming, s.IsRegular);
  }
  return out + "]";
}

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace

std::string_view ProgramVersion() { return ZELK_BRIDGE_VERSION; }

pkg::semverutil::Version safeParseVersion(std::string_view text) {
  return pkg::semverutil::FromString(text).value_or(pkg::semverutil::Version{});
}

int64_t pluginVersion(const pkg::semverutil::Version& v) {
  return v.major == 0 ? 1 : static_cast<int64_t>(v.major);
}

bool WantsPluginAPIv2(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.find("-plugin-api-v2") != std::string::npos) return true;
  }
  return false;
}

Result<void> StartBridgePlugin(const std::vector<std::string>& names,
                               const std::string& plugin_name, int64_t plugin_version, bool v2,
                               const pkg::semverutil::Version& full,
                               std::vector<plugin_lib::v1::plugin::MetaOpt> opts) {
  std::vector<common::InputSpec> specs;
  bool regular = false, streaming = false;
  for (const std::string& name : names) {
    common::InputSpec spec;
    spec.PluginName = name;
    spec.InputName = name;
    for (const Alias& a : kAliases) {
      if (a.requested == name) {
        spec.InputName = std::string(a.input);
        if (!a.data_format.empty()) spec.Config["data_format"] = std::string(a.data_format);
      }
    }
    const inputs::Creator* creator = inputs::Lookup(spec.InputName);
    if (creator == nullptr) return Fail(fmt::format("invalid input: {}", spec.InputName));
    std::unique_ptr<inputs::Input> probe = (*creator)();
    if (!probe || probe->AsService() == nullptr) {
      regular = true;
    } else if (name == "statsd" || name == "postgresql" || name == "prometheus" ||
               name == "cassandra") {
      regular = true;
    } else {
      streaming = true;
    }
    spec.IsStreaming = streaming;
    spec.IsRegular = regular;
    specs.push_back(std::move(spec));
  }
  pkg::log::Entry lg = pkg::log::Entry()
                           .With("fn", "StartBridgePlugin")
                           .With("plugins", fmt::format("[{}]", fmt::join(names, " ")))
                           .With("plugin", plugin_name)
                           .With("regular", regular)
                           .With("streaming", streaming)
                           .With("v2", v2);
  if (regular == streaming) {
    lg.Errorf("isRegular: {}, isStreaming: {}, isV2: {}", regular, streaming, v2);
    return Fail(fmt::format("invalid set of collector types: {}", SpecsText(specs)));
  }
  const std::string version_text = full.String();
  if (v2) {
    auto bridge = std::make_shared<v2::Bridge>(specs, plugin_name,
                                               pkg::log::Entry().With("plugin_name", plugin_name));
    if (regular) {
      lg.Debug("Loading as regular plugin");
      plugin_lib::v2::runner::StartCollector(bridge, plugin_name, version_text);
    } else {
      lg.Debug("Loading as streaming plugin");
      plugin_lib::v2::runner::StartStreamingCollector(bridge, plugin_name, version_text);
    }
    return {};
  }
  auto bridge = std::make_shared<v1::Bridge>(specs, v1::ConfigBridge{","}, streaming);
  int rc = 0;
  if (regular) {
    lg.Debug("Loading as regular plugin");
    rc = plugin_lib::v1::plugin::StartCollector(bridge, plugin_name, plugin_version, opts);
  } else {
    lg.Debug("Loading as streaming plugin");
    rc = plugin_lib::v1::plugin::StartStreamCollector(std::make_shared<v1::StreamBridge>(bridge),
                                                      plugin_name, plugin_version, opts);
  }
  if (rc != 0) return Fail(fmt::format("the plugin ended with status {}", rc));
  return {};
}

int RunProgram(int argc, char** argv, const std::string& input) {
  pkg::semverutil::Version full = safeParseVersion(ProgramVersion());
  common::SetFullVersion(full.String());
  bool v2 = WantsPluginAPIv2(ProcessArgs(argc, argv));
  auto r = StartBridgePlugin({input}, input, pluginVersion(full), v2, full);
  if (!r) {
    pkg::log::Entry().WithError(r.error()).Error(r.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace zelk::plugins::bridge
