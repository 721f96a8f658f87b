/*
 * Turns the JSON answers of one Elasticsearch node into metrics. Load parses the configuration,
 * builds the API client and stores both in the task context, where Collect finds them. A
 * collection first settles the master check and the tags on the calling thread; then a detached
 * worker per data group fetches and flattens its answer and sends one result into a channel, which
 * the caller drains and submits. The workers share one client. A failing group costs only itself,
 * while a failed tag request, a time-out or a rejected metric ends the collection with an error.
 */
#include "plugins/zelk-plugin-collector-elasticsearch/v19/elasticsearch.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "zelk-nvutils/maps/flatten_json.h"
#include "zelk-nvutils/time/duration_json.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::elasticsearch {

namespace {

constexpr char kCollectorKey[] = "collector";
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(5);
// Node statistics of a large cluster run to megabytes.
constexpr size_t kMaxBody = 256u << 20;

pkg::log::Entry Log() {
  return pkg::log::Entry().With("module", pkg::value::Value("elasticsearch"));
}

// Built at the first use and never freed, so no destructor at exit can pull it away from a thread
// still decoding.
const pkg::json::Record<CustomQuery>& QueryRecord() {
  static const auto* r =
      new pkg::json::Record<CustomQuery>(pkg::json::Record<CustomQuery>("CustomQuery")
                                             .Field("query", &CustomQuery::Query)
                                             .Field("prefix", &CustomQuery::Prefix));
  return *r;
}

const pkg::json::Record<CollectorConfig>& ConfigRecord() {
  static const auto* r = new pkg::json::Record<CollectorConfig>(
      pkg::json::Record<CollectorConfig>("CollectorConfig")
          .Field("host", &CollectorConfig::Host)
          .Field("port", &CollectorConfig::Port)
          .Field("scheme", &CollectorConfig::Scheme)
          .Field("user", &CollectorConfig::User)
          .Field("password", &CollectorConfig::Password)
          .Field("timeout", &CollectorConfig::Timeout, nvutils::time::DurationCodec())
          .Field("hostname", &CollectorConfig::Hostname)
          .Field("root_ca_path", &CollectorConfig::RootCAPath)
          .Field("master_only", &CollectorConfig::MasterOnly)
          .Field("custom_queries", &CollectorConfig::CustomQueries,
                 pkg::json::ListOf<CustomQuery>(QueryRecord())));
  return *r;
}

// Judges the text alone and resolves nothing: another name for the local machine counts as remote.
bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

// A missing key and a value that is not text both read as "", so an incomplete root document gives
// empty tags and not an error.
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

struct versionData {
  std::string cluster_name, cluster_uuid, name, number, lucene_version, build_type;
};

// Fails on text that is not JSON, a root that is not an object, or a malformed build_date; other
// gaps leave the field empty.
Result<versionData> ReadVersion(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return Fail("json: cannot unmarshal the root document: not an object");
    versionData v;
    v.cluster_name = Str(j, "cluster_name");
    v.cluster_uuid = Str(j, "cluster_uuid");
    v.name = Str(j, "name");
    if (auto it = j.find("version"); it != j.end() && it->is_object()) {
      v.number = Str(*it, "number");
      v.lucene_version = Str(*it, "lucene_version");
      v.build_type = Str(*it, "build_type");
      // The parsed time is thrown away: the date is only validated, and an absent or null one
      // passes.
      if (auto d = it->find("build_date"); d != it->end() && !d->is_null()) {
        if (!d->is_string()) return Fail("build_date is not a time text");
        if (auto t = pkg::timefmt::ParseRFC3339Nano(d->get<std::string>()); !t) {
          return Unexpected(t.error());
        }
      }
    }
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Failf("reading the root document failed: {}", e.what());
  }
}

// Used by several workers at once: the configuration is constant after construction, and the
// lazily made HTTP client is the one member that changes.
class esClient final : public ElasticSearchAPI {
 public:
  esClient(CollectorConfig cfg, pkg::log::Entry log, std::string extra_ca)
      : cfg_(std::move(cfg)), log_(std::move(log)), extra_ca_(std::move(extra_ca)) {}

