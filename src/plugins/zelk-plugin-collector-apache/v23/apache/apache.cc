/*
 * Fetches the mod_status page of each configured web server and turns it into metrics. Load parses
 * the configuration into an ApacheClient kept in the plugin context, and Collect takes it from
 * there, so Load has to run first. One detached worker per server goes from the HTTP response
 * through parseMetrics and NewStatus to a list of metrics, and puts that list, or an error text,
 * into a shared Hand. The collecting thread alone empties the Hand and calls AddMetric.
 * MetricTable drives both the metric definitions and the values that are sent.
 */
#include "plugins/zelk-plugin-collector-apache/v23/apache/apache.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::apache {
namespace {

namespace httpclient = pkg::httpclient;

// Load stores the client under this key and Collect reads it back as shared_ptr<const
// ApacheClient>; key and type have to stay the same on both sides.
constexpr char kServiceKey[] = "collector_service";
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr size_t kMaxLine = 64 * 1024;

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "apache"); }

// Worker states with their scoreboard letters.
constexpr std::pair<std::string_view, char> scoreboardLetters[] = {
    {"Closing", 'C'},   {"DNSLookup", 'D'}, {"Finishing", 'G'}, {"Idle_Cleanup", 'I'},
    {"Keepalive", 'K'}, {"Logging", 'L'},   {"Open", '.'},      {"Reading", 'R'},
    {"Sending", 'W'},   {"Starting", 'S'},  {"Waiting", '_'}};

const pkg::form::Record<apacheStatus>& StatusForm() {
  // Built once on first use, which C++ makes thread-safe for workers that arrive together, and
  // never deleted, so a detached worker still decoding at process exit finds it intact.
  static const auto* r = [] {
    using S = apacheStatus;
    auto* f = new pkg::form::Record<S>();
    // The names are page keys after parseMetrics has replaced blanks, so "Total Accesses" is
    // looked up as Total_Accesses. These fields are optional: a key the page lacks leaves the
    // member's default, such as 0 or "Not Found".
    f->Field("ServerVersion", &S::ServerVersion)
        .Field("ServerMPM", &S::ServerMPM)
        .Field("Load1", &S::Load1)
        .Field("Load5", &S::Load5)
        .Field("Load15", &S::Load15)
        .Field("CPULoad", &S::CPULoad)
        .Field("ReqPerSec", &S::ReqPerSec)
        .Field("BytesPerSec", &S::BytesPerSec)
        .Field("BytesPerReq", &S::BytesPerReq)
        .Field("CPUUser", &S::CPUUser)
        .Field("CPUSystem", &S::CPUSystem)
        .Field("CPUChildrenUser", &S::CPUChildrenUser)
        .Field("CPUChildrenSystem", &S::CPUChildrenSystem)
        .Field("ParentServerConfigGeneration", &S::ParentServerConfigGeneration)
        .Field("ParentServerMPMGeneration", &S::ParentServerMPMGeneration)
        .Field("DurationPerReq", &S::DurationPerReq)
        .Field("Total_Accesses", &S::TotalAccesses)
        .Field("Total_kBytes", &S::TotalkBytes)
        .Field("ServerUptimeSeconds", &S::ServerUptimeSeconds)
        .Field("Uptime", &S::Uptime)
        .Field("BusyWorkers", &S::BusyWorkers)
        .Field("IdleWorkers", &S::IdleWorkers)
        .Field("ConnsTotal", &S::ConnsTotal)
        .Field("ConnsAsyncWriting", &S::ConnsAsyncWriting)
        .Field("ConnsAsyncKeepAlive", &S::ConnsAsyncKeepAlive)
        .Field("ConnsAsyncClosing", &S::ConnsAsyncClosing);
    using pkg::form::kRequired;
    // These keys come from the scoreboard count, which writes all 11 at once. A page without a
    // Scoreboard line therefore makes decoding fail instead of reporting zero workers in every
    // state. The names have to match scoreboardLetters.
    f->Field("Closing", &S::Closing, kRequired)
        .Field("DNSLookup", &S::DNSLookup, kRequired)
        .Field("Finishing", &S::Finishing, kRequired)
        .Field("Idle_Cleanup", &S::IdleCleanup, kRequired)
        .Field("Keepalive", &S::Keepalive, kRequired)
        .Field("Logging", &S::Logging, kRequired)
        .Field("Open", &S::Open, kRequired)
        .Field("Reading", &S::Reading, kRequired)
        .Field("Sending", &S::Sending, kRequired)
        .Field("Starting", &S::Starting, kRequired)
        .Field("Waiting", &S::Waiting, kRequired);
    return f;
  }();
  return *r;
}

