#include "mgmt/rest/server/v2/shared.h"

#include <limits>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/cpolicy/policy.h"
#include "core/metric/metric.h"
#include "pkg/gzip/gzip.h"
#include "pkg/netutil/url.h"
#include "pkg/paths/paths.h"
#include "pkg/sync/select.h"

namespace zelk::mgmt::rest::server::v2 {

namespace {

// Seconds from the start of year 1 to the Unix epoch.
constexpr int64_t kYearOneSeconds = -62135596800;

std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

std::string PluginURI(std::string_view protocol, std::string_view host, std::string_view api,
                      const core::Plugin& p) {
  return fmt::format("{}://{}/{}/plugins/{}/{}/{}", protocol, host, api, p.TypeName(), p.Name(),
                     p.Version().String());
}

std::string TaskURI(std::string_view protocol, std::string_view host, std::string_view api,
                    std::string_view id) {
  return fmt::format("{}://{}/{}/tasks/{}", protocol, host, api, id);
}

std::string MetricURI(std::string_view protocol, std::string_view host, std::string_view api,
                      std::string_view ns, const pkg::semverutil::Version& version) {
  return fmt::format("{}://{}/{}/metrics?ns={}&ver={}", protocol, host, api,
                     pkg::netutil::QueryEscape(ns), version.String());
}

int64_t UnixSeconds(pkg::timefmt::TimePoint t) {
  if (pkg::timefmt::IsZero(t)) return kYearOneSeconds;
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixSeconds(const std::optional<pkg::timefmt::TimePoint>& t) {
  return t ? UnixSeconds(*t) : kYearOneSeconds;
}

std::vector<core::cpolicy::RuleTable> PolicyRows(const core::CatalogedPlugin& p) {
  const std::string type = p.TypeName();
  if (type != "processor" && type != "publisher") return {};
  auto policy = p.Policy();
  if (policy == nullptr) return {};
  auto node = policy->Get({""});
  if (node == nullptr) return {};
  return node->RulesAsTable();
}

bool ParseBoolParam(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

std::shared_ptr<core::CatalogedPlugin> FindCatalogedPlugin(
    const api::Plugins* plugins, std::string_view name, std::string_view type,
    const pkg::semverutil::Version& version) {
  if (plugins == nullptr) return nullptr;
  for (const auto& c : plugins->PluginCatalog()) {
    if (c != nullptr && c->Name() == name && c->TypeName() == type &&
        pkg::semverutil::Compare(c->Version(), version) == 0) {
      return c;
    }
  }
  return nullptr;
}

void Metric::WriteJson(pkg::json::Writer& w) const {
  w.BeginObject()
      .FieldOmitEmpty("last_advertised_timestamp", LastAdvertisedTimestamp)
      .Field("namespace", Namespace)
      .Field("version", Version)
      .Field("dynamic", Dynamic);
  if (!DynamicElements.empty()) {
    w.Key("dynamic_elements").BeginArray();
    for (const auto& d : DynamicElements) {
      w.BeginObject()
          .FieldOmitEmpty("index", d.Index)
          .Field("name", d.Name)
          .FieldOmitEmpty("description", d.Description)
          .EndObject();
    }
    w.EndArray();
  }
  w.FieldOmitEmpty("description", Description).FieldOmitEmpty("unit", Unit);
  if (!Policy.empty()) {
    w.Key("policy").BeginArray();
    for (const auto& r : Policy) r.WriteJson(w);
    w.EndArray();
  }
  w.Field("href", Href).EndObject();
}

std::vector<Metric> MetricRecords(const api::CatalogedMetrics& metrics, std::string_view protocol,
                                  std::string_view host, std::string_view api) {
  std::vector<Metric> out;
  out.reserve(metrics.size());
  for (const auto& m : metrics) {
    if (m == nullptr) continue;
    Metric r;
    if (auto policy = m->Policy(); policy != nullptr) r.Policy = policy->RulesAsTable();
    const core::metric::Namespace ns = m->Namespace();
    for (size_t i = 0; i < ns.size(); ++i) {
      if (!ns[i].IsDynamic()) continue;
      r.Dynamic = true;
      r.DynamicElements.push_back(
          {.Index = static_cast<int64_t>(i), .Name = ns[i].Name, .Description = ns[i].Description});
    }
    r.Namespace = ns.String();
    const auto version = m->Version();
    r.Version = version.String();
    const auto advertised = m->LastAdvertisedTime();
    r.LastAdvertisedTimestamp = pkg::timefmt::IsZero(advertised) ? 0 : UnixSeconds(advertised);
    r.Description = m->Description();
    r.Unit = m->Unit();
    r.Href = MetricURI(protocol, host, api, r.Namespace, version);
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const Metric& a, const Metric& b) {
    return fmt::format("{}:{}", a.Namespace, a.Version) <
           fmt::format("{}:{}", b.Namespace, b.Version);
  });
  return out;
}

namespace {

// The length of the UTF-8 character that begins `s`.
size_t FirstCharLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  size_t n = 1;
  if (c >= 0xF0) {
    n = 4;
  } else if (c >= 0xE0) {
    n = 3;
  } else if (c >= 0xC0) {
    n = 2;
  }
  return std::min(n, s.size());
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

}  // namespace

std::vector<std::string> SplitQueryNamespace(std::string_view ns) {
  const std::string_view sep = ns.substr(0, FirstCharLength(ns));
  if (sep.empty()) return {};
  while (ns.starts_with(sep)) ns.remove_prefix(sep.size());
  std::vector<std::string> parts = Split(ns, sep);
  if (!parts.empty() && parts.back() == "*") parts.pop_back();
  return parts;
}

std::vector<std::string> ParseNamespace(std::string_view ns) {
  const std::string_view sep = ns.substr(0, FirstCharLength(ns));
  if (sep.empty()) return {};
  while (ns.starts_with(sep)) ns.remove_prefix(sep.size());
  while (ns.ends_with(sep)) ns.remove_suffix(sep.size());
  return Split(ns, sep);
}

core::metric::Namespace NamespaceOf(const std::vector<std::string>& values) {
  std::vector<core::metric::NamespaceElement> elements;
  elements.reserve(values.size());
  for (const auto& v : values) elements.push_back({.Value = v});
  return core::metric::Namespace(std::move(elements));
}

Result<pkg::semverutil::Version> ReadVersion(std::string_view ver) {
  if (ver.empty()) return pkg::semverutil::Version{};
  return pkg::semverutil::FromString(ver);
}

MetricQuery QueryMetrics(api::Metrics& catalog, std::string_view ns, std::string_view ver) {
  MetricQuery out;
  if (ns.empty()) {
    auto all = catalog.MetricCatalog();
    if (!all) {
      out.failure.emplace(500, all.error().Text());
    } else {
      out.metrics = std::move(*all);
    }
    return out;
  }
  auto version = ReadVersion(ver);
  if (!version) {
    out.failure.emplace(400, version.error().Text());
    return out;
  }
  auto found = catalog.FetchMetrics(NamespaceOf(SplitQueryNamespace(ns)), *version);
  if (!found) {
    out.failure.emplace(404, found.error().Text());
    return out;
  }
  out.metrics = std::move(*found);
  return out;
}

Result<std::string> Gzip(std::string_view data) { return pkg::gzip::Gzip(data); }

Result<std::string> Gunzip(std::string_view data, int64_t max_bytes) {
  auto plain = pkg::gzip::Gunzip(
      data, max_bytes > 0 ? static_cast<size_t>(max_bytes) : std::numeric_limits<size_t>::max());
  if (!plain && plain.error().Is(pkg::gzip::ErrTooLarge())) {
    return std::unexpected(api::PartTooLarge());
  }
  return plain;
}

bool IsDotName(std::string_view name) { return name.empty() || name == "." || name == ".."; }

const Error& LocationRefused() {
  static const Error& kErr = *new Error("cannot load plugin from a given location");
  return kErr;
}

Result<void> CheckLocalPath(std::string_view path, const std::vector<std::string>& whitelist) {
  // As v3 does: an empty list admits every folder.
  if (whitelist.empty()) return {};
  const std::string real = Real(pkg::paths::Clean(path));
  // Nothing there to copy: the request fails with the file's own error.
  if (real.empty()) return {};
  for (const auto& folder : whitelist) {
    if (folder.empty()) continue;
    const std::string root = Real(pkg::paths::Clean(folder));
    if (root.empty()) continue;
    if (root == "/" || real.starts_with(root + "/")) return {};
  }
  return std::unexpected(LocationRefused());
}

void RemoveCopy(const core::RequestedPlugin& rp, const pkg::log::Entry& lg) {
  if (rp.Path().empty()) return;
  const std::string folder = pkg::paths::Dir(rp.Path());
  if (!pkg::paths::Base(folder).starts_with("zelk-plugin-")) return;
  lg.Debugf("Removing file ({})", rp.Path());
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) lg.With("error", ec.message()).Error("Failed to remove the plugin's copy");
}

TaskWatchHandler::TaskWatchHandler(std::string module, std::chrono::nanoseconds timeout)
    : module_(std::move(module)), timeout_(timeout) {}

void TaskWatchHandler::send(HandedOver e) {
  if (ended_.IsClosed()) return;
  const std::string type = e.event.EventType;
  const std::string message = e.event.Message;
  bool sent = false;
  pkg::sync::Select().Send(events_, std::move(e), &sent).Closed(ended_).After(timeout_).Run();
  if (sent || ended_.IsClosed()) return;
  pkg::log::Entry()
      .With("_module", "api")
      .With("_block", "watch-task")
      .With("task-watcher-event", type)
      .With("task-watcher-event-message", message)
      .With("error", "timed out writing streamed task event")
      .Error("Failed");
}

void TaskWatchHandler::CatchCollection(const std::string&,
                                       const scheduler::plugin::Metrics& metrics) {
  send({.event = {.EventType = std::string(kMetricEvent), .Message = "", .Event = {}},
        .metrics = metrics});
}

void TaskWatchHandler::CatchTaskDisabled(const std::string&, const std::string& reason) {
  send({.event = {.EventType = std::string(kTaskDisabled), .Message = reason, .Event = {}},
        .metrics = {}});
}

void TaskWatchHandler::CatchTaskEnded(const std::string&) {
  send(
      {.event = {.EventType = std::string(kTaskEnded), .Message = "", .Event = {}}, .metrics = {}});
}

void TaskWatchHandler::CatchTaskStarted(const std::string&) {
  send({.event = {.EventType = std::string(kTaskStarted), .Message = "", .Event = {}},
        .metrics = {}});
}

void TaskWatchHandler::CatchTaskStopped(const std::string&) {
  send({.event = {.EventType = std::string(kTaskStopped), .Message = "", .Event = {}},
        .metrics = {}});
}

bool IsTaskNotFound(std::string_view text) {
  return text.find("Task not found") != std::string_view::npos;
}

}  // namespace zelk::mgmt::rest::server::v2
