#include "control/v2/details_response.h"

#include "control/v2/plugin/action/action.h"
#include "control/v2/plugin/action/stats/stats.h"
#include "pkg/duration/duration.h"

namespace zelk::control::v2 {

namespace {

using pkg::timefmt::TimePoint;

void WriteTime(pkg::json::Writer& w, TimePoint t) { w.String(pkg::timefmt::FormatRFC3339Nano(t)); }

void WriteStatus(pkg::json::Writer& w, const pluginDetailsActionStatusType& s) {
  w.BeginObject().Field("action", s.Action).FieldOmitEmpty("status", s.Status);
  w.Field("error", s.Error).Field("execution_duration", pkg::duration::Format(s.ExecutionDuration));
  w.Key("started_at");
  WriteTime(w, s.StartedAt);
  w.Key("success_rate").Double(s.SuccessRate);
  w.EndObject();
}

pluginDetailsActionStatusType FromItem(const plugin::action::history::Item& i) {
  pluginDetailsActionStatusType s;
  s.ExecutionDuration = i.ExecutionDuration();
  s.StartedAt = i.StartedAt();
  return s;
}

int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string pluginDetailsResponseType::TypeName() const {
  return std::string(core::plugin::String(Type));
}

std::string pluginDetailsResponseType::Status() const {
  return std::string(core::plugin::String(State));
}

std::optional<TimePoint> pluginDetailsResponseType::LoadedTimestamp() const {
  if (Instances.empty()) return std::nullopt;
  TimePoint out = pkg::timefmt::kZeroTime;
  for (const auto& i : Instances) {
    if (Seconds(i.StartedAt) == 0) continue;
    if (pkg::timefmt::IsZero(out) || Seconds(i.StartedAt) > Seconds(out)) out = i.StartedAt;
  }
  return out;
}

std::optional<TimePoint> pluginDetailsResponseType::LastHitTimestamp() const {
  if (Instances.empty()) return std::nullopt;
  TimePoint out = pkg::timefmt::kZeroTime;
  for (const auto& i : Instances) {
    for (const auto& t : i.Tasks) {
      if (!t.LastSuccess) continue;
      if (pkg::timefmt::IsZero(out) || Seconds(t.LastSuccess->StartedAt) > Seconds(out)) {
        out = t.LastSuccess->StartedAt;
      }
    }
  }
  return out;
}

void pluginDetailsResponseType::WriteJson(pkg::json::Writer& w) const {
  w.BeginObject()
      .Field("name", Name_)
      .Field("version", Version_.String())
      .Field("type", TypeName())
      .Field("runtime", std::string(core::plugin::String(Runtime)))
      .Field("state", Status());
  if (Binary) {
    w.Key("binary").BeginObject();
    if (Binary->IsPackage) w.Field("is_package", true);
    w.Field("path", Binary->Path).Field("check_sum", Binary->CheckSum);
    if (Binary->Signed) w.Field("signed", true);
    w.FieldOmitEmpty("signature", Binary->Signature).EndObject();
  }
  w.FieldOmitEmpty("uri", Uri);
  w.Key("constraints")
      .BeginObject()
      .Field("instances_limit", Constraints.InstancesLimit)
      .Field("tasks_limit", Constraints.TasksLimit)
      .EndObject();
  w.Field("load_timeout", static_cast<int64_t>(LoadTimeout.count()))
      .Field("ping_timeout_duration", static_cast<int64_t>(PingTimeoutDuration.count()))
      .Field("log_level", LogLevel);
  w.Key("instances");
  if (Instances.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& i : Instances) {
      w.BeginObject().Key("started_at");
      WriteTime(w, i.StartedAt);
      if (i.GRPC) {
        w.Key("grpc")
            .BeginObject()
            .Field("rpc_version", i.GRPC->RPCVersion)
            .Field("ip", i.GRPC->IP)
            .Field("port", i.GRPC->Port)
            .FieldOmitEmpty("cert_path", i.GRPC->CertPath)
            .FieldOmitEmpty("key_path", i.GRPC->KeyPath)
            .FieldOmitEmpty("cacert_paths", i.GRPC->CACertPaths)
            .Field("tls_enabled", i.GRPC->TLSEnabled)
            .EndObject();
      }
      if (i.Profiling) {
        w.Key("profiling")
            .BeginObject()
            .Field("enabled", i.Profiling->Enabled)
            .Field("location", i.Profiling->Location)
            .EndObject();
      }
      if (i.Stats) {
        w.Key("stats")
            .BeginObject()
            .Field("enabled", i.Stats->Enabled)
            .Field("ip", i.Stats->IP)
            .Field("port", i.Stats->Port)
            .EndObject();
      }
      w.Key("healthcheck").BeginObject();
      if (i.HealthCheck.RestartCount != 0) w.Field("restart_count", i.HealthCheck.RestartCount);
      if (i.HealthCheck.LastSuccess) {
        w.Key("last_success");
        WriteStatus(w, *i.HealthCheck.LastSuccess);
      }
      if (i.HealthCheck.LastFailure) {
        w.Key("last_failure");
        WriteStatus(w, *i.HealthCheck.LastFailure);
      }
      w.EndObject().Key("tasks");
      if (i.Tasks.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& t : i.Tasks) {
          w.BeginObject().Field("task_id", t.TaskID).Key("started_at");
          WriteTime(w, t.StartedAt);
          w.Key("restarted_at");
          WriteTime(w, t.RestartedAt);
          w.Field("reloaded_count", t.ReloadedCount)
              .Field("state", t.State)
              .Field("href", t.Href)
              .FieldOmitEmpty("master_task_id", t.MasterTaskID)
              .FieldOmitEmpty("master_task_href", t.MasterTaskHref);
          if (t.LastSuccess) {
            w.Key("last_success");
            WriteStatus(w, *t.LastSuccess);
          }
          if (!t.LastFailures.empty()) {
            w.Key("last_failures").BeginArray();
            for (const auto& f : t.LastFailures) WriteStatus(w, f);
            w.EndArray();
          }
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

Result<std::string> pluginDetailsResponseType::MarshalJSON() const {
  pkg::json::Writer w;
  WriteJson(w);
  return std::move(w).Finish();
}

std::shared_ptr<pluginDetailsResponseType> FromMetadata(const registry::PluginMetadata& m) {
  auto r = std::make_shared<pluginDetailsResponseType>();
  const auto resp = m.Response().value_or(plugin::data::Response{});
  const auto d = m.Details().value_or(core::Details{});
  r->Name_ = resp.Plugin.Name;
  r->Version_ = resp.Plugin.Version;
  r->Type = resp.Plugin.Type;
  r->Runtime = m.RuntimeKind();
  r->State = m.State();
  r->Constraints = {resp.Constraints.InstancesLimit, resp.Constraints.TasksLimit};
  r->LoadTimeout = d.LoadTimeout;
  r->PingTimeoutDuration = d.PluginsHealthCheckTimeout;
  const auto level = static_cast<int>(d.LogLevel);
  r->LogLevel = level >= 0 && level <= 6 ? std::string(pkg::log::LevelName(d.LogLevel)) : "unknown";
  if (d.Uri) {
    r->Uri = d.Uri->String();
  } else {
    r->Binary = pluginDetailsBinaryType{
        d.IsPackage, d.Path,
        Hex(std::string_view(reinterpret_cast<const char*>(d.CheckSum.data()), d.CheckSum.size())),
        d.Signed, Hex(d.Signature)};
  }
  pluginDetailsInstanceType inst;
  inst.GRPC = pluginDetailsGRPCType{resp.Meta.RPCVersion, resp.GRPC.IP, resp.GRPC.Port,
                                    d.CertPath,           d.KeyPath,    d.CACertPaths,
                                    d.TLSEnabled};
  inst.Profiling = pluginDetailsProfilingType{resp.Profiling.Enabled, resp.Profiling.Location};
  inst.Stats = pluginDetailsStatsType{resp.Stats.Enabled, resp.Stats.IP, resp.Stats.Port};
  for (const auto& [task, actions] : m.History()) {
    if (task == plugin::action::kAnyTask) {
      if (auto it = actions.find("run"); it != actions.end()) {
        if (auto s = it->second->LastSuccess()) inst.StartedAt = s->StartedAt();
      }
      if (auto it = actions.find("health-check"); it != actions.end()) {
        if (auto s = it->second->LastSuccess()) inst.HealthCheck.LastSuccess = FromItem(*s);
        if (auto f = it->second->LastFailure()) {
          auto st = FromItem(*f);
          st.Status = std::string(core::plugin::String(f->Status()));
          st.Error = f->Err_;
          inst.HealthCheck.LastFailure = st;
        }
      }
      continue;
    }
    pluginDetailsTaskType t;
    t.TaskID = task;
    if (auto s = m.TaskStatistics().find(task); s != m.TaskStatistics().end()) {
      if (auto v = s->second.find(plugin::action::stats::StatLoadedAt); v != s->second.end()) {
        if (const auto* at = std::any_cast<TimePoint>(&v->second)) t.StartedAt = *at;
      }
      if (auto v = s->second.find(plugin::action::stats::StatReloads); v != s->second.end()) {
        if (const auto* n = std::any_cast<int64_t>(&v->second)) t.ReloadedCount = *n;
      }
    }
    for (const auto& [name, h] : actions) {
      if (auto f = h->LastFailure()) {
        auto st = FromItem(*f);
        st.Action = name;
        st.Status = std::string(core::plugin::String(f->Status()));
        st.Error = f->Err_;
        t.LastFailures.push_back(std::move(st));
      }
    }
    for (std::string name : {"collect", "stream", "publish", "load"}) {
      if (name == "load" && t.LastSuccess) break;
      auto it = actions.find(name);
      if (it == actions.end()) continue;
      if (auto s = it->second->LastSuccess()) {
        auto st = FromItem(*s);
        st.Action = name;
        t.LastSuccess = st;
        if (name != "load") break;
      }
    }
    inst.Tasks.push_back(std::move(t));
  }
  r->Instances.push_back(std::move(inst));
  return r;
}

}  // namespace zelk::control::v2