// The status field of a row's old name.
std::optional<std::variant<int64_t, double>> ValueOf(const apacheStatus& s, std::string_view old) {
  using V = std::variant<int64_t, double>;
  if (old.starts_with("workers/")) old.remove_prefix(8);
  // Each entry keeps its field's own type, so BusyWorkers leaves as int64_t and Load1 as double.
  // Every OldName in MetricTable needs an entry here, because a miss makes Metrics fail for the
  // whole server. Uptime falls back when it is 0: with Uptime 0 and ServerUptimeSeconds 3600 the
  // value is 3600.
  const std::pair<std::string_view, V> values[] = {
      {"Closing", s.Closing},
      {"DNSLookup", s.DNSLookup},
      {"Finishing", s.Finishing},
      {"Idle_Cleanup", s.IdleCleanup},
      {"Keepalive", s.Keepalive},
      {"Logging", s.Logging},
      {"Open", s.Open},
      {"Reading", s.Reading},
      {"Sending", s.Sending},
      {"Starting", s.Starting},
      {"Waiting", s.Waiting},
      {"BusyWorkers", s.BusyWorkers},
      {"BytesPerSec", s.BytesPerSec},
      {"ReqPerSec", s.ReqPerSec},
      {"ConnsAsyncClosing", s.ConnsAsyncClosing},
      {"ConnsAsyncKeepAlive", s.ConnsAsyncKeepAlive},
      {"ConnsAsyncWriting", s.ConnsAsyncWriting},
      {"ConnsTotal", s.ConnsTotal},
      {"CPULoad", s.CPULoad},
      {"IdleWorkers", s.IdleWorkers},
      {"Total_Accesses", s.TotalAccesses},
      // The page's kilobytes, as they are.
      {"Total_kBytes", s.TotalkBytes},
      {"Uptime", s.Uptime != 0 ? s.Uptime : s.ServerUptimeSeconds},
      {"ParentServerConfigGeneration", s.ParentServerConfigGeneration},
      {"ParentServerMPMGeneration", s.ParentServerMPMGeneration},
      {"BytesPerReq", s.BytesPerReq},
      {"CPUUser", s.CPUUser},
      {"CPUSystem", s.CPUSystem},
      {"CPUChildrenUser", s.CPUChildrenUser},
      {"CPUChildrenSystem", s.CPUChildrenSystem},
      {"Load1", s.Load1},
      {"Load5", s.Load5},
      {"Load15", s.Load15},
      {"DurationPerReq", s.DurationPerReq},
  };
  for (const auto& [name, v] : values) {
    if (name == old) return v;
  }
  return std::nullopt;
}

// The proxy the environment names for `url`, as the platform's default transport would use it:
// none for loopback hosts and hosts NO_PROXY lists.
httpclient::Proxy EnvironmentProxy(const pkg::netutil::Url& url) {
  auto parsed = httpclient::ProxyFromEnvironment(url.scheme, url.Hostname());
  if (!parsed) {
    Log().WithError(parsed.error()).Warn("Ignoring the proxy of the environment");
    return {};
  }
  return *parsed;
}

