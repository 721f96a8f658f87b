/*
 * Turns collected process metrics into a JSON report and posts it over HTTP. Load must come first:
 * it decodes and checks the task's configuration, keeps it in the context and starts the
 * host-information cache. Publish then takes the current host record from that cache and the
 * configuration from the context, folds the metrics into a batch, serialises it and sends it.
 * Metrics that don't fit are logged and skipped one by one, while a failure to build or send the
 * batch is logged once by Publish and not returned.
 */
#include "plugins/zelk-plugin-publisher-nuvalto/processes/processes.h"

#include <any>
#include <charconv>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "pkg/json/writer.h"
#include "pkg/netutil/url.h"
#include "pkg/redact/redact.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-publisher-nuvalto/internal/internal.h"
#include "plugins/zelk-plugin-publisher-nuvalto/nuvalto.h"

namespace zelk::plugins::nuvalto::processes {
namespace {

namespace httpclient = pkg::httpclient;
using pkg::log::Entry;
using pkg::log::Level;

constexpr std::string_view kConfigKey = "config";
constexpr std::string_view kUserAgentProduct = "nuvalto-zelkctl-host-agent";
constexpr std::string_view kTagPID = "process_id";
constexpr std::string_view kTagUser = "process_user";
constexpr std::string_view kTagCommand = "process_command";

// A request's limit when the endpoint's time-out is not above zero.
constexpr std::chrono::seconds kDefaultTimeout{15};

using ConfigPtr = std::shared_ptr<const Config>;

// A null tag map gives an empty map value, so a metric without tags can still be printed in
// Publish's trace line.
value::Value TagsValue(const plugin::TagMap* tags) {
  value::Map m;
  if (tags != nullptr) {
    for (const auto& [k, v] : *tags) m.emplace_back(k, v);
  }
  return value::Value(std::move(m));
}

// A null map, a missing tag and an empty tag give the same empty string. A caller that must tell
// them apart has to look in the map itself, as BuildProcessBatch does for the PID.
std::string Tag(const plugin::TagMap* tags, std::string_view key) {
  if (tags == nullptr) return "";
  const auto found = tags->find(key);
  return found == tags->end() ? "" : found->second;
}

// The name a value's type prints with in the measurement errors.
std::string TypeName(const plugin::MetricValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Each alternative of the variant needs a branch in this chain. One without a branch would
        // let the lambda reach its end without returning a string, which is undefined behaviour.
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        if constexpr (std::is_same_v<T, float>) return "float32";
        if constexpr (std::is_same_v<T, double>) return "float64";
        if constexpr (std::is_same_v<T, int16_t>) return "int16";
        if constexpr (std::is_same_v<T, int32_t>) return "int32";
        if constexpr (std::is_same_v<T, int64_t>) return "int64";
        if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
        if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
        if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
        if constexpr (std::is_same_v<T, bool>) return "bool";
        if constexpr (std::is_same_v<T, plugin::Bytes>) return "[]uint8";
        if constexpr (std::is_same_v<T, std::string>) return "string";
        if constexpr (std::is_same_v<T, plugin::Summary>) return "plugin.Summary";
        if constexpr (std::is_same_v<T, plugin::Histogram>) return "plugin.Histogram";
      },
      v);
}

// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> ParsePID(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand: "+42" gives
  // 42 and "-7" gives -7. "+-7" has to be refused here, since the rest alone would parse as -7.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The error code catches text without digits and values beyond int64_t; the end pointer catches
  // trailing characters, so "42abc" is refused instead of being read as 42.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Sets the entry's member the metric's third element names.
Result<void> ApplyMeasurement(ProcessInfo& entry, std::string_view kind,
                              const plugin::MetricValue& v) {
  // The value must hold exactly the expected alternative, because std::get_if converts nothing: a
  // float for "cpu" is an error, not a widened double. The entry is written only after that check,
  // so a failure leaves it as it was.
  if (kind == "cpu") {
    const double* d = std::get_if<double>(&v);
    if (d == nullptr) {
      return Failf("can't read value associated with CPU metric (invalid type: {})", TypeName(v));
    }
    entry.CPU = *d;
  } else if (kind == "memory") {
    const double* d = std::get_if<double>(&v);
    if (d == nullptr) {
      return Failf("can't read value associated with memory metric (invalid type: {})",
                   TypeName(v));
    }
    entry.Memory = *d;
  } else if (kind == "uptime") {
    // Only int64_t is accepted; an int32_t or uint64_t uptime ends in the error below.
    const int64_t* i = std::get_if<int64_t>(&v);
    if (i == nullptr) {
      return Failf("can't read value associated with uptime metric (invalid type: {})",
                   TypeName(v));
    }
    entry.Uptime = *i;
  }
  // "count" and anything else add nothing to an entry.
  return {};
}