  // Reads the node's own name from the root document, then looks for the elected master in the
  // node list and compares the two. A list without a master is an error, not a "no".
  Result<bool> AmIMaster() override {
    auto root = fetchRaw("/");
    if (!root) return Unexpected(root.error());
    auto v = ReadVersion(*root);
    if (!v) return Unexpected(v.error());
    auto nodes = fetchRaw("/_cat/nodes?format=json&h=name,master,http");
    if (!nodes) return Unexpected(nodes.error());
    nlohmann::json list;
    try {
      list = nlohmann::json::parse(*nodes);
    } catch (const nlohmann::json::exception& e) {
      return Failf("reading the node list failed: {}", e.what());
    }
    if (!list.is_array()) return Fail("reading the node list failed: not a list");
    const nlohmann::json* master = nullptr;
    for (const auto& n : list) {
      // The cat API marks the elected master's row with "*".
      if (n.is_object() && Str(n, "master") == "*") {
        master = &n;
        break;
      }
    }
    if (master == nullptr) return Fail("failed to determine master node");
    const std::string m_name = Str(*master, "name"), m_http = Str(*master, "http");
    log_.With("http", pkg::value::Value(m_http))
        .With("name", pkg::value::Value(m_name))
        .Debug("Master node found");
    // Any one match is enough. With Host "es1" and Port 9200, a master row whose http is
    // "es1:9200" matches even if the names differ. The emptiness check keeps an unset Hostname
    // from matching a row that has no name.
    const bool me = m_name == v->name || m_http == fmt::format("{}:{}", cfg_.Host, cfg_.Port) ||
                    (!cfg_.Hostname.empty() && cfg_.Hostname == m_name);
    // A list of one row makes this node the master whatever the comparison gave, as there is no
    // other candidate.
    if (!me && list.size() > 1) return false;
    log_.Info("I am the master node.");
    return true;
  }

  Result<std::string> ClusterHealth() override { return group("/_cluster/health"); }
  Result<std::string> ClusterStats() override { return group("/_cluster/stats"); }
  Result<std::string> NodesInfo() override { return group("/_nodes"); }
  Result<std::string> NodesStats() override { return group("/_nodes/stats"); }
  Result<std::string> Version() override { return group("/"); }
  // The returned function holds a bare `this`, so the client must outlive it; the workers in
  // RunCollect keep a shared pointer to the client for that.
  dataFetcherFn CustomQueryFetcher(std::string query) override {
    return [this, query = std::move(query)] { return group(query); };
  }

  Result<Tags> TagsFromVersion() override {
    auto root = fetchRaw("/");
    if (!root) return Unexpected(root.error());
    auto v = ReadVersion(*root);
    if (!v) return Unexpected(v.error());
    return Tags{{"cluster", v->cluster_name},      {"name", v->name},
                {"cluster_uuid", v->cluster_uuid}, {"version", v->number},
                {"lucene", v->lucene_version},     {"build_type", v->build_type}};
  }

 private:
  // Adds the path to a data group's error. AmIMaster and TagsFromVersion call fetchRaw directly,
  // so their errors carry no path.
  Result<std::string> group(const std::string& path) {
    auto r = fetchRaw(path);
    if (!r) return Unexpected(Wrapf(r.error(), "failed to fetch data from {}: {}", path));
    return r;
  }

  // Creates the HTTP client at the first request. A failure is not remembered, so the next request
  // tries again; once made, the client is never replaced, so the pointer stays valid outside the
  // lock.
  Result<pkg::httpclient::Client*> client() {
    std::lock_guard lock(mu_);
    if (cli_) return cli_.get();
    pkg::httpclient::Options o{.timeout = cfg_.Timeout.chrono(), .max_body = kMaxBody};
    if (cfg_.Scheme == "https") o.extra_ca_file = extra_ca_;
    auto c = pkg::httpclient::Client::New(o);
    if (!c) return Unexpected(c.error());
    cli_ = std::move(*c);
    return cli_.get();
  }