// What the workers hand to the collecting thread: metric lists and error texts, in arrival
// order. Once the collection stops waiting it is abandoned and later results are dropped.
struct Hand {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::variant<std::vector<MetricInfo>, std::string>> ready;
  // Workers that have not ended yet. The collection is complete once this is 0 and ready is empty.
  int running = 0;
  bool abandoned = false;

  // The flag is tested under the same lock that sets it, so an item is either queued before the
  // time-out clears the queue or dropped; none can pile up afterwards.
  void Put(std::variant<std::vector<MetricInfo>, std::string> item) {
    std::lock_guard lock(mu);
    if (!abandoned) ready.push_back(std::move(item));
    cv.notify_all();
  }
  void Finished() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
};

// Runs on a worker thread and reports only through hand, never through the collect context. An
// HTTP failure ends it with one error text; a page that was fetched but not decoded queues the
// error text and then an empty list, which adds no metrics.
void webserverMetrics(const config::WebServerConfig& ws, Hand& hand) {
  Log()
      .With("url", ws.Parsed.Redacted())
      .With("serverName", ws.ServerName)
      .Debug("Starting webserver metric collection");
  const auto fail = [&](std::string_view why) {
    hand.Put(fmt::format("webserver {}: {}", ws.ServerName, why));
  };
  auto client = httpclient::Client::New({.timeout = kRequestTimeout,
                                         .proxy = EnvironmentProxy(ws.Parsed),
                                         .max_body = 1 << 20,
                                         .max_redirects = 10});
  if (!client) return fail(client.error().Text());
  auto response = (*client)->Do({.method = "GET", .url = ws.Parsed.String()});
  if (!response) return fail(response.error().Text());
  if (response->status != 200) return fail("request to Apache webserver failed");
  std::vector<MetricInfo> list;
  auto status = NewStatus(parseMetrics(response->body));
  if (!status) {
    fail(status.error().Text());
  } else if (auto metrics = (*status)->Metrics(ws); !metrics) {
    fail(metrics.error().Text());
  } else {
    list = std::move(*metrics);
  }
  hand.Put(std::move(list));
}

// kNone gives null, which Collect leaves out of the modifiers, so such a metric is sent without a
// type.
plugin::Modifier TypeModifier(MetricData::Type t) {
  switch (t) {
    case MetricData::Type::kGauge:
      return plugin::MetricTypeGauge();
    case MetricData::Type::kSum:
      return plugin::MetricTypeSum();
    case MetricData::Type::kNone:
      break;
  }
  return nullptr;
}

// Both methods return a fresh collectorPlugin. That is enough because the class has no fields:
// what Load prepares lives in the plugin context, not in the object.
class apacheCreator final : public tol::CollectorCreator {
 public:
  std::shared_ptr<plugin::Collector> Create() override {
    return std::make_shared<collectorPlugin>();
  }
  std::shared_ptr<plugin::DefinableCollector> Definitor() override {
    return std::make_shared<collectorPlugin>();
  }
};

}  // namespace