void WriteProcessInfo(pkg::json::Writer& w, const ProcessInfo& p) {
  w.BeginObject().FieldOmitEmpty("name", p.Name).FieldOmitEmpty("user", p.User);
  // Zero stands for "no PID", so an entry without the tag, or with a tag of "0", is written
  // without "pid".
  if (p.PID != 0) w.Field("pid", p.PID);
  w.FieldOmitEmpty("command", p.Command);
  // The optional is tested for presence, not for its number, so a measured 0.0 is still written
  // while a missing measurement leaves no key.
  if (p.CPU) w.Key("cpu").Double(*p.CPU);
  if (p.Memory) w.Key("memory").Double(*p.Memory);
  if (p.Uptime) w.Key("uptime").Int(*p.Uptime);
  w.EndObject();
}

}  // namespace

Result<std::string> MarshalProcessesBatch(const ProcessesBatch& batch) {
  pkg::json::Writer w;
  w.BeginObject().Key("host_metadata");
  hostinfo::WriteHostMetadata(w, batch.HostMetadata);
  w.Key("process_snapshot").BeginObject().Field("updated_at", batch.ProcessSnapshot.UpdatedAt);
  if (!batch.ProcessSnapshot.Processes.empty()) {
    w.Key("processes").BeginArray();
    for (const ProcessInfo& p : batch.ProcessSnapshot.Processes) WriteProcessInfo(w, p);
    w.EndArray();
  }
  w.EndObject().EndObject();
  return std::move(w).Finish();
}

Result<ProcessesBatch> BuildProcessBatch(
    const Entry& lg, const Config& config, const hostinfo::InfoHost* info,
    const std::vector<std::shared_ptr<plugin::Metric>>& metrics,
    std::chrono::system_clock::time_point now) {
  ProcessesBatch batch;
  hostinfo::SetGlobalTags(batch.HostMetadata, hostinfo::ParseGlobalTags(config.GlobalTags));
  // Host data comes first: if it can't be set, the whole batch fails before a metric is looked at.
  if (auto r = hostinfo::SetHostInformation(batch.HostMetadata, config.Options.HostnameAlias, info);
      !r) {
    return Unexpected(r.error());
  }

  // The map is ordered by key text, which fixes the order of the report whatever order the metrics
  // arrive in. The comparison is textual, so "10-root-a" comes before "9-root-a".
  std::map<std::string, ProcessInfo> entries;
  for (const auto& m : metrics) {
    const plugin::Metric& metric = *m;
    const std::unique_ptr<plugin::Namespace> ns = metric.Namespace();
    const std::string ns_text = ns->String();
    // The length must be checked before elements 0, 1 and 2 are read below.
    if (ns->Len() != 3) {
      lg.With("ns", ns_text)
          .WithError(Errorf("invalid metric (namespace should contain 3 elements): '{}'", ns_text))
          .Warn("invalid metric's namespace, metric will be ignored");
      continue;
    }
    if (ns->At(0).Value() != kPluginNamespace) {
      lg.With("ns", ns_text)
          .WithError(Errorf("unexpected metric: '{}'", ns_text))
          .Warn("invalid metric's namespace, metric will be ignored");
      continue;
    }
    const plugin::TagMap* tags = metric.Tags();
    const std::string& name = ns->At(1).Value();
    const std::string pid_tag = Tag(tags, kTagPID);
    const std::string user = Tag(tags, kTagUser);
    // The key uses the raw tag text, not the parsed number. Tags 42 and root with name sshd give
    // "42-root-sshd"; without tags the key is "--sshd", which gathers the metrics of that name
    // into one entry.
    const std::string key = fmt::format("{}-{}-{}", pid_tag, user, name);

    // Work is done on a copy that goes back into the map only at the end of the loop body. A
    // metric refused on the way thus leaves an existing entry untouched and creates no new one.
    ProcessInfo entry;
    if (auto found = entries.find(key); found != entries.end()) {
      entry = found->second;
    } else {
      entry.Name = name;
      entry.User = user;
      // The command comes from the metric that creates the entry; later metrics with the same key
      // don't change it.
      entry.Command = Tag(tags, kTagCommand);
    }
    // Without the tag the PID stays 0 and the metric is kept. A tag that is present but empty
    // fails to parse, and the metric is skipped.
    if (tags != nullptr && tags->contains(kTagPID)) {
      const std::optional<int64_t> pid = ParsePID(pid_tag);
      if (!pid) {
        lg.With("ns", ns_text)
            .WithError(Errorf("invalid PID ({}) for metric: {}", pid_tag, ns_text))
            .Warn("invalid metric's data, metric will be ignored");
        continue;
      }
      entry.PID = *pid;
    }
    if (auto r = ApplyMeasurement(entry, ns->At(2).Value(), metric.Value()); !r) {
      lg.With("ns", ns_text)
          .WithError(r.error())
          .Warn("invalid metric's measurement, metrics will be ignored");
      continue;
    }
    // Reached also for kinds that set no measurement, so a lone "count" metric still yields an
    // entry with its name. When a kind repeats for one key, the last value wins.
    entries.insert_or_assign(key, std::move(entry));
  }

  // Rounds down to whole seconds: 1700000000.9 becomes 1700000000.
  batch.ProcessSnapshot.UpdatedAt =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  batch.ProcessSnapshot.Processes.reserve(entries.size());
  for (auto& [key, entry] : entries) batch.ProcessSnapshot.Processes.push_back(std::move(entry));
  return batch;
}

