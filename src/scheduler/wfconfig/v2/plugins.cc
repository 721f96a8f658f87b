#include "scheduler/wfconfig/v2/plugins.h"

#include <utility>

#include <fmt/core.h>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "scheduler/wfconfig/common.h"
#include "scheduler/workflow/metric.h"

namespace zelk::scheduler::wfconfig::v2 {
namespace {

namespace json = pkg::json;
namespace ctypes = core::ctypes;
using core::cdata::ConfigDataNode;
using core::cdata::ConfigDataTree;
using pkg::semverutil::Version;

constexpr std::string_view kUnknownInWorkflow = "Unrecognized key '%v' in workflow of task.";
constexpr std::string_view kUnknownInPublish = "Unrecognized key '%v' in publish workflow of task.";
constexpr std::string_view kAllMetrics = "/*";

std::string Wrap(std::string_view key) { return fmt::format("%v (while parsing '{}')", key); }

template <typename T>
using FieldFn = std::function<Result<void>(const nlohmann::json&, T&)>;

// A runtime kind by its name, read as the core reads it.
Result<void> ReadRuntimeKind(const nlohmann::json& v, core::plugin::RuntimeKind& out) {
  if (v.is_null()) return {};
  auto text = json::Marshal(v);
  if (!text) return Fail(text.error());
  return core::plugin::UnmarshalJSON(*text, out);
}

const json::Record<PublishWorkflowMapNode>& PublishRecord() {
  using N = PublishWorkflowMapNode;
  static const auto* r = new json::Record<N>(
      json::Record<N>("wfconfig.PublishWorkflowMapNode")
          .Field("plugin_name", &N::PluginName)
          .WrapError(Wrap("plugin_name"))
          .Field("binary_name", &N::BinaryName)
          .WrapError(Wrap("binary_name"))
          .Field("runtime_kind", FieldFn<N>([](const nlohmann::json& v, N& out) {
                   return ReadRuntimeKind(v, out.RuntimeKind);
                 }))
          .WrapError(Wrap("runtime_kind"))
          .Field("plugin_version", FieldFn<N>([](const nlohmann::json& v, N& out) {
                   return ReadPluginVersion(v, out.PluginVersion_, out.PluginVersion);
                 }))
          .WrapError(Wrap("plugin_version"))
          .Field("config", &N::Config, json::MapOf(json::AnyCodec()))
          .WrapError(Wrap("config")));
  return *r;
}

Result<void> ReadPublish(const nlohmann::json& v, PublishWorkflowMapNode& out) {
  return json::DecodeStrictValue(v, out, PublishRecord(), kUnknownInPublish);
}

const json::Record<WorkflowPlugin>& PluginRecord() {
  using P = WorkflowPlugin;
  static const auto* r = new json::Record<P>(
      json::Record<P>("wfconfig.WorkflowPlugin")
          .Field("plugin_name", &P::PluginName)
          .Field("binary_name", &P::BinaryName)
          .Field("plugin_version", FieldFn<P>([](const nlohmann::json& v, P& out) -> Result<void> {
                   if (v.is_null()) return {};
                   std::string text;
                   if (auto r = json::DecodeValue(v, text); !r) return r;
                   auto parsed = pkg::semverutil::Parse(text);
                   if (!parsed) return Fail(parsed.error());
                   out.PluginVersion = std::move(*parsed);
                   return {};
                 }))
          .Field("runtime_kind", FieldFn<P>([](const nlohmann::json& v, P& out) {
                   return ReadRuntimeKind(v, out.RuntimeKind);
                 }))
          .Field("metrics", &P::Metrics)
          .Field("config", &P::Config, json::MapOf(json::AnyCodec()))
          .Field("tags", &P::Tags)
          .Field("publish", &P::Publish,
                 json::ListOf(json::Custom<PublishWorkflowMapNode>(
                     "wfconfig.PublishWorkflowMapNode",
                     [](const nlohmann::json& v, PublishWorkflowMapNode& out) {
                       return ReadPublish(v, out);
                     }))));
  return *r;
}

Version NodeVersion(const Version& v) {
  return v <= Version{} ? pkg::semverutil::AnyNewerVersion() : v;
}

void ConfigLines(std::string& out, std::string_view indent, const ConfigMap& config) {
  for (const auto& [key, value] : config) {
    out += fmt::format("{}{}{}={}\n", indent, indent, key, ValueText(value));
  }
}

// An empty list or table is written as null, as one that was never given.
template <typename T>
void FieldOrNull(json::Writer& w, std::string_view key, const T& v) {
  if (v.empty()) {
    w.Key(key).Null();
  } else {
    w.Field(key, v);
  }
}

}  // namespace

Result<void> ReadWorkflowPlugins(const nlohmann::json& value, WorkflowPlugins& out) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_array()) {
    return Failf("json: cannot unmarshal {} into Go value of type []map[string]json.RawMessage",
                 json::KindName(value));
  }
  for (const auto& e : value) {
    if (!e.is_null() && !e.is_object()) {
      return Failf("json: cannot unmarshal {} into Go value of type map[string]json.RawMessage",
                   json::KindName(e));
    }
  }
  WorkflowPlugins read;
  for (const auto& e : value) {
    auto p = std::make_shared<WorkflowPlugin>();
    if (auto r = json::DecodeStrictValue(e, *p, PluginRecord(), kUnknownInWorkflow); !r) return r;
    read.push_back(std::move(p));
  }
  out = std::move(read);
  return {};
}