  Result<std::string> fetchRaw(const std::string& path) {
    auto c = client();
    if (!c) return Unexpected(c.error());
    pkg::httpclient::Request req{
        .url = fmt::format("{}://{}:{}{}", cfg_.Scheme, cfg_.Host, cfg_.Port, path)};
    // Either one alone is enough to send credentials, so an empty password still authenticates a
    // named user.
    if (!cfg_.User.empty() || !cfg_.Password.empty()) {
      req.basic_auth = pkg::httpclient::BasicAuth{cfg_.User, cfg_.Password};
    }
    auto r = (*c)->Do(req);
    if (!r) return Unexpected(r.error());
    // Other 2xx codes fail as well.
    if (r->status != 200) return Failf("HTTP status {}", r->status);
    // An answer cut at the limit would be broken JSON, so it is refused here with a clearer reason
    // than the parser's.
    if (r->truncated) return Failf("answer larger than {} bytes", kMaxBody);
    return std::move(r->body);
  }

  const CollectorConfig cfg_;
  pkg::log::Entry log_;
  const std::string extra_ca_;
  // Guards the creation of cli_ alone; requests run outside it, so the groups do not wait for one
  // another.
  std::mutex mu_;
  std::unique_ptr<pkg::httpclient::Client> cli_;
};

struct collector {
  collector() = default;
  std::shared_ptr<ElasticSearchAPIClientCreator> clientFactory;
  CollectorConfig cfg;
  std::shared_ptr<ElasticSearchAPI> client;
};

struct collectorData {
  std::string name;
  // The empty first element makes a flattened key start with the separator: {"", "elasticsearch",
  // "cluster"} with a member "status" gives "|elasticsearch|cluster|status".
  std::vector<std::string> prefix;
  dataFetcherFn fetcher;
};

using GroupResult = std::variant<nvutils::maps::FlatTable, Error>;

// Red is 1, yellow 2 and green 3; any other text, and a value that is not text, gives 0.
int64_t StatusNumber(const nvutils::maps::FlatValue& v) {
  if (!std::holds_alternative<std::string>(v)) return 0;
  const auto& s = std::get<std::string>(v);
  return s == "red" ? 1 : s == "yellow" ? 2 : s == "green" ? 3 : 0;
}

// Gives the text used to compare two values of the same key and to fill the status tag; the
// submitted value comes from ToValue or StatusNumber.
std::string PlainText(const nvutils::maps::FlatValue& v) {
  struct {
    std::string operator()(std::nullptr_t) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
  } visit;
  return std::visit(visit, v);
}

// A null stays a metric with an empty value, and a number is always a double, so a count of 1 is
// submitted as 1.0.
plugin::MetricValue ToValue(const nvutils::maps::FlatValue& v) {
  struct {
    plugin::MetricValue operator()(std::nullptr_t) const { return std::monostate{}; }
    plugin::MetricValue operator()(bool b) const { return b; }
    plugin::MetricValue operator()(double d) const { return d; }
    plugin::MetricValue operator()(const std::string& s) const { return s; }
  } visit;
  return std::visit(visit, v);
}

