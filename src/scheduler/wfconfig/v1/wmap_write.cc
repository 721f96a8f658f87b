// The JSON and YAML forms of a workflow map.
#include <yaml-cpp/yaml.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "pkg/json/writer.h"
#include "pkg/yaml/yaml.h"
#include "scheduler/wfconfig/common.h"
#include "scheduler/wfconfig/v1/wmap.h"

namespace zelk::scheduler::wfconfig::v1 {
namespace {

namespace json = pkg::json;

// A "plugin_version" is written as the number it was read as; 0 when none was given.
Result<std::string> VersionNumber(const std::string& text) {
  if (text.empty()) return std::string("0");
  if (!json::IsNumberLiteral(text)) {
    std::string quoted;
    json::Writer::AppendString(quoted, text, false);
    return Fail("json: invalid number literal " + quoted);
  }
  return text;
}

template <typename Node>
Result<void> WriteNodeHead(json::Writer& w, const Node& n) {
  auto version = VersionNumber(n.PluginVersion_);
  if (!version) return Fail(version.error());
  w.Field("plugin_name", n.PluginName).Field("binary_name", n.BinaryName);
  w.Key("plugin_version").RawJson(*version);
  return {};
}

// A node's configuration: as given, or with its secrets masked for answers and logs.
void WriteConfig(json::Writer& w, const ConfigMap& config, bool masked) {
  if (masked) {
    w.FieldOmitEmpty("config", MaskConfig(config));
  } else {
    w.FieldOmitEmpty("config", config);
  }
}

Result<void> WriteJson(json::Writer& w, const PublishWorkflowMapNode& n, bool masked) {
  w.BeginObject();
  if (auto r = WriteNodeHead(w, n); !r) return r;
  WriteConfig(w, n.Config, masked);
  w.Field("target", n.Target).EndObject();
  return {};
}

Result<void> WriteJson(json::Writer& w, const ProcessWorkflowMapNode& n, bool masked) {
  w.BeginObject();
  if (auto r = WriteNodeHead(w, n); !r) return r;
  if (!n.Process.empty()) {
    w.Key("process").BeginArray();
    for (const auto& c : n.Process) {
      if (auto r = WriteJson(w, c, masked); !r) return r;
    }
    w.EndArray();
  }
  if (!n.Publish.empty()) {
    w.Key("publish").BeginArray();
    for (const auto& c : n.Publish) {
      if (auto r = WriteJson(w, c, masked); !r) return r;
    }
    w.EndArray();
  }
  WriteConfig(w, n.Config, masked);
  w.Field("target", n.Target).EndObject();
  return {};
}

Result<void> WriteJson(json::Writer& w, const CollectWorkflowMapNode& c, bool masked) {
  w.BeginObject().Key("metrics").BeginObject();
  for (const auto& [ns, info] : c.Metrics) {
    w.Key(ns).BeginObject().Field("version", info.Version_.String()).EndObject();
  }
  w.EndObject();
  if (masked) {
    std::map<std::string, ConfigMap> shown;
    for (const auto& [ns, table] : c.Config) shown.emplace(ns, MaskConfig(table));
    w.FieldOmitEmpty("config", shown);
  } else {
    w.FieldOmitEmpty("config", c.Config);
  }
  w.FieldOmitEmpty("tags", c.Tags);
  if (!c.Process.empty()) {
    w.Key("process").BeginArray();
    for (const auto& n : c.Process) {
      if (auto r = WriteJson(w, n, masked); !r) return r;
    }
    w.EndArray();
  }
  if (!c.Publish.empty()) {
    w.Key("publish").BeginArray();
    for (const auto& n : c.Publish) {
      if (auto r = WriteJson(w, n, masked); !r) return r;
    }
    w.EndArray();
  }
  w.EndObject();
  return {};
}

Result<std::string> WriteMap(const WorkflowMap& m, bool masked) {
  json::Writer w;
  w.BeginObject().Key("collect");
  if (m.Collect) {
    if (auto r = WriteJson(w, *m.Collect, masked); !r) return Fail(r.error());
  } else {
    w.Null();
  }
  w.EndObject();
  return std::move(w).Finish();
}

// A text, quoted where a plain scalar would read back as something else (true, 1.5, ~, "").
void Text(YAML::Emitter& out, const std::string& s) {
  auto scalar = pkg::yaml::ResolveScalar(s);
  if (!scalar || scalar->tag != "!!str") out << YAML::DoubleQuoted;
  out << s;
}

void Value(YAML::Emitter& out, const nlohmann::json& v) {
  if (json::IsNumber(v)) {
    out << json::NumberText(v);
  } else if (v.is_null()) {
    out << YAML::Null;
  } else if (v.is_boolean()) {
    out << (v.get<bool>() ? "true" : "false");
  } else if (v.is_string()) {
    Text(out, v.get<std::string>());
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& e : v) Value(out, e);
    out << YAML::EndSeq;
  } else {
    out << YAML::BeginMap;
    for (const auto& [k, e] : v.items()) {
      out << YAML::Key;
      Text(out, k);
      out << YAML::Value;
      Value(out, e);
    }
    out << YAML::EndMap;
  }
}

void Key(YAML::Emitter& out, const std::string& key) {
  out << YAML::Key;
  Text(out, key);
  out << YAML::Value;
}

void Config(YAML::Emitter& out, const ConfigMap& config) {
  if (config.empty()) return;
  Key(out, "config");
  out << YAML::BeginMap;
  for (const auto& [k, v] : config) {
    Key(out, k);
    Value(out, v);
  }
  out << YAML::EndMap;
}

void NodeHead(YAML::Emitter& out, const std::string& name, const std::string& binary,
              const std::string& version) {
  Key(out, "plugin_name");
  Text(out, name);
  Key(out, "binary_name");
  Text(out, binary);
  Key(out, "plugin_version");
  out << (version.empty() ? std::string("0") : version);
}

void Yaml(YAML::Emitter& out, const PublishWorkflowMapNode& n) {
  out << YAML::BeginMap;
  NodeHead(out, n.PluginName, n.BinaryName, n.PluginVersion_);
  Config(out, n.Config);
  Key(out, "target");
  Text(out, n.Target);
  out << YAML::EndMap;
}

void Yaml(YAML::Emitter& out, const ProcessWorkflowMapNode& n) {
  out << YAML::BeginMap;
  NodeHead(out, n.PluginName, n.BinaryName, n.PluginVersion_);
  if (!n.Process.empty()) {
    Key(out, "process");
    out << YAML::BeginSeq;
    for (const auto& c : n.Process) Yaml(out, c);
    out << YAML::EndSeq;
  }
  if (!n.Publish.empty()) {
    Key(out, "publish");
    out << YAML::BeginSeq;
    for (const auto& c : n.Publish) Yaml(out, c);
    out << YAML::EndSeq;
  }
  Config(out, n.Config);
  Key(out, "target");
  Text(out, n.Target);
  out << YAML::EndMap;
}

void Yaml(YAML::Emitter& out, const CollectWorkflowMapNode& c) {
  out << YAML::BeginMap;
  Key(out, "metrics");
  out << YAML::BeginMap;
  for (const auto& [ns, info] : c.Metrics) {
    Key(out, ns);
    out << YAML::BeginMap;
    Key(out, "version");
    Text(out, info.Version_.String());
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  if (!c.Config.empty()) {
    Key(out, "config");
    out << YAML::BeginMap;
    for (const auto& [ns, table] : c.Config) {
      Key(out, ns);
      out << YAML::BeginMap;
      for (const auto& [k, v] : table) {
        Key(out, k);
        Value(out, v);
      }
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
  }
  if (!c.Tags.empty()) {
    Key(out, "tags");
    out << YAML::BeginMap;
    for (const auto& [ns, tags] : c.Tags) {
      Key(out, ns);
      out << YAML::BeginMap;
      for (const auto& [k, v] : tags) {
        Key(out, k);
        Text(out, v);
      }
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
  }
  if (!c.Process.empty()) {
    Key(out, "process");
    out << YAML::BeginSeq;
    for (const auto& n : c.Process) Yaml(out, n);
    out << YAML::EndSeq;
  }
  if (!c.Publish.empty()) {
    Key(out, "publish");
    out << YAML::BeginSeq;
    for (const auto& n : c.Publish) Yaml(out, n);
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
}

}  // namespace

Result<std::string> WorkflowMap::ToJson() const { return WriteMap(*this, false); }

Result<std::string> WorkflowMap::ToMaskedJson() const { return WriteMap(*this, true); }

Result<std::string> WorkflowMap::ToYaml() const {
  // The numbers are checked as the JSON form checks them.
  if (auto r = ToJson(); !r) return Fail(r.error());
  YAML::Emitter out;
  out << YAML::BeginMap;
  Key(out, "collect");
  if (Collect) {
    Yaml(out, *Collect);
  } else {
    out << YAML::Null;
  }
  out << YAML::EndMap;
  if (!out.good()) return Fail("yaml: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace zelk::scheduler::wfconfig::v1
