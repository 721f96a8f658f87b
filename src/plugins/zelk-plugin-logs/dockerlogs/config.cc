#include "plugins/zelk-plugin-logs/dockerlogs/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/timefmt/timefmt.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::plugins::logs::dockerlogs {
namespace {

namespace json = pkg::json;
namespace docker = pkg::docker;

const json::Record<docker::LogsOptions>& LogsOptionsRecord() {
  static const auto* r = new json::Record<docker::LogsOptions>(
      json::Record<docker::LogsOptions>("LogsOptions")
          .Field("ShowStdout", &docker::LogsOptions::ShowStdout)
          .Field("ShowStderr", &docker::LogsOptions::ShowStderr)
          .Field("Since", &docker::LogsOptions::Since)
          .Field("Until", &docker::LogsOptions::Until)
          .Field("Timestamps", &docker::LogsOptions::Timestamps)
          .Field("Follow", &docker::LogsOptions::Follow)
          .Field("Tail", &docker::LogsOptions::Tail)
          .Field("Details", &docker::LogsOptions::Details));
  return *r;
}

// The filters are kept as the JSON text they were written as and read once decoding is done.
json::Codec<std::string> RawJSONCodec() {
  return json::Custom<std::string>("json.RawMessage",
                                   [](const nlohmann::json& v, std::string& out) -> Result<void> {
                                     if (json::bind_detail::IsNull(v)) {
                                       out.clear();
                                       return {};
                                     }
                                     auto text = json::Marshal(v);
                                     if (!text) return Unexpected(text.error());
                                     out = std::move(*text);
                                     return {};
                                   });
}

}  // namespace

const json::Record<Filter>& FilterRecord() {
  static const auto* r = new json::Record<Filter>(
      json::Record<Filter>("Filter")
          .Field("filters", &Filter::Filters, RawJSONCodec())
          .Field("options", &Filter::Options, json::OptionalOf(LogsOptionsRecord()))
          .Field("allow_tty", &Filter::AllowTTY)
          .Field("exclude_variables", &Filter::ExcludeVariables));
  return *r;
}