Result<void> RunCollect(collector& c, plugin::CollectContext& ctx) {
  auto log = Log();
  if (c.cfg.MasterOnly) {
    auto me = c.client->AmIMaster();
    if (!me) return Unexpected(Wrapf(me.error(), "finding master node failed: {}"));
    // Not being the master is a normal outcome: the collection succeeds with no metrics. The
    // question is asked anew each time, so a later election takes effect without reloading the
    // task.
    if (!*me) {
      log.Warn(
          "Configuration forces to fetch data only from elected master node and I am not one. "
          "Metrics will NOT be collected.");
      return {};
    }
  }
  // Done before any worker starts, since the metrics need these tags; an unreachable node
  // therefore fails here with one error and not once per group.
  auto tags = c.client->TagsFromVersion();
  if (!tags) return Unexpected(Wrapf(tags.error(), "generating tags from Version data failed: {}"));

  // The workers copy this pointer, so the client lives on even if the task is unloaded while one
  // of them is still fetching.
  auto api = c.client;
  std::vector<collectorData> groups = {
      {"ClusterHealth", {"", "elasticsearch", "cluster"}, [api] { return api->ClusterHealth(); }},
      {"ClusterStats", {"", "elasticsearch", "cluster"}, [api] { return api->ClusterStats(); }},
      {"NodesInfo", {"", "elasticsearch", "nodes"}, [api] { return api->NodesInfo(); }},
      {"NodesStats", {"", "elasticsearch", "nodes"}, [api] { return api->NodesStats(); }},
      {"Version", {"", "elasticsearch"}, [api] { return api->Version(); }},
  };
  // The index in the name tells queries apart in the log, even two with the same prefix. With an
  // empty prefix the metrics stand directly under "elasticsearch".
  for (size_t i = 0; i < c.cfg.CustomQueries.size(); ++i) {
    const auto& q = c.cfg.CustomQueries[i];
    std::vector<std::string> prefix{"", "elasticsearch"};
    if (!q.Prefix.empty()) prefix.push_back(q.Prefix);
    groups.push_back(
        {fmt::format("CustomQuery_{}", i), std::move(prefix), api->CustomQueryFetcher(q.Query)});
  }

  // Room for every group's answer, so a worker whose answer comes after the collection gave up
  // on it leaves it behind and ends.
  auto results = pkg::sync::MakeChannel<GroupResult>(groups.size());
  for (auto& g : groups) {
    pkg::recovery::GoDetached("es-" + g.name, log, [g = std::move(g), results, api, log] {
      // Each return path sends exactly one result, a table or an error, because the receiving loop
      // counts on one per group.
      auto raw = g.fetcher();
      if (!raw) {
        results.Send(Wrapf(raw.error(), "fetching {} data from API failed: {}", g.name));
        return;
      }
      auto table = nvutils::maps::FlattenJSON(*raw, g.prefix);
      if (!table) {
        results.Send(Wrapf(table.error(), "parsing {} data data as metrics failed: {}", g.name));
        return;
      }
      log.With("metrics_count", pkg::value::Value(static_cast<int64_t>(table->size())))
          .With("data-group", pkg::value::Value(g.name))
          .Debug("Fetched API data");
      results.Send(std::move(*table));
    });
  }

  // One constant map is shared by all metrics but the cluster status, which needs a tag of its
  // own.
  const auto version_tags = std::make_shared<const plugin::TagMap>(tags->begin(), tags->end());
  const plugin::Modifier tag_mod = plugin::MetricTags(version_tags);
  // Maps each submitted key to its value's text. Health and statistics both report
  // "|elasticsearch|cluster|status", for example; results are taken as they arrive, so the group
  // that answers first supplies the value.
  std::unordered_map<std::string, std::string> submitted;
  for (size_t i = 0; i < groups.size(); ++i) {
    std::optional<GroupResult> got;
    // Index 0 is a received result, 1 the end of the context and 2 the time-out; the last two
    // share one error text. The time-out starts anew for each result and does not bound the
    // collection as a whole.
    const int which = pkg::sync::Select()
                          .Recv(results, &got)
                          .Closed(ctx.Done())
                          .After(c.cfg.Timeout.chrono())
                          .Run();
    if (which != 0 || !got) return Fail("timed out collecting metrics");
    if (auto* err = std::get_if<Error>(&*got)) {
      log.WithError(*err).Error("Failed to fetch some data from API");
      continue;
    }
    for (const auto& [key, value] : std::get<nvutils::maps::FlatTable>(*got)) {
      const std::string text = PlainText(value);
      if (auto it = submitted.find(key); it != submitted.end()) {
        // The first value stays either way; only a different one is worth a log line.
        if (it->second != text) {
          log.With("namespace", pkg::value::Value(key))
              .With("existing-value", pkg::value::Value(it->second))
              .With("new-value", pkg::value::Value(text))
              .Debug("Skipping re-submitting metric with a different value");
        }
        continue;
      }
      submitted.emplace(key, text);
      Result<void> added;
      // "yellow" is submitted as the number 2 with the tag status=yellow. The shared tag map is
      // constant, so the extra tag goes into a copy.
      if (key.ends_with("|cluster|status")) {
        plugin::TagMap t(version_tags->begin(), version_tags->end());
        t["status"] = text;
        added = ctx.AddMetric(key, StatusNumber(value), {plugin::MetricTags(std::move(t))});
      } else {
        added = ctx.AddMetric(key, ToValue(value), {tag_mod});
      }
      // Unlike a failed group, a metric that the framework rejects ends the whole collection.
      if (!added) return Unexpected(Wrapf(added.error(), "adding metric failed: {}"));
    }
  }
  return {};
}

}  // namespace