Result<void> UnmarshalJSON(std::string_view text, WorkflowPlugins& out) {
  auto v = json::Parse(text, {.numbers = json::Numbers::kRaw});
  if (!v) return Fail(v.error());
  return ReadWorkflowPlugins(*v, out);
}

Result<void> UnmarshalJSON(std::string_view text, PublishWorkflowMapNode& out) {
  auto v = json::Parse(text, {.numbers = json::Numbers::kRaw});
  if (!v) return Fail(v.error());
  return ReadPublish(*v, out);
}

Result<std::shared_ptr<ConfigDataNode>> configToConfigDataNode(const ConfigMap& table) {
  auto node = ConfigDataNode::New();
  for (const auto& [key, value] : table) {
    if (value.is_string()) {
      node->AddItem(key, ctypes::ConfigValueStr{value.get<std::string>()});
    } else if (value.is_boolean()) {
      node->AddItem(key, ctypes::ConfigValueBool{value.get<bool>()});
    } else if (auto n = json::IsNumber(value) ? ConfigNumber(value) : Fail("not a number")) {
      node->AddItem(key, std::move(*n));
    } else {
      // A number no float holds ends up here too, kept as it was written.
      node->AddItem(key, ctypes::ConfigValue::Interface(value));
    }
  }
  return node;
}

void PublishWorkflowMapNode::AddConfigItem(std::string key, nlohmann::json value) {
  Config.insert_or_assign(std::move(key), std::move(value));
}

Result<std::shared_ptr<ConfigDataNode>> PublishWorkflowMapNode::GetConfigNode() const {
  if (Config.empty()) return ConfigDataNode::New();
  return configToConfigDataNode(Config);
}

std::vector<Metric> WorkflowPlugin::GetMetrics() const {
  std::vector<Metric> out;
  out.reserve(Metrics.size());
  for (const auto& m : Metrics) out.push_back(Metric{workflow::SplitNamespaceText(m)});
  return out;
}

Result<std::shared_ptr<ConfigDataTree>> WorkflowPlugin::GetConfigTree() const {
  auto tree = std::make_shared<ConfigDataTree>();
  tree->SetAllowNoNamespace(true);
  auto node = configToConfigDataNode(Config);
  if (!node) return Fail(node.error());
  if (auto r = tree->Add({}, std::move(*node)); !r) return Fail(r.error());
  return tree;
}

