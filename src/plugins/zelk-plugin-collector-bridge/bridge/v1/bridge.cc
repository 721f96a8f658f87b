#include "plugins/zelk-plugin-collector-bridge/bridge/v1/bridge.h"

#include <fmt/format.h>

#include <set>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "pkg/value/value.h"

namespace zelk::plugins::bridge::v1 {

using pkg::value::Value;

namespace {

pkg::log::Entry Log(std::string_view fn) { return pkg::log::Entry().With("fn", std::string(fn)); }

// A field's value as plugin protocol v1 carries it: integers widened to 64 bits; other kinds
// have no form there.
std::optional<plugin::Data> ToData(const Value& v, bool any_kind) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return plugin::Data(v.AsInt());
    case Value::Kind::kUint:
      return plugin::Data(v.AsUint());
    case Value::Kind::kFloat:
      return plugin::Data(v.AsFloat());
    case Value::Kind::kString:
      return plugin::Data(v.AsString());
    case Value::Kind::kBool:
      if (any_kind) return plugin::Data(v.AsBool());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

Bridge::Bridge(std::vector<common::InputSpec> specs, ConfigBridge config, bool streaming)
    : inputSpecs_(std::move(specs)), config_(std::move(config)), isStreaming_(streaming) {}

Bridge::~Bridge() {
  std::lock_guard lock(initializedMutex_);
  StopInputsLocked();
}

void Bridge::StopInputsLocked() {
  for (auto& [name, slot] : inputs_) {
    if (inputs::ServiceInput* s = slot.input->AsService()) {
      Log("Bridge.Stop").With("input", name).Debug("Stopping service input");
      s->Stop();
    }
  }
}

Result<void> Bridge::init(plugin::Config& cfg) {
  std::lock_guard lock(initializedMutex_);
  if (initialized_) return {};
  // A run that failed before left its inputs here: they go before new ones are made.
  StopInputsLocked();
  inputs_.clear();

  auto b = cfg.find("bridge_use_json_fields");
  useJSONFields_ = b != cfg.end() && b->second.kind() == Value::Kind::kBool && b->second.AsBool();
  auto d = cfg.find("bridge_field_delimiter");
  fieldDelimiter_ =
      d != cfg.end() && d->second.kind() == Value::Kind::kString ? d->second.AsString() : "";
  auto p = cfg.find("bridge_prefix");
  if (p != cfg.end() && p->second.kind() == Value::Kind::kString) prefix_ = p->second.AsString();
  for (const char* key : {"bridge_use_json_fields", "bridge_field_delimiter", "bridge_prefix",
                          "MaxCollectDuration", "MaxMetricsBuffer"}) {
    cfg.erase(key);
  }

  for (const common::InputSpec& spec : inputSpecs_) {
    pkg::log::Entry lg =
        Log("Bridge.init").With("input", spec.InputName).With("name", spec.PluginName);
    const inputs::Creator* creator = inputs::Lookup(spec.InputName);
    if (creator == nullptr) {
      lg.Warn("Ignoring unknown input");
      continue;
    }
    for (const auto& [k, v] : spec.Config) cfg.insert_or_assign(k, v);
    std::shared_ptr<inputs::Input> in = (*creator)();
    if (auto r = config_.configureInput(spec.InputName, *in, cfg); !r) {
      lg.WithError(r.error()).Error("Error configuring input");
      continue;
    }
    lg.Debug("Input configured");
    inputs_[spec.PluginName] = Slot{in, std::make_shared<std::mutex>()};
    if (in->HasInit()) {
      if (auto r = in->Init(); !r) {
        return Fail(Wrapf(r.error(), "could not initialize input {}, error: {}", spec.PluginName));
      }
    }
    if (inputs::ServiceInput* s = in->AsService(); s != nullptr && !isStreaming_) {
      lg.Info("Starting service input");
      if (auto r = s->Start(std::make_shared<inputs::DiscardAccumulator>()); !r) {
        lg.WithError(r.error()).Error("Service input failed to start");
      }
    }
  }
  initialized_ = true;
  return {};
}

std::optional<Bridge::Slot> Bridge::input(const std::string& plugin_name) const {
  std::lock_guard lock(initializedMutex_);
  auto it = inputs_.find(plugin_name);
  if (it == inputs_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<plugin::Metric>> Bridge::CollectMetrics(std::vector<plugin::Metric> requested) {
  if (!requested.empty()) {
    plugin::Config cfg = requested.front().Config;
    if (auto r = init(cfg); !r) return Fail(r.error());
  }
  std::vector<plugin::Metric> out;
  for (const plugin::Metric& r : requested) {
    std::string name = r.Namespace.Element(0).Value;
    pkg::log::Entry lg =
        Log("Bridge.CollectMetrics").With("input", name).With("ns", r.Namespace.String());
    std::optional<Slot> slot = input(name);
    if (!slot) {
      lg.Warn("input not configured, skipping");
      continue;
    }
    plugin::NamespaceElement second = r.Namespace.Element(1);
    if (second.Name != "metric" || second.Value != "*") continue;
    auto adder = std::make_shared<common::SliceAdder>();
    common::inputAccumulator acc(std::chrono::nanoseconds(0), adder);
    Result<void> gathered;
    {
      std::lock_guard gather_lock(*slot->mu);
      gathered = slot->input->Gather(acc);
    }
    if (!gathered) {
      lg.WithError(gathered.error()).Error("Gather error");
      continue;
    }
    for (const Error& e : adder->TakeErrors()) lg.WithError(e).Error("adder Error");
    for (common::InputMetric& m : adder->TakeMetrics()) {
      for (plugin::Metric& cm : convertMetric(std::move(m), r, name)) out.push_back(std::move(cm));
    }
  }
  return out;
}

std::vector<plugin::Metric> Bridge::convertMetric(common::InputMetric m,
                                                  const plugin::Metric& requested,
                                                  const std::string& p) const {
  std::optional<common::Tags> statsd_tags;
  if (p == "statsd") {
    common::StatsdName parsed = common::ParseNVStatsdName(m.Name);
    m.Name = parsed.name;
    statsd_tags = std::move(parsed.tags);
    if (parsed.error) {
      Log("Bridge.convertMetric")
          .With("statsd_name", m.Name)
          .WithError(*parsed.error)
          .Error("Failed parsing statsD metric");
    }
  }
  std::vector<std::string> base;
  if (prefix_) {
    if (!prefix_->empty()) base.push_back(*prefix_);
    base.push_back(m.Name);
  } else {
    base.push_back(p);
    if (m.Name != p) base.push_back(m.Name);
  }
  std::map<std::string, std::string> tags = requested.Tags;
  for (const auto& [k, v] : m.Tags) tags[k] = v;
  if (statsd_tags) {
    for (const auto& [k, v] : *statsd_tags) tags[k] = v;
  }
  auto metric = [&](const std::vector<std::string>& ns, plugin::Data data) {
    plugin::Metric out;
    out.Namespace = plugin::NewNamespace(ns);
    out.Data = std::move(data);
    out.Timestamp = m.Timestamp;
    out.Tags = tags;
    return out;
  };
  auto dropped = [&](const std::string& field, const Value& v) {
    Log("Bridge.convertMetric")
        .With("field", field)
        .With("type", pkg::value::TypeName(v))
        .Warn("dropping a value of a kind the protocol cannot carry");
  };
  if (m.Fields.size() == 1 && m.Fields.begin()->first == "value") {
    if (auto d = ToData(m.Fields.begin()->second, true)) return {metric(base, std::move(*d))};
    dropped("value", m.Fields.begin()->second);
    return {};
  }
  if (!fieldDelimiter_.empty() && !m.Fields.empty()) {
    std::tie(m.Fields, base) =
        common::SplitFields(std::move(m.Fields), std::move(base), fieldDelimiter_);
  }
  if (useJSONFields_) {
    auto text = common::FieldsJSON(m.Fields);
    if (!text) {
      Log("Bridge.convertMetric").WithError(text.error()).Error("json.Marshal error");
      return {};
    }
    return {metric(base, plugin::Bytes(text->begin(), text->end()))};
  }
  std::vector<plugin::Metric> out;
  for (const auto& [key, v] : m.Fields) {
    if (v.kind() == Value::Kind::kBool || v.IsNil()) continue;
    auto d = ToData(v, false);
    if (!d) {
      dropped(key, v);
      continue;
    }
    std::vector<std::string> ns = base;
    if (key != "value") ns.push_back(key);
    out.push_back(metric(ns, std::move(*d)));
  }
  return out;
}

Result<plugin::ConfigPolicy> Bridge::GetConfigPolicy() {
  plugin::ConfigPolicy policy = plugin::NewConfigPolicy();
  for (const common::InputSpec& spec : inputSpecs_) {
    std::vector<std::string> ns = {"bridge", spec.PluginName};
    (void)policy.AddNewBoolRule(ns, "bridge_use_json_fields", false, plugin::SetDefaultBool(true));
    (void)policy.AddNewStringRule(ns, "bridge_prefix", false);
    (void)policy.AddNewStringRule(ns, "bridge_field_delimiter", false);
    const inputs::Creator* creator = inputs::Lookup(spec.InputName);
    if (creator == nullptr) continue;
    std::unique_ptr<inputs::Input> in = (*creator)();
    pluginConfigPolicy wrapper(&policy);
    (void)config_.addInputToConfigPolicy(ns, in->Settings(), wrapper);
  }
  return policy;
}

Result<std::vector<plugin::Metric>> Bridge::GetMetricTypes(plugin::Config cfg) {
  if (auto r = init(cfg); !r) return Fail(r.error());
  std::vector<plugin::Metric> out;
  for (const common::InputSpec& spec : inputSpecs_) {
    plugin::Metric m;
    m.Namespace = plugin::NewNamespace({spec.PluginName})
                      .AddDynamicElement("metric", "input metric name")
                      .AddStaticElement("all");
    out.push_back(std::move(m));
  }
  return out;
}

Result<void> Bridge::Stop() {
  std::lock_guard lock(initializedMutex_);
  if (initialized_) StopInputsLocked();
  return {};
}

namespace {

// One input a stream started: its adder, the two forwarders and how to end them.
struct Started {
  std::string name;
  inputs::ServiceInput* service = nullptr;
  std::shared_ptr<inputs::Input> keep;
  std::shared_ptr<common::ChanAdder> adder;
  std::jthread metrics;
  std::jthread errors;
};

}  // namespace

Result<void> StreamBridge::StreamMetrics(const pkg::sync::Context& ctx,
                                         pkg::sync::Channel<std::vector<plugin::Metric>> requests,
                                         pkg::sync::Channel<std::vector<plugin::Metric>> metrics,
                                         pkg::sync::Channel<std::string> errors) {
  pkg::sync::Signal ended;
  std::vector<std::unique_ptr<Started>> started;
  std::set<std::string> started_names;
  // Ends the forwarders and stops the inputs this stream started, whichever way it ends.
  auto finish = [&] {
    for (auto& s : started) s->adder->End();
    ended.Close();
    for (auto& s : started) {
      pkg::log::Entry()
          .With("fn", "Bridge.StreamMetrics")
          .With("input", s->name)
          .Debug("Stopping service input at the end of the stream");
      s->service->Stop();
      if (s->metrics.joinable()) s->metrics.join();
      if (s->errors.joinable()) s->errors.join();
    }
  };
  for (;;) {
    std::optional<std::vector<plugin::Metric>> list;
    bool done = false;
    pkg::sync::Select().Recv(requests, &list).Done(ctx, [&] { done = true; }).Run();
    if (done || !list) break;
    if (list->empty()) continue;
    plugin::Config cfg = list->front().Config;
    if (auto r = bridge_->init(cfg); !r) {
      finish();
      return Fail(r.error());
    }
    for (const plugin::Metric& r : *list) {
      std::string name = r.Namespace.Element(0).Value;
      pkg::log::Entry lg = pkg::log::Entry().With("fn", "Bridge.StreamMetrics").With("input", name);
      std::optional<Bridge::Slot> slot = bridge_->input(name);
      if (!slot) {
        lg.Error("input not configured, skipping");
        continue;
      }
      inputs::ServiceInput* service = slot->input->AsService();
      if (service == nullptr) {
        lg.Error("input is not a ServiceInput, skipping");
        continue;
      }
      if (started_names.contains(name)) continue;
      auto adder = std::make_shared<common::ChanAdder>(1000);
      auto acc = std::make_shared<common::inputAccumulator>(std::chrono::nanoseconds(1), adder);
      if (auto st = service->Start(acc); !st) {
        lg.WithError(st.error()).Error("Service input failed to start");
        continue;
      }
      started_names.insert(name);
      auto s = std::make_unique<Started>();
      s->name = name;
      s->service = service;
      s->keep = slot->input;
      s->adder = adder;
      plugin::Metric kept = r;
      Bridge* bridge = bridge_.get();
      s->metrics = pkg::recovery::Go("bridge-stream", lg, [=] {
        while (auto batch = adder->Metrics.Recv()) {
          std::vector<plugin::Metric> out;
          for (common::InputMetric& m : *batch) {
            for (plugin::Metric& cm : bridge->convertMetric(std::move(m), kept, name)) {
              out.push_back(std::move(cm));
            }
          }
          if (out.empty()) continue;
          bool stop = false;
          pkg::sync::Select()
              .Send(metrics, std::move(out))
              .Closed(ended, [&] { stop = true; })
              .Done(ctx, [&] { stop = true; })
              .Run();
          if (stop) return;
        }
      });
      s->errors = pkg::recovery::Go("bridge-stream-errors", lg, [=] {
        while (auto err = adder->Errors.Recv()) {
          bool stop = false;
          pkg::sync::Select()
              .Send(errors, err->Text())
              .Closed(ended, [&] { stop = true; })
              .Done(ctx, [&] { stop = true; })
              .Run();
          if (stop) return;
        }
      });
      started.push_back(std::move(s));
    }
  }
  finish();
  return {};
}

}  // namespace zelk::plugins::bridge::v1