Result<CollectorConfig> Parse(const std::string& raw) {
  CollectorConfig c;
  if (auto r = pkg::json::Decode(raw, c, ConfigRecord()); !r) return Unexpected(r.error());
  // This one value bounds both each HTTP request and each wait for a result, so a zero must reach
  // neither.
  if (c.Timeout.count() <= 0) c.Timeout = kDefaultTimeout;
  return c;
}

// Sends no request, so a task loads even when its node is down. The CA file is read only to report
// a bad path or content at load time; the client is given the path, not this text.
Result<std::shared_ptr<ElasticSearchAPI>> clientCreator::Create(const CollectorConfig& cfg,
                                                                pkg::log::Entry log) {
  if (cfg.Scheme == "https" && !cfg.RootCAPath.empty()) {
    std::ifstream in(cfg.RootCAPath, std::ios::binary);
    if (!in) return Failf("open {}: no such file or not readable", cfg.RootCAPath);
    const std::string pem((std::istreambuf_iterator<char>(in)), {});
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return Fail("failed to include a custom CA certificate");
    }
  }
  if ((!cfg.User.empty() || !cfg.Password.empty()) && cfg.Scheme != "https" &&
      !IsLoopback(cfg.Host)) {
    log.With("host", pkg::value::Value(cfg.Host))
        .Warn(
            "Basic authentication over plain http: the credentials cross the network unencrypted");
  }
  auto c = std::make_shared<esClient>(cfg, std::move(log),
                                      cfg.Scheme == "https" ? cfg.RootCAPath : std::string());
  return std::shared_ptr<ElasticSearchAPI>(std::move(c));
}

Result<void> collectorPlugin::Load(plugin::Context& ctx) {
  auto cfg = Parse(ctx.RawConfig());
  if (!cfg) return Unexpected(cfg.error());
  auto c = std::make_shared<collector>();
  c->clientFactory = std::make_shared<clientCreator>();
  c->cfg = std::move(*cfg);
  auto client = c->clientFactory->Create(
      c->cfg, pkg::log::Entry().With("module", pkg::value::Value("elasticsearch-client")));
  if (!client) return Unexpected(Wrapf(client.error(), "failed to setup API client: {}"));
  c->client = std::move(*client);
  // Stored last, so a failed Load leaves no half-built collector. The stored type is
  // shared_ptr<collector>, and Collect has to ask for the same type.
  ctx.Store(kCollectorKey, c);
  return {};
}

Result<void> collectorPlugin::Collect(plugin::CollectContext& ctx) {
  std::shared_ptr<collector> c;
  if (auto r = ctx.LoadTo(kCollectorKey, &c); !r) return r;
  return RunCollect(*c, ctx);
}

Result<void> collectorPlugin::PluginDefinition(plugin::CollectorDefinition& def) {
  // Custom queries and their prefixes produce names that no catalogue can list in advance.
  def.AllowUndefinedMetrics();
  def.AllowValuesAtAnyNamespaceLevel();
  // These name the dynamic elements of a namespace, such as node_id in
  // /elasticsearch/nodes/[node_id=ab3def]/jvm.
  for (const char* g : {"version_id", "name_id", "plugin_id", "node_id", "device_id",
                        "processor_id", "module_id"}) {
    def.DefineGroup(g, "");
  }
  for (auto name : CatalogueNames()) def.DefineMetric(name, "", false, "");
  return {};
}

// The plugin object has no fields, so a new one for each call, and another for the definition, are
// interchangeable.
std::shared_ptr<tol::CollectorCreator> NewCreator() {
  class creator final : public tol::CollectorCreator {
   public:
    std::shared_ptr<plugin::Collector> Create() override {
      return std::make_shared<collectorPlugin>();
    }
    std::shared_ptr<plugin::DefinableCollector> Definitor() override {
      return std::make_shared<collectorPlugin>();
    }
  };
  return std::make_shared<creator>();
}

}  // namespace zelk::plugins::elasticsearch