Result<std::vector<workflow::SchedulerWorkflow>> ToWorkflows(WorkflowPlugins& plugins,
                                                             workflow::TaskVersion version) {
  if (plugins.empty()) return Fail("Missing collection node in workflow map");
  std::vector<workflow::SchedulerWorkflow> out;
  out.reserve(plugins.size());
  for (const auto& p : plugins) {
    workflow::SchedulerWorkflow wf;
    wf.PluginName = p->PluginName;
    wf.BinaryName = p->BinaryName;
    wf.PluginVersion = p->PluginVersion;
    wf.RuntimeKind = p->RuntimeKind;
    wf.Version = version;
    if (p->Metrics.empty()) p->Metrics = {std::string(kAllMetrics)};
    for (const auto& m : p->Metrics) {
      wf.Metrics.push_back(
          std::make_shared<workflow::metric>(workflow::NamespaceFromText(m), Version{}));
    }
    wf.Tags = p->Tags;
    auto tree = p->GetConfigTree();
    if (!tree) return Fail(tree.error());
    wf.ConfigTree = std::move(*tree);
    for (const auto& n : p->Publish) {
      auto cfg = n.GetConfigNode();
      if (!cfg) return Fail(cfg.error());
      wf.PublishNodes.push_back(std::make_shared<workflow::PublishNode>(
          ToLower(n.PluginName), n.BinaryName, n.RuntimeKind, NodeVersion(n.PluginVersion),
          std::move(*cfg), ""));
    }
    if (wf.PublishNodes.empty()) return Fail("no publish nodes");
    out.push_back(std::move(wf));
  }
  return out;
}

namespace {

// A configuration table: as given, or with its secrets masked for answers and logs.
void ConfigOrNull(json::Writer& w, const ConfigMap& config, bool masked) {
  if (masked && !config.empty()) {
    w.Field("config", MaskConfig(config));
  } else {
    FieldOrNull(w, "config", config);
  }
}

void WritePlugins(json::Writer& w, const WorkflowPlugins& plugins, bool masked) {
  if (plugins.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& p : plugins) {
    w.BeginObject()
        .Field("plugin_name", p->PluginName)
        .Field("binary_name", p->BinaryName)
        .Field("plugin_version", p->PluginVersion.String());
    w.Key("runtime_kind").RawJson(core::plugin::MarshalJSON(p->RuntimeKind));
    FieldOrNull(w, "metrics", p->Metrics);
    ConfigOrNull(w, p->Config, masked);
    FieldOrNull(w, "tags", p->Tags);
    w.Key("publish");
    if (p->Publish.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& n : p->Publish) {
        w.BeginObject().Field("plugin_name", n.PluginName).Field("binary_name", n.BinaryName);
        w.Key("runtime_kind").RawJson(core::plugin::MarshalJSON(n.RuntimeKind));
        w.Key("plugin_version")
            .RawJson(json::IsNumberLiteral(n.PluginVersion_) ? n.PluginVersion_ : "0");
        ConfigOrNull(w, n.Config, masked);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

void WriteJson(json::Writer& w, const WorkflowPlugins& plugins) { WritePlugins(w, plugins, false); }

void WriteMaskedJson(json::Writer& w, const WorkflowPlugins& plugins) {
  WritePlugins(w, plugins, true);
}

std::string PublishWorkflowMapNode::String(std::string_view indent) const {
  std::string out = fmt::format("{}   Name: {}\n{}   Version: {}\n{}   Config:\n", indent,
                                PluginName, indent, PluginVersion.String(), indent);
  ConfigLines(out, indent, Config);
  return out;
}

std::string String(const WorkflowPlugins& plugins) {
  constexpr std::string_view six = "      ";
  std::string out = "Workflow\n";
  for (const auto& p : plugins) {
    out += fmt::format("\n{}Name:\n{}{}{}\n{}Metrics:\n", six, six, six, p->PluginName, six);
    for (const auto& m : p->Metrics) out += fmt::format("{}{}Namespace: {}\n", six, six, m);
    out += fmt::format("\n{}Config:\n", six);
    ConfigLines(out, six, p->Config);
    out += fmt::format("\n{}Tags:\n", six);
    for (const auto& [ns, tags] : p->Tags) {
      out += fmt::format("{}{}{}\n", six, six, ns);
      for (const auto& [key, value] : tags) out += fmt::format("{}{}{}={}\n", six, six, key, value);
    }
    out += fmt::format("\n{}Publisher:\n", six);
    for (const auto& n : p->Publish) out += n.String(six) + "\n";
    out += "\n";
  }
  out += "\n";
  return out;
}

}  // namespace zelk::scheduler::wfconfig::v2