namespace {

const json::Record<Configuration>& ConfigRecord() {
  static const auto* r = new json::Record<Configuration>(
      json::Record<Configuration>("Configuration")
          .Field("endpoint", &Configuration::Endpoint)
          .Field("timeout", &Configuration::Timeout, nvutils::time::DurationCodec())
          .Field("retry_interval", &Configuration::RetryInterval, nvutils::time::DurationCodec())
          .Field("multiline", &Configuration::Multiline,
                 json::OptionalOf(senders::ConfigurationRecord()))
          .Field("logs", &Configuration::Logs, json::ListOf(FilterRecord())));
  return *r;
}

// The engine's value test: equal, else any value that compiles and is found in the attribute.
bool ValueMatch(const std::map<std::string, bool>& values, std::string_view attribute) {
  if (values.empty()) return true;
  if (values.contains(std::string(attribute))) return true;
  for (const auto& [v, _] : values) {
    RE2 re(v, RE2::Quiet);
    if (re.ok() && RE2::PartialMatch(attribute, re)) return true;
  }
  return false;
}

bool AnyValueMatch(const std::map<std::string, bool>& values, const std::vector<std::string>& of) {
  return std::any_of(of.begin(), of.end(),
                     [&](const std::string& a) { return ValueMatch(values, a); });
}

// Where `id` stands among the running ids; npos when it is not running.
size_t Position(const std::vector<std::string>& running, const std::string& id) {
  auto it = std::find(running.begin(), running.end(), id);
  return it == running.end() ? std::string::npos : static_cast<size_t>(it - running.begin());
}

bool Accepts(const Filter& entry, const std::vector<std::string>& running,
             const docker::ContainerJSON& c, const pkg::log::Entry& logger) {
  const std::string short_id = c.ID.substr(0, 12);
  for (const auto& [name, values] : entry.FilterValues) {
    bool ok = true;
    if (name == "id") {
      ok = ValueMatch(values, short_id);
    } else if (name == "name") {
      ok = ValueMatch(values, c.Name);
    } else if (name == "label") {
      if (!values.empty()) {
        if (!c.Config || c.Config->Labels.empty()) {
          ok = false;
        } else {
          for (const auto& [v, _] : values) {
            const size_t eq = v.find('=');
            auto it = c.Config->Labels.find(v.substr(0, eq));
            if (it == c.Config->Labels.end() ||
                (eq != std::string::npos && it->second != v.substr(eq + 1))) {
              ok = false;
              break;
            }
          }
        }
      }
    } else if (name == "since" || name == "before") {
      // An empty set names no container: nothing stands before or after it.
      ok = false;
      if (!values.empty()) {
        const size_t at = Position(running, values.begin()->first);
        const size_t own = Position(running, short_id);
        if (at != std::string::npos && own != std::string::npos) {
          ok = name == "since" ? (at > 0 && own < at) : (at + 1 < running.size() && own > at);
        }
      }
    } else if (name == "exited") {
      ok = ValueMatch(values, fmt::format("{}", c.State.ExitCode));
    } else if (name == "expose") {
      ok = c.Config && AnyValueMatch(values, c.Config->ExposedPorts);
    } else if (name == "publish") {
      ok = c.HostConfig && AnyValueMatch(values, c.HostConfig->PortBindings);
    } else if (name == "status") {
      ok = ValueMatch(values, c.State.Status);
    } else if (name == "ancestor") {
      ok = ValueMatch(values, c.Config ? c.Config->Image : std::string());
    } else {
      logger.With("filter_key", name).Info("unknown filter key type");
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

docker::LogsOptions DefaultContainerLogsOptions() {
  return docker::LogsOptions{
      .ShowStdout = true,
      .ShowStderr = true,
      .Since = pkg::timefmt::FormatRFC3339(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())),
      .Until = "",
      .Timestamps = false,
      .Follow = true,
      .Tail = "all",
      .Details = false};
}

Result<docker::FilterArgs> prepareFilters(std::string_view raw) {
  return docker::ParseFilters(raw);
}

Result<void> PrepareEntries(std::vector<Filter>& logs) {
  for (auto& entry : logs) {
    auto f = prepareFilters(entry.Filters);
    if (!f)
      return Unexpected(Wrapf(f.error(), "can't parse filters in docker logs configuraton: {}"));
    entry.FilterValues = std::move(*f);
    if (!entry.Options) entry.Options = DefaultContainerLogsOptions();
  }
  return {};
}

Result<Configuration> ParseConfiguration(std::string_view raw) {
  Configuration c;
  c.Logs.push_back(Filter{.Filters = {},
                          .FilterValues = {},
                          .Options = DefaultContainerLogsOptions(),
                          .AllowTTY = false,
                          .ExcludeVariables = {}});
  if (auto r = json::Decode(raw, c, ConfigRecord()); !r) {
    return Unexpected(Wrapf(r.error(), "can't unmarshal docker json: {}"));
  }
  if (auto r = PrepareEntries(c.Logs); !r) return Unexpected(r.error());
  if (c.Timeout.count() == 0)
    c.Timeout = Duration(std::chrono::nanoseconds(std::chrono::seconds(15)));
  if (c.RetryInterval.count() == 0)
    c.RetryInterval = Duration(std::chrono::nanoseconds(std::chrono::seconds(60)));
  if (c.Endpoint.empty()) c.Endpoint = kDefaultEndpoint;
  if (c.Multiline) {
    if (auto r = senders::SetupMultiline(*c.Multiline); !r) {
      return Unexpected(Wrapf(r.error(), "can't setup multiline in docker logs configuraton: {}"));
    }
  }
  return c;
}

std::optional<MatchResult> MatchToFilters(const std::vector<Filter>& entries,
                                          const std::vector<std::string>& running,
                                          const docker::ContainerJSON& container,
                                          const pkg::log::Entry& logger) {
  for (const auto& entry : entries) {
    if (!Accepts(entry, running, container, logger)) continue;
    return MatchResult{.Opts = entry.Options ? *entry.Options : DefaultContainerLogsOptions(),
                       .AllowTTY = entry.AllowTTY,
                       .ExcludeVars = entry.ExcludeVariables};
  }
  return std::nullopt;
}

bool ignoreContainer(const docker::ContainerJSON& container,
                     const std::vector<std::string>& exclude) {
  if (!container.Config) return false;
  for (const auto& e : container.Config->Env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (e.substr(0, eq) == "LOGS" && pkg::stringutils::AsciiLower(e.substr(eq + 1)) == "ignore") {
      return true;
    }
  }
  for (const auto& rule : exclude) {
    const size_t eq = rule.find('=');
    const std::string name = rule.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : rule.substr(eq + 1);
    auto it = container.Config->Labels.find(name);
    if (it == container.Config->Labels.end()) continue;
    if (name.empty()) return false;
    return pkg::stringutils::AsciiLower(it->second) == pkg::stringutils::AsciiLower(value);
  }
  return false;
}

std::optional<std::string> checkContainer(const docker::ContainerJSON& container, bool allow_tty,
                                          const std::vector<std::string>& exclude,
                                          const pkg::log::Entry& logger) {
  std::optional<std::string> why;
  if (container.Config && container.Config->Tty && !allow_tty) {
    why = "Ignored: tty enabled";
  } else if (ignoreContainer(container, exclude)) {
    why = "Ignored: environ ignore";
  } else if (!container.HostConfig || (container.HostConfig->LogType != "json-file" &&
                                       container.HostConfig->LogType != "journald")) {
    why = "Ignored: log driver not supported";
  }
  if (why) logger.Debug(*why);
  return why;
}

std::pair<std::string, std::optional<Error>> getStreamType(std::string_view header) {
  const int type = header.empty() ? -1 : static_cast<unsigned char>(header[0]);
  if (type == 1) return {"stdout", std::nullopt};
  if (type == 2) return {"stderr", std::nullopt};
  return {"unknown", Errorf("unknown stream type: {}", type)};
}

}  // namespace zelk::plugins::logs::dockerlogs