Result<void> SendProcessInfo(const Entry& lg, const Config& config, httpclient::Client& http,
                             const ProcessesBatch& batch) {
  auto body = MarshalProcessesBatch(batch);
  if (!body)
    return Unexpected(Wrapf(body.error(), "can't convert processes info to JSON format: {}"));
  lg.Info("Sending processes information to Nuvalto");
  // The check avoids copying the body into a log field when debug is off. This has to stay ahead
  // of the request, which moves the body away.
  if (lg.Enabled(Level::kDebug)) {
    lg.With("body", *body).Debug("POST body (processes information request)");
  }

  const std::string& url = config.Endpoint.URL;
  const auto parsed = pkg::netutil::Parse(url);
  if (!parsed) {
    // The parser's text quotes the URL; any user information in it is masked.
    const Error err(pkg::redact::MaskURLs(parsed.error().Text()));
    lg.WithError(err).Error("Can't create a request object");
    return Unexpected(err);
  }
  // The masked and quoted form is for error texts only; the request itself uses the unmasked URL.
  const std::string shown_url = value::Quote(pkg::redact::MaskURLs(url));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    const Error err(fmt::format("Post {}: unsupported protocol scheme {}", shown_url,
                                value::Quote(parsed->scheme)));
    lg.WithError(err).Error("Error occurred when sending request to Nuvalto");
    return Unexpected(err);
  }

  auto answer =
      http.Do({.method = "POST",
               .url = url,
               .headers = {{"Content-Type", "application/json"},
                           {"User-Agent", fmt::format("{}/{}-{}", kUserAgentProduct,
                                                      config.ZelkVersion, kMajorVersion)}},
               .body = std::move(*body),
               .basic_auth = httpclient::BasicAuth{"token", config.Endpoint.Token}});
  if (!answer) {
    const Error err(fmt::format("Post {}: {}", shown_url, answer.error().Text()));
    lg.WithError(err).Error("Error occurred when sending request to Nuvalto");
    return Unexpected(err);
  }
  const long status = answer->status;
  // On success the answer's body is neither logged nor checked for truncation.
  if (status == 200 || status == 202) {
    lg.With("http-status-code", status).Info("Done POSTing processes information");
    return {};
  }
  if (answer->truncated) {
    // Only the first MiB of an answer is read; the rest is not waited for.
    lg.WithError(Error("response body too large, read only its first 1048576 bytes"))
        .Error("Error occurred when reading response");
  }
  // Logged at info level because the failure is also returned, and Publish logs that at error
  // level.
  lg.With("http-status-code", status)
      .With("http-response", answer->body)
      .Info("Error while POSTing processes information");
  return Failf("wrong response from Nuvalto (HTTP {}): {}", status, answer->body);
}

std::shared_ptr<Publisher> New(Settings settings) {
  std::string agent_version = internal::ReadAgentVersion(settings.version_file);
  // A cache supplied by the caller takes precedence, and host_info is then ignored.
  std::shared_ptr<hostinfo::CachedHostInfo> cache = std::move(settings.host_info_cache);
  if (!cache) cache = hostinfo::NewCachedHostInfo(std::move(settings.host_info));
  return std::make_shared<Publisher>(std::move(cache), std::move(agent_version));
}