// The 23 safe rows come first, and the 11 others carry no metric type. OldName is also the lookup
// key for ValueOf, so renaming one here alone makes Metrics fail. The 11 worker states take
// indexes 0 to 10, and BusyWorkers is 11.
const std::vector<MetricData>& MetricTable() {
  using T = MetricData::Type;
  static const std::vector<MetricData> table = {
      {"workers/Closing", "workers/closing", T::kGauge, true, "",
       "The number of workers in closing state"},
      {"workers/DNSLookup", "workers/dns_lookup", T::kGauge, true, "",
       "The number of workers in dns lookup state"},
      {"workers/Finishing", "workers/finishing", T::kGauge, true, "",
       "The number of workers in finishing state"},
      {"workers/Idle_Cleanup", "workers/idle_cleanup", T::kGauge, true, "",
       "The number of workers in idle cleanup state"},
      {"workers/Keepalive", "workers/keep_alive", T::kGauge, true, "",
       "The number of workers in keep alive state"},
      {"workers/Logging", "workers/logging", T::kGauge, true, "",
       "The number of workers in logging state"},
      {"workers/Open", "workers/open", T::kGauge, true, "", "The number of workers in open state"},
      {"workers/Reading", "workers/reading", T::kGauge, true, "",
       "The number of workers in reading state"},
      {"workers/Sending", "workers/sending", T::kGauge, true, "",
       "The number of workers in sending state"},
      {"workers/Starting", "workers/starting", T::kGauge, true, "",
       "The number of workers in starting state"},
      {"workers/Waiting", "workers/waiting", T::kGauge, true, "",
       "The number of workers in waiting state"},
      {"BusyWorkers", "busy_workers", T::kGauge, true, "",
       "The number of workers serving requests"},
      {"BytesPerSec", "bytes_per_sec", T::kGauge, true, "B/s",
       "The average number of bytes served per second"},
      {"ReqPerSec", "req_per_sec", T::kGauge, true, "",
       "The average number of requests served per second"},
      {"ConnsAsyncClosing", "conns_async_closing", T::kGauge, true, "",
       "The current number of asynchronous connections which are being closed"},
      {"ConnsAsyncKeepAlive", "conns_async_keep_alive", T::kGauge, true, "",
       "The current number of asynchronous connections which are being kept alive"},
      {"ConnsAsyncWriting", "conns_async_writing", T::kGauge, true, "",
       "The current number of asynchronous connections which are writing"},
      {"ConnsTotal", "conns_total", T::kGauge, true, "", "The current number of open connections"},
      {"CPULoad", "cpu_load", T::kGauge, true, "",
       "The current percentage CPU used by all workers"},
      {"IdleWorkers", "idle_workers", T::kGauge, true, "", "The number of idle workers"},
      {"Total_Accesses", "total_accesses", T::kSum, true, "",
       "Total access count since server started"},
      {"Total_kBytes", "total_kbytes", T::kSum, true, "B", "Total number of sent kBytes"},
      {"Uptime", "uptime", T::kSum, true, "s", "The number of seconds the server has been running"},
      {"ParentServerConfigGeneration", "parent_server_config_generation", T::kNone, false, "",
       "The number of times apache re-read its configuration file and gracefully restarted all "
       "child processes"},
      {"ParentServerMPMGeneration", "parent_server_mpm_generation", T::kNone, false, "",
       "The number of times apache re-read its MPM configuration and restarted all child "
       "processes"},
      {"BytesPerReq", "bytes_per_req", T::kNone, false, "B/req",
       "The average number of bytes served per request"},
      {"CPUUser", "cpu_user", T::kNone, false, "", "The jiffs used in User Mode"},
      {"CPUSystem", "cpu_system", T::kNone, false, "", "The jiffs used in System Mode"},
      {"CPUChildrenUser", "cpu_children_user", T::kNone, false, "",
       "The jiffs used in User Mode by child processes"},
      {"CPUChildrenSystem", "cpu_children_system", T::kNone, false, "",
       "The jiffs used in System Mode by child processes"},
      {"Load1", "load_1", T::kNone, false, "", "Load the average over the last minute"},
      {"Load5", "load_5", T::kNone, false, "", "Load the average over the last 5 minutes"},
      {"Load15", "load_15", T::kNone, false, "", "Load the average over the last 15 minutes"},
      {"DurationPerReq", "duration_per_req", T::kNone, false, "ms/req",
       "The average number of milliseconds spent on handling a request"},
  };
  return table;
}

// Walks the body line by line. For "Total Accesses: 12" the table gets Total_Accesses = {"12"}; a
// line with no ": ", such as a bare host name, is skipped. A key that appears twice keeps its last
// value, and an empty body gives an empty table.
pkg::form::Values parseMetrics(std::string_view body) {
  pkg::form::Values values;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    pos = last ? body.size() : end + 1;
    // The length is taken before a trailing carriage return is cut. What was read from earlier
    // lines is kept.
    if (line.size() > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Has to come before the key split, since this line also contains ": " and would be stored as
    // a plain value.
    if (line.find("Scoreboard") != std::string_view::npos) {
      std::string rest(line);
      // The word itself is cut out first because its capital S would count as one more Starting
      // worker. From "Scoreboard: _W_K." the rest is ": _W_K.", giving Waiting 2, Sending 1,
      // Keepalive 1, Open 1 and 0 for the other seven states.
      for (size_t at; (at = rest.find("Scoreboard")) != std::string::npos;) rest.erase(at, 10);
      for (const auto& [state, letter] : scoreboardLetters) {
        values[std::string(state)] = {std::to_string(std::count(rest.begin(), rest.end(), letter))};
      }
      continue;
    }
    const size_t sep = line.find(": ");
    if (sep == std::string_view::npos) continue;
    std::string key(line.substr(0, sep));
    std::replace(key.begin(), key.end(), ' ', '_');
    std::string_view value = line.substr(sep + 2);
    // Only the part up to a second ": " is kept, so "A: b: c" stores b under A.
    if (const size_t next = value.find(": "); next != std::string_view::npos) {
      value = value.substr(0, next);
    }
    values[std::move(key)] = {std::string(value)};
  }
  return values;
}

Result<std::unique_ptr<apacheStatus>> NewStatus(const pkg::form::Values& values) {
  auto status = std::make_unique<apacheStatus>();
  if (auto r = StatusForm().Decode(values, *status); !r) return std::unexpected(r.error());
  return status;
}

Result<std::vector<MetricInfo>> apacheStatus::Metrics(const config::WebServerConfig& ws) const {
  const bool safe = ws.Safe.value_or(false);
  const bool renamed = ws.NewNamespaces.value_or(false);
  plugin::Modifier tags;
  if (!safe) {
    // One modifier is shared by all metrics of this server. With safe on it stays null, so no
    // metric carries the server's version or MPM.
    tags = plugin::MetricTags(
        plugin::TagMap{{"server_version", ServerVersion}, {"server_mpm", ServerMPM}});
  }
  const std::string prefix = fmt::format("/{}/{}/", "apache", ws.ServerName);
  std::vector<MetricInfo> out;
  for (const MetricData& row : MetricTable()) {
    if (safe && !row.Safe) continue;
    auto value = ValueOf(*this, row.OldName);
    // One row without a value discards the whole list, so a server yields all its selected rows or
    // an error.
    if (!value) return Fail(fmt::format("metric does not exist: {}", row.OldName));
    out.push_back(MetricInfo{
        .Namespace = prefix + std::string(renamed ? row.NewName : row.OldName),
        .Value = *value,
        .Tags = tags,
        .MetricUnit = row.Unit.empty() ? nullptr : plugin::MetricUnit(std::string(row.Unit)),
        .MetricType = TypeModifier(row.MetricType)});
  }
  return out;
}