Publisher::Publisher(std::shared_ptr<hostinfo::CachedHostInfo> cachedHostInfo,
                     std::string agentVersion)
    : cachedHostInfo_(std::move(cachedHostInfo)), agentVersion_(std::move(agentVersion)) {}

Config DefaultConfig() {
  Config config;
  config.Endpoint.URL = std::string(kDefaultURL);
  return config;
}

Result<Config> HandleConfig(plugin::Context& ctx) {
  Config config = DefaultConfig();
  if (auto r = DecodeConfig(ctx.RawConfig(), config); !r) {
    return Unexpected(Wrapf(r.error(), "invalid configuration: {}"));
  }
  // Logged before HandleV1Config runs, so the trace shows the configuration as decoded, not as
  // finally used.
  if (const Entry lg = ctx.Logger(); lg.Enabled(Level::kTrace)) {
    lg.With("unmarshaled_config", LoggableConfig(config)).Trace("Unmarshaled config");
  }
  HandleV1Config(config);
  // The token is tested first, so an empty one is reported ahead of whatever validateConfig would
  // find. Both checks see the result of HandleV1Config.
  Result<void> valid =
      config.Endpoint.Token.empty() ? Fail("token cannot be empty") : validateConfig(config);
  if (!valid) return Unexpected(Wrapf(valid.error(), "could not validate configuration: {}"));
  // Stored as a shared pointer to a const copy, the same type GetConfig hands out; the Config
  // returned below is separate from it.
  ctx.Store(std::string(kConfigKey), ConfigPtr(std::make_shared<const Config>(config)));
  return config;
}

// Both metrics-service publishers keep their configuration alike.
Result<ConfigPtr> GetConfig(const plugin::Context& ctx) { return nuvalto::GetConfig(ctx); }

Result<void> Publisher::Load(plugin::Context& ctx) {
  auto config = HandleConfig(ctx);
  // A bad configuration returns here, before the host-information refresher is started.
  if (!config) return Unexpected(config.error());
  const Options& o = config->Options;
  cachedHostInfo_->Start(o.EC2.CheckTimeout.chrono(), o.EC2.CheckRetries,
                         o.HostCheckTimeout.chrono());
  return {};
}

Result<void> Publisher::Publish(plugin::PublishContext& ctx) {
  auto info = cachedHostInfo_->Info();
  // Until a host record exists the call succeeds without sending, and its metrics are not kept for
  // a later call. This comes before the configuration is looked up, so a missing one goes
  // unnoticed here.
  if (!info) {
    ctx.Logger().Info("HostInfo not available yet");
    return {};
  }
  const Entry lg = ctx.Logger().With("_module", std::string(kName)).With("block", "Publish");
  const std::vector<std::shared_ptr<plugin::Metric>> metrics = ctx.ListAllMetrics();
  if (lg.Enabled(Level::kTrace)) {
    for (const auto& m : metrics) {
      const plugin::Metric& cm = *m;
      lg.Trace(fmt::format("Metric: {} {} {}", cm.Namespace()->String(),
                           plugin::ValueText(cm.Value()), value::Sprint(TagsValue(cm.Tags()))));
    }
  }
  auto config = GetConfig(ctx);
  if (!config) return Unexpected(config.error());
  // The reference stays valid because the local shared pointer holds the configuration until the
  // call ends.
  const Endpoint& e = (*config)->Endpoint;
  // A request always ends: no time-out set means the default one.
  const std::chrono::nanoseconds timeout =
      e.Timeout.chrono() > std::chrono::nanoseconds(0) ? e.Timeout.chrono() : kDefaultTimeout;
  auto http = internal::HTTPClient(timeout, e.ProxyURL, e.ProxyUser, e.ProxyPassword);
  if (!http) return Unexpected(Wrapf(http.error(), "can't create http client: {}"));

  // The lambda joins building and sending into one result, so either failure takes the same path:
  // logged below, with success returned to the caller.
  Result<void> sent = [&]() -> Result<void> {
    auto batch =
        BuildProcessBatch(lg, **config, info->get(), metrics, std::chrono::system_clock::now());
    if (!batch) return Unexpected(Wrapf(batch.error(), "can't create process batch: {}"));
    return SendProcessInfo(lg, **config, **http, *batch);
  }();
  if (!sent) {
    lg.WithError(sent.error()).Error("Error occurred when tried to publish processes information");
  }
  return {};
}

}  // namespace zelk::plugins::nuvalto::processes