// Takes results in the order they arrive, not the order servers are configured. Success means that
// the workers have ended, even if some or all servers failed, since their errors are only logged;
// the sole error returned is the time-out.
Result<void> ApacheClient::Collect(plugin::CollectContext& ctx) const {
  // Shared ownership keeps the Hand alive for workers that are still running after a time-out has
  // returned from here.
  auto hand = std::make_shared<Hand>();
  // Set before the first worker starts, because one that finished early would otherwise decrement
  // a count not yet filled in. No lock is needed while no worker holds the Hand.
  hand->running = static_cast<int>(Cfg.Webservers.size());
  for (const config::WebServerConfig& ws : Cfg.Webservers) {
    // The server's configuration is captured by copy, because a detached worker may outlive this
    // client.
    pkg::recovery::GoDetached("apache-webserver", Log(), [ws, hand] {
      // The destructor runs on each way out of the worker, including an early return or an
      // exception that unwinds it, so running still reaches 0 and the collecting loop does not
      // wait for a worker that is gone.
      struct Done {
        Hand& h;
        ~Done() { h.Finished(); }
      } done{*hand};
      webserverMetrics(ws, *hand);
    });
  }
  std::unique_lock lock(hand->mu);
  for (;;) {
    // The wait starts anew for each item, so it limits the gap between results and not the whole
    // collection: with a wait of 1 s, results after 0.8 s and 1.6 s are both taken. Metrics
    // already added stay added when a later wait runs out.
    const bool woke =
        hand->cv.wait_for(lock, wait, [&] { return !hand->ready.empty() || hand->running == 0; });
    if (!woke) {
      hand->abandoned = true;
      hand->ready.clear();
      return Fail("timed out collecting metrics");
    }
    // Queued items are handled first, since running can reach 0 while ready still holds some; only
    // an empty queue with no workers left ends the loop.
    if (hand->ready.empty()) {
      lock.unlock();
      Log().Info("The metrics channel has been closed");
      return {};
    }
    auto item = std::move(hand->ready.front());
    hand->ready.pop_front();
    // Released while logging and adding, so workers can hand over results in the meantime; it is
    // taken again before the next wait, which needs it held.
    lock.unlock();
    if (const auto* text = std::get_if<std::string>(&item)) {
      Log().Error(*text);
    } else {
      for (const MetricInfo& m : std::get<std::vector<MetricInfo>>(item)) {
        plugin::Modifiers mods;
        for (const auto& mod : {m.Tags, m.MetricUnit, m.MetricType}) {
          if (mod) mods.push_back(mod);
        }
        const plugin::MetricValue v =
            std::visit([](auto x) { return plugin::MetricValue(x); }, m.Value);
        if (auto r = ctx.AddMetric(m.Namespace, v, std::move(mods)); !r) {
          Log().WithError(r.error()).Error("Could not add metric");
        }
      }
    }
    lock.lock();
  }
}

Result<void> collectorPlugin::Load(plugin::Context& ctx) {
  auto cfg = config::Parse(ctx.RawConfig());
  if (!cfg)
    return std::unexpected(
        Error::Wrap("could not parse config: " + cfg.error().Text(), cfg.error()));
  ctx.Store(kServiceKey, std::make_shared<const ApacheClient>(std::move(*cfg)));
  return {};
}

Result<void> collectorPlugin::Collect(plugin::CollectContext& ctx) {
  std::shared_ptr<const ApacheClient> client;
  if (auto r = ctx.LoadTo(kServiceKey, &client); !r) {
    return std::unexpected(Error::Wrap(
        "could not load apache client with configuration from context: " + r.error().Text(),
        r.error()));
  }
  if (auto r = client->Collect(ctx); !r) {
    return std::unexpected(
        Error::Wrap("error while collecting metrics: " + r.error().Text(), r.error()));
  }
  return {};
}

Result<void> collectorPlugin::PluginDefinition(plugin::CollectorDefinition& def) {
  def.DefineGroup("webserver", "The name of the webserver specified in configuration file");
  // new_namespaces is chosen per server, so both spellings of each row are declared: 34 rows give
  // 68 definitions. [webserver] names the group defined above and stands where Metrics puts the
  // server's name.
  for (const MetricData& row : MetricTable()) {
    for (std::string_view name : {row.OldName, row.NewName}) {
      def.DefineMetric(fmt::format("/{}/{}/{}", "apache", "[webserver]", name), row.Unit, false,
                       row.Description);
    }
  }
  return {};
}

std::shared_ptr<tol::CollectorCreator> NewCreator() { return std::make_shared<apacheCreator>(); }

}  // namespace zelk::plugins::apache
