/*
 * Loads plugins, keeps the table of loaded ones and unloads them again. A load runs on its own
 * thread: it starts a local program or fetches a remote handshake, asks the plugin for its policy
 * and metric types, ends the local process and only then puts the record into the table. Steps
 * pass their results on through a LoadContext, from which `load` also undoes whatever a failed
 * load left behind. Settings are guarded by settings_mu_, the table and each record by a mutex of
 * their own. Locks are held for short copies, not during calls to a plugin.
 */
#include "control/v1/plugin_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "control/v1/plugin/available_plugin.h"
#include "control/v1/plugin/config_type.h"
#include "control/v1/plugin/executable.h"
#include "core/cdata/node.h"
#include "core/ctypes/ctypes.h"
#include "core/plugin/executable_plugin.h"
#include "core/plugin/key.h"
#include "pkg/chrono/chrono.h"
#include "pkg/duration/duration.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::control::v1 {

namespace {

namespace serror = ::zelk::core::serror;
using core::plugin::PluginType;
using pkg::semverutil::Version;
using pkg::value::Value;

constexpr std::string_view kKillReason =
    "Retrieved necessary plugin info. Send kill command to allow plugin to free resources and "
    "exit.";

Value VersionValue(const Version& v) { return Value::Stringer(v.String(), "*semver.Version"); }

std::string TypeWord(PluginType t) { return std::string(core::plugin::String(t)); }

// The type is passed as a word, because some callers hold a PluginType and others only the
// TypeName() of a record.
serror::Fields PluginFields(std::string_view name, const Version& version,
                            std::string_view type_word) {
  return serror::Fields{{"plugin-name", std::string(name)},
                        {"plugin-version", VersionValue(version)},
                        {"plugin-type", std::string(type_word)}};
}

// A ZelkError around `err`. An error that already came from a ZelkError is carried by its text,
// since one ZelkError never wraps another.
serror::ZelkErrorPtr Wrap(const Error& err) {
  if (err.Kind() == serror::kKind) return serror::New(Error(err.Text()));
  return serror::New(err);
}

LoadResult WrapFail(const Error& err) { return std::unexpected(Wrap(err)); }

// Changes only the letters A to Z, so the result does not depend on the locale and the bytes of
// multi-byte characters stay as they are.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Each part is sanitized by itself, so the log keeps the list structure of the command.
Value SanitizedParts(const std::vector<std::string>& parts) {
  pkg::value::List list;
  for (const auto& p : parts) list.emplace_back(pkg::stringutils::SanitizeString(p));
  return Value(std::move(list));
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// n seconds without overflowing the nanosecond count.
std::chrono::nanoseconds SecondsSaturated(int64_t n) {
  // The largest whole number of seconds that fits, 9223372036. A value of 10000000000 is cut to
  // that instead of wrapping round to a wrong duration.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The clamp has to come first: the conversion to nanoseconds on return multiplies by a thousand
  // million.
  return std::chrono::seconds(std::clamp(n, -kMax, kMax));
}

// Both loading and unloading ask this question, so the plugin types whose metrics get cataloged
// are the ones whose metrics get removed.
bool IsCollector(PluginType t) {
  return t == PluginType::kCollector || t == PluginType::kStreamingCollector;
}

}  // namespace

pkg::log::Entry ManagerLog() { return pkg::log::Entry().With("_module", "control-plugin-mgr"); }

// ---------------------------------------------------------------------------------------------
// loadedPlugin

loadedPlugin::loadedPlugin(std::shared_ptr<core::Details> details)
    : details_(std::move(details)), state_(kStateDetected) {}

// mu_ guards the meta data, type, state, load time, policy and timeout, and the getters return
// copies or shared pointers taken under it. The details are set in the constructor and are read
// without the lock. Two getter calls in a row can straddle an update.
std::string loadedPlugin::Name() const {
  std::lock_guard lock(mu_);
  return meta_.Name;
}

std::string loadedPlugin::TypeName() const {
  std::lock_guard lock(mu_);
  return TypeWord(type_);
}

Version loadedPlugin::Version() const {
  std::lock_guard lock(mu_);
  return meta_.Version;
}

// A record without details counts as unsigned.
bool loadedPlugin::IsSigned() const { return details_ && details_->Signed; }

// kZeroTime means that no handshake has been applied yet, and it is reported as no timestamp
// rather than as a date.
std::optional<pkg::timefmt::TimePoint> loadedPlugin::LoadedTimestamp() const {
  std::lock_guard lock(mu_);
  if (loaded_time_ == pkg::timefmt::kZeroTime) return std::nullopt;
  return loaded_time_;
}

std::string loadedPlugin::PluginPath() const { return details_ ? details_->Path : std::string(); }

std::shared_ptr<const core::cpolicy::ConfigPolicy> loadedPlugin::Policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

std::string loadedPlugin::Status() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The key is made of type, name and version, so it is meaningful only after ApplyResponseData. The
// table stores a record under the key it had when added; changing one of the three later would
// make `remove(lp->key())` miss the entry.
std::string loadedPlugin::key() const {
  std::lock_guard lock(mu_);
  return core::plugin::NewKeyV1(core::plugin::String(type_), meta_.Name, meta_.Version);
}

plugin::PluginMeta loadedPlugin::Meta() const {
  std::lock_guard lock(mu_);
  return meta_;
}

PluginType loadedPlugin::Type() const {
  std::lock_guard lock(mu_);
  return type_;
}

pkg::timefmt::TimePoint loadedPlugin::LoadedTime() const {
  std::lock_guard lock(mu_);
  return loaded_time_;
}

std::shared_ptr<core::cpolicy::ConfigPolicy> loadedPlugin::ConfigPolicy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

std::chrono::nanoseconds loadedPlugin::Timeout() const {
  std::lock_guard lock(mu_);
  return timeout_;
}

// A plugin is remote exactly when its details carry a URI; `load` picks its path by the same test.
bool loadedPlugin::IsRemote() const { return details_ && details_->Uri.has_value(); }

// The four fields change under one lock, so no single reader sees a new name with an old type. The
// state becomes loaded here, while the policy and the metric types are still to be fetched; being
// in the table is what shows that a load went through.
void loadedPlugin::ApplyResponseData(const plugin::Response& response) {
  std::lock_guard lock(mu_);
  meta_ = response.Meta;
  type_ = response.Type;
  loaded_time_ = pkg::chrono::Now();
  state_ = kStateLoaded;
}

void loadedPlugin::SetState(std::string_view state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

void loadedPlugin::SetConfigPolicy(std::shared_ptr<core::cpolicy::ConfigPolicy> policy) {
  std::lock_guard lock(mu_);
  policy_ = std::move(policy);
}

void loadedPlugin::SetPluginTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  timeout_ = timeout;
}

// Reads the fields directly instead of through the getters, which would lock mu_ a second time.
// The URI goes in redacted, since this value is meant for printing. A missing details object or
// policy is shown as an empty value.
Value loadedPlugin::Describe() const {
  std::lock_guard lock(mu_);
  using pkg::value::Field;
  using pkg::value::Record;
  Record meta{.type_name = "plugin.PluginMeta",
              .fields = {Field{"Name", meta_.Name}, Field{"Version", VersionValue(meta_.Version)},
                         Field{"RPCVersion", VersionValue(meta_.RPCVersion)},
                         Field{"Type", static_cast<int>(meta_.Type)},
                         Field{"RPCType", static_cast<int>(meta_.RPCType)},
                         Field{"ConcurrencyCount", meta_.ConcurrencyCount},
                         Field{"Exclusive", meta_.Exclusive}, Field{"Unsecure", meta_.Unsecure},
                         Field{"CacheTTL", meta_.CacheTTL},
                         Field{"RoutingStrategy", static_cast<int>(meta_.RoutingStrategy)},
                         Field{"TLSEnabled", meta_.TLSEnabled}}};
  Record details{.type_name = "core.Details", .fields = {}, .pointer = true};
  if (details_) {
    details.fields = {Field{"Path", details_->Path},
                      Field{"ExecPath", details_->ExecPath},
                      Field{"IsPackage", details_->IsPackage},
                      Field{"Signed", details_->Signed},
                      Field{"TLSEnabled", details_->TLSEnabled},
                      Field{"Uri", details_->Uri ? Value(details_->Uri->Redacted()) : Value()}};
  }
  Record out{
      .type_name = "control.loadedPlugin",
      .fields = {Field{"Meta", Value(std::move(meta))},
                 Field{"Details", details_ ? Value(std::move(details)) : Value()},
                 Field{"Type", static_cast<int>(type_)}, Field{"State", state_},
                 Field{"LoadedTime",
                       Value::Stringer(pkg::timefmt::FormatRFC3339Nano(loaded_time_), "time.Time")},
                 Field{"ConfigPolicy", policy_ ? Value::Stringer("&{...}",
                                                                 "*cpolicy."
                                                                 "ConfigPolicy")
                                               : Value()},
                 Field{"PluginTimeout", timeout_}},
      .pointer = true};
  return Value(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// loadedPlugins

serror::ZelkErrorPtr loadedPlugins::add(std::shared_ptr<loadedPlugin> lp) {
  // Computed before the table lock is taken and before `lp` is moved into the table below.
  const std::string key = lp->key();
  std::unique_lock lock(mu_);
  // The test and the insertion share one exclusive lock, so of two loads with the same key exactly
  // one gets in. A null return means success.
  if (table_.contains(key)) {
    return serror::New(Error("plugin is already loaded"),
                       PluginFields(lp->Name(), lp->Version(), lp->TypeName()));
  }
  table_.emplace(key, std::move(lp));
  return nullptr;
}

// Looks for the exact key first and takes the key apart only on a miss. A key has the form
// type/name/version; one whose version is not above Version{} asks for the newest plugin of that
// type and name. Malformed keys and plain misses give different errors.
Result<std::shared_ptr<loadedPlugin>> loadedPlugins::get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto log = ManagerLog().With("_block", "loadedPlugins").With("_function", "get");
  log.With("key", key).Debug("Looking for loaded plugin");
  if (auto it = table_.find(key); it != table_.end()) return it->second;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = key.find('/', start);
    // Empty parts are kept, so "a/b/" has three parts and fails at the version, while "a/b" has
    // two and fails at the count.
    parts.push_back(key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3) return Fail("bad key");
  auto version = pkg::semverutil::FromString(parts[2]);
  if (!version) {
    log.WithError(version.error()).With("version-string", parts[2]).Error("Cannot parse semver");
    return Fail("bad key");
  }
  // A caller who named a real version gets a miss, not some other version of the plugin.
  if (*version > Version{}) return Fail("plugin not found");
  log.Info("Finding latest plugin");
  // The variant without locking is needed, as this function already holds mu_ and a thread must
  // not lock a shared mutex twice.
  return findLatestLocked(parts[0], parts[1]);
}

// A key that is not in the table is ignored. Whoever still holds the record can go on using it,
// because the table gives up only its own reference.
void loadedPlugins::remove(std::string_view key) {
  std::unique_lock lock(mu_);
  if (auto it = table_.find(key); it != table_.end()) table_.erase(it);
}

Result<std::shared_ptr<loadedPlugin>> loadedPlugins::findLatest(std::string_view type_word,
                                                                std::string_view name) const {
  std::shared_lock lock(mu_);
  return findLatestLocked(type_word, name);
}

// The caller must hold mu_. The getters used here take the mutex of each record while the table is
// locked, so code that holds a record's mutex must not ask for the table's.
Result<std::shared_ptr<loadedPlugin>> loadedPlugins::findLatestLocked(std::string_view type_word,
                                                                      std::string_view name) const {
  std::shared_ptr<loadedPlugin> latest;
  Version latest_version;
  for (const auto& [key, lp] : table_) {
    if (lp->TypeName() != type_word || lp->Name() != name) continue;
    Version v = lp->Version();
    // The test for an empty `latest` lets the first match in even when its version equals
    // Version{}, which would not compare as greater. With 1.0.0 and then 1.2.0 in the table the
    // second replaces the first; versions that compare equal keep the earlier one.
    if (!latest || v > latest_version) {
      latest = lp;
      latest_version = std::move(v);
    }
  }
  // Only an empty result is an error: one match is enough, whatever its version.
  if (!latest) return Fail("plugin not found");
  return latest;
}

bool loadedPlugins::contains(std::string_view key) const {
  std::shared_lock lock(mu_);
  return table_.contains(key);
}

// Gives a snapshot, so a caller such as `teardown` can walk it while entries are removed from the
// table.
std::map<std::string, std::shared_ptr<loadedPlugin>> loadedPlugins::copy() const {
  std::shared_lock lock(mu_);
  return {table_.begin(), table_.end()};
}

// ---------------------------------------------------------------------------------------------
// pluginManager: settings

pluginManagerOpt OptEnableManagerTLS(grpc::common::GRPCSecurity security) {
  // The option owns its copy of the settings and copies it again when applied, so the same option
  // can serve several managers.
  return [security = std::move(security)](pluginManager& m) {
    std::lock_guard lock(m.settings_mu_);
    m.grpcSecurity_ = security;
  };
}

pluginManagerOpt OptSetTempDirPath(std::string path) {
  return [path = std::move(path)](pluginManager& m) {
    std::lock_guard lock(m.settings_mu_);
    m.tempDirPath_ = path;
  };
}

pluginManagerOpt OptSetPprof(bool pprof) {
  return [pprof](pluginManager& m) {
    std::lock_guard lock(m.settings_mu_);
    m.pprof_ = pprof;
  };
}

pluginManagerOpt OptSetStandaloneCheckPeriod(std::chrono::nanoseconds period) {
  return [period](pluginManager& m) {
    std::lock_guard lock(m.settings_mu_);
    m.standaloneCheckPeriod_ = period;
  };
}

// Options are applied in order, so a later one overrides an earlier one for the same setting.
// Empty function objects are skipped.
std::shared_ptr<pluginManager> newPluginManager(const std::vector<pluginManagerOpt>& opts) {
  auto m = std::make_shared<pluginManager>();
  for (const auto& opt : opts) {
    if (opt) opt(*m);
  }
  return m;
}

pluginManager::pluginManager()
    : pluginConfig_(core::control::NewPluginConfig()),
      grpcSecurity_(grpc::common::SecurityTLSOff()) {}

// The watchers are taken out under the lock but stopped and joined without it, so nobody has to
// wait for watchers_mu_ while a thread winds down.
pluginManager::~pluginManager() {
  std::vector<Watcher> watchers;
  {
    std::lock_guard lock(watchers_mu_);
    watchers.swap(watchers_);
  }
  // Every thread is asked to stop before the first is joined, so they wind down side by side and
  // not one after the other.
  for (auto& w : watchers) w.thread.request_stop();
  watchers.clear();  // joins
}

// A load copies the timeout when it starts, so a change reaches later loads and not the steps of
// one already under way.
void pluginManager::SetPluginLoadTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(settings_mu_);
  pluginLoadTimeout_ = timeout;
}

std::chrono::nanoseconds pluginManager::PluginLoadTimeout() const {
  std::lock_guard lock(settings_mu_);
  return pluginLoadTimeout_;
}

void pluginManager::SetPluginConfig(std::shared_ptr<core::control::PluginConfig> config) {
  std::lock_guard lock(settings_mu_);
  pluginConfig_ = std::move(config);
}

std::shared_ptr<core::control::PluginConfig> pluginManager::GetPluginConfig() const {
  std::lock_guard lock(settings_mu_);
  return pluginConfig_;
}

// The tag table is replaced as a whole and never edited. A reader that has copied the old pointer
// keeps a complete, unchanging table without holding the lock.
void pluginManager::SetPluginTags(core::metric::TagsByNamespace tags) {
  auto shared = std::make_shared<const core::metric::TagsByNamespace>(std::move(tags));
  std::lock_guard lock(settings_mu_);
  pluginTags_ = std::move(shared);
}

void pluginManager::SetMetricCatalog(std::shared_ptr<catalogsMetrics> catalog) {
  std::lock_guard lock(settings_mu_);
  metricCatalog_ = std::move(catalog);
}

// Sets a flag and nothing more: running loads are not interrupted and no plugin is unloaded here.
void pluginManager::beginShutdown() { isShuttingDown_->store(1); }

bool pluginManager::IsShuttingDown() const { return isShuttingDown_->load() == 1; }

// Gives the arguments common to all plugins; `loadLocal` adds the certificate paths and the TLS
// switch of the plugin at hand.
plugin::execution::Arg pluginManager::GenerateArgs(int log_level) const {
  std::lock_guard lock(settings_mu_);
  return plugin::execution::Arg{.LogLevel = log_level,
                                .PingTimeoutDuration = kPluginPingTimeout,
                                .NoDaemon = false,
                                .Pprof = pprof_};
}

// Returns a full copy of the metric with the combined tags and leaves the input as it was. A null
// `workflow_tags` counts as an empty table, as does a standard table that was never set.
std::shared_ptr<plugin::MetricType> pluginManager::AddStandardAndWorkflowTags(
    const core::metric::Metric& metric, const core::metric::TagsByNamespace* workflow_tags) const {
  std::shared_ptr<const core::metric::TagsByNamespace> standard;
  {
    std::lock_guard lock(settings_mu_);
    // Only the pointer is copied under the lock. It keeps the table alive while the tags are
    // combined, even if SetPluginTags replaces it meanwhile.
    standard = pluginTags_;
  }
  static const core::metric::TagsByNamespace kNone;
  auto out = std::make_shared<plugin::MetricType>();
  out->Namespace_ = metric.Namespace();
  out->Version_ = metric.Version();
  out->LastAdvertisedTime_ = metric.LastAdvertisedTime();
  out->Config_ = metric.Config();
  out->Data_ = metric.Data();
  out->Description_ = metric.Description();
  out->Unit_ = metric.Unit();
  out->Timestamp_ = metric.Timestamp();
  out->Tags_ =
      core::metric::CombineAllTags(out->Namespace_, metric.Tags(), standard ? *standard : kNone,
                                   workflow_tags ? *workflow_tags : kNone);
  return out;
}

// Tags a whole batch with as few copies as possible, in one of three ways: a metric that no tag
// key matches is left alone, one held only by this batch is changed in place, and any other is
// replaced in `metrics` by a record that shares its fields and carries a new tag table. Callers
// must therefore read the vector again afterwards rather than keep pointers from before.
void pluginManager::AddStandardAndWorkflowTagsToAll(
    std::vector<std::shared_ptr<core::metric::Metric>>& metrics,
    const core::metric::TagsByNamespace* workflow_tags) const {
  std::shared_ptr<const core::metric::TagsByNamespace> standard;
  {
    std::lock_guard lock(settings_mu_);
    standard = pluginTags_;
  }
  static const core::metric::TagsByNamespace kNone;
  const core::metric::TagsByNamespace& first = standard ? *standard : kNone;
  const core::metric::TagsByNamespace& second = workflow_tags ? *workflow_tags : kNone;
  // The tables matching a metric's namespace, in CombineAllTags's order of precedence.
  std::vector<const core::metric::Tags*> matched;
  core::metric::Namespace own_ns;
  // The last metric retagged by a shared table, held so that the address of its table stays its
  // own: metrics that had the same table and the same matching tables get the same new table.
  std::shared_ptr<core::metric::Metric> last_in;
  std::vector<const core::metric::Tags*> last_matched;
  std::shared_ptr<const core::metric::Tags> last_out;
  for (auto& m : metrics) {
    // When the metric has no namespace to lend, a copy goes into `own_ns`, which is declared
    // outside the loop so that `ns` stays valid.
    const core::metric::Namespace* ns = m->HeldNamespace();
    if (ns == nullptr) {
      own_ns = m->Namespace();
      ns = &own_ns;
    }
    matched.clear();
    // Standard tables come before workflow tables, and later ones overwrite earlier ones. A metric
    // with env=a, a standard env=b and a workflow env=c ends up with env=c.
    for (const core::metric::TagsByNamespace* table : {&first, &second}) {
      for (const auto& [key, tags] : *table) {
        // Stores the address of the table's own tags. That is sound for the length of this call,
        // because `standard` and the caller keep both tables alive.
        if (core::metric::MatchesTagKey(key, *ns)) matched.push_back(&tags);
      }
    }
    // Nothing to add: the metric keeps its tags, and whoever else holds it sees no change.
    if (matched.empty()) continue;
    // Only this batch holds the metric (no cache cell, no other task): its own tags may change
    // where they are, which spares a copy of every field.
    if (auto* own = m.use_count() == 1 ? dynamic_cast<plugin::MetricType*>(m.get()) : nullptr) {
      // Overwriting in place follows the order of `matched`, so the result is the same as that of
      // the copying branch below.
      for (const core::metric::Tags* tags : matched) {
        for (const auto& [k, v] : *tags) own->Tags_.insert_or_assign(k, v);
      }
      continue;
    }
    // Otherwise a new record that reads every other field from the metric's own fields.
    const core::metric::Tags* held = m->HeldTags();
    // A new table is built only when the last one cannot serve again. If a hundred shared metrics
    // in a row hold one tag table and match the same keys, one table is made and used for them
    // all. A metric that has no table to lend gives nothing to compare by address, so its table is
    // built each time.
    if (held == nullptr || last_in == nullptr || held != last_in->HeldTags() ||
        matched != last_matched) {
      // The metric's own tags go in first, so that the matching shared ones override them.
      core::metric::Tags tags = held != nullptr ? *held : m->Tags();
      for (const core::metric::Tags* add : matched) {
        for (const auto& [k, v] : *add) tags.insert_or_assign(k, v);
      }
      last_out = std::make_shared<const core::metric::Tags>(std::move(tags));
      last_matched = matched;
    }
    // Has to happen before `m` is replaced: the comparison for the next metric needs the original
    // tag table, not the one just built.
    last_in = m;
    m = std::make_shared<plugin::taggedMetric>(plugin::taggedMetric::FieldsOf(m), last_out);
  }
}

// Accepts the same keys as the table does, including the form that asks for the newest version.
Result<std::shared_ptr<loadedPlugin>> pluginManager::get(std::string_view key) const {
  return loadedPlugins_.get(key);
}

std::map<std::string, std::shared_ptr<loadedPlugin>> pluginManager::all() const {
  return loadedPlugins_.copy();
}

// ---------------------------------------------------------------------------------------------
// Loading

// What one load carries from step to step.
struct pluginManager::LoadContext {
  std::shared_ptr<core::Details> details;
  std::shared_ptr<pkg::gomit::Emitter> emitter;
  pkg::log::Entry log;
  // This and the four settings below it are copies taken at the start of the load, so one load
  // works with one consistent set even if settings change while it runs.
  std::chrono::nanoseconds load_timeout{};
  grpc::common::GRPCSecurity security;
  std::shared_ptr<catalogsMetrics> catalog;
  std::shared_ptr<core::control::PluginConfig> config;

  // Made before anything is started, but unknown to the table until the last step of the load.
  std::shared_ptr<loadedPlugin> record;
  plugin::Response response;
  // A local plugin's process; `process_ended` once it has been made to exit.
  core::plugin::ExecutablePlugin* raw_process = nullptr;
  // Stays null for a remote plugin, so each use is guarded.
  std::shared_ptr<plugin::executablePlugin> process;
  bool process_ended = false;
  // Null until the handshake has been turned into an instance; from then on a failed load has a
  // connection to close.
  std::shared_ptr<plugin::availablePlugin> instance;
  // Set before the first metric type is recorded, so that a recording that fails halfway is undone
  // as well.
  bool cataloged = false;
};

// Runs the load on a thread of its own and waits at most PluginLoadTimeout() for it. When the time
// is up the caller gets an error, while the load itself runs on to its own end.
LoadResult pluginManager::PreloadAndKillPlugin(std::shared_ptr<core::Details> details,
                                               std::shared_ptr<pkg::gomit::Emitter> emitter) {
  auto log = ManagerLog().With("_function", "PreloadAndKillPlugin");
  if (!details) return WrapFail(Error("no plugin details given"));

  // One result slot per load: a result that arrives after the caller gave up is dropped.
  struct Slot {
    // Guards `result`, which the load thread writes once and the waiting caller moves out.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<LoadResult> result;
  };
  // Shared by the caller and the load thread, so it outlives whichever of them leaves first.
  auto slot = std::make_shared<Slot>();
  try {
    // Everything is captured by value, because this function may have returned before the load
    // ends. Holding `self` keeps the manager alive until then, and it requires that the manager is
    // owned by a shared pointer.
    pkg::recovery::GoDetached("plugin-load", log,
                              [self = shared_from_this(), details, emitter, log, slot] {
                                LoadResult r = self->load(details, emitter, log);
                                // Taken only after the load is done; the caller could not wake up
                                // on time if the lock were held throughout.
                                std::lock_guard lock(slot->mu);
                                slot->result = std::move(r);
                                slot->cv.notify_all();
                              });
  } catch (const std::system_error& e) {
    // Starting a thread can throw when the system has no more to give. That becomes an ordinary
    // load error here.
    return WrapFail(Errorf("cannot start the load of the plugin: {}", e.what()));
  }
  std::unique_lock lock(slot->mu);
  // The predicate covers a result that arrived before the wait began, as well as wake-ups without
  // a cause.
  if (!slot->cv.wait_for(lock, PluginLoadTimeout(), [&] { return slot->result.has_value(); })) {
    return std::unexpected(serror::New(Error("timed out waiting for plugin be loaded")));
  }
  return std::move(*slot->result);
}

// Copies the settings, runs the local or the remote path and cleans up after a failure. The
// loading steps can therefore return early with an error and leave the undoing to this function.
LoadResult pluginManager::load(const std::shared_ptr<core::Details>& details,
                               const std::shared_ptr<pkg::gomit::Emitter>& emitter,
                               const pkg::log::Entry& log) {
  LoadContext ctx;
  ctx.details = details;
  ctx.emitter = emitter;
  ctx.log = log;
  {
    std::lock_guard lock(settings_mu_);
    ctx.load_timeout = pluginLoadTimeout_;
    ctx.security = grpcSecurity_;
    ctx.catalog = metricCatalog_;
    ctx.config = pluginConfig_;
  }
  ctx.record = std::make_shared<loadedPlugin>(details);
  // Both paths end in `commonSteps`; they differ in how they obtain the handshake.
  LoadResult result = details->Uri ? loadRemote(ctx) : loadLocal(ctx);
  if (result) return result;

  // Nothing of a failed load stays behind: its process, its connection and the metric types it
  // recorded for a key that did not get loaded.
  if (ctx.instance) {
    // The outcome of closing is dropped on purpose: the error worth returning is the one that made
    // the load fail.
    if (const auto& client = ctx.instance->Client().any) (void)client->Close();
  }
  // `process_ended` is set once `commonSteps` has seen the process exit or has killed it. In the
  // other cases the process is asked first, and killed only if it still runs.
  if (ctx.process && !ctx.process_ended) {
    if (auto [exited, err] = ctx.process->Exited(); !exited) {
      if (auto r = ctx.process->Kill(); !r) {
        log.WithError(r.error()).Error("Unable to terminate plugin process after a failed load");
      }
    }
  }
  // Without a recorded metric type there is nothing to take back, and the record may not even have
  // a proper key yet.
  if (ctx.cataloged && ctx.catalog) {
    const std::string key = ctx.record->key();
    // Under the table's write lock, so a load of the same key cannot slip in between.
    loadedPlugins_.Lock();
    // The locking variant of this test would block on the lock held here. If another load has put
    // the same key into the table, the catalog entries are left to it.
    if (!loadedPlugins_.containsLocked(key)) ctx.catalog->RmUnloadedPluginMetrics(ctx.record);
    loadedPlugins_.Unlock();
  }
  return result;
}

// Starts the program, reads its handshake and rejects a duplicate before the costlier common
// steps. `Exec` must name at least one part; the first is also what the log shows as the path.
LoadResult pluginManager::loadLocal(LoadContext& ctx) {
  const core::Details& d = *ctx.details;
  if (d.Exec.empty()) {
    Error err("no executable found for the plugin");
    ctx.log.WithError(err).Error("Load plugin error while creating executable plugin");
    return WrapFail(err);
  }
  ctx.log.With("path", pkg::stringutils::SanitizeString(pkg::paths::Base(d.Exec.front())))
      .Info("Plugin load called");

  std::vector<std::string> args;
  args.reserve(d.Exec.size() + 1);
  // Every part is joined to the folder, not only the first: with ExecPath "/opt/p" and Exec
  // {"run"} the command is "/opt/p/run", followed by one JSON argument with the settings.
  for (const auto& part : d.Exec) args.push_back(pkg::paths::Join(d.ExecPath, part));
  // The plugin is started with the log level that the daemon has at this moment; later changes do
  // not reach this process through its arguments.
  const int level = static_cast<int>(pkg::log::Default()->level());
  args.push_back(GenerateArgs(level)
                     .SetCertPath(d.CertPath)
                     .SetKeyPath(d.KeyPath)
                     .SetCACertPaths(d.CACertPaths)
                     .SetTLSEnabled(d.TLSEnabled)
                     .ToJSON());
  auto ep =
      core::plugin::NewExecutablePluginWithEnv(std::move(args), {std::string(kCrashReportEnv)});
  if (!ep) {
    ctx.log.WithError(ep.error()).Error("Load plugin error while creating executable plugin");
    return WrapFail(ep.error());
  }
  // Taken before the next line moves the object into its wrapper, because SetName is called on it
  // once the name is known.
  ctx.raw_process = ep->get();
  ctx.process = plugin::WrapExecutablePlugin(std::move(*ep));

  ctx.log.With("path", SanitizedParts(d.Exec))
      .Debugf("plugin load timeout set to {}", pkg::duration::Format(ctx.load_timeout));
  // The state changes before the program starts, so a failed start leaves the record in the
  // loading state and not in the detected one.
  ctx.record->SetState(kStateLoading);
  // Fills ctx.response from the handshake and is bounded by the load timeout. All later steps rely
  // on that response.
  if (auto r = ctx.process->Run(ctx.load_timeout, ctx.response, true); !r) {
    ctx.log.WithError(r.error()).Error("Load plugin error when starting plugin");
    return WrapFail(r.error());
  }

  plugin::PluginMeta& meta = ctx.response.Meta;
  const std::string received = meta.Name;
  // Done before any key is built, so "CPU" and "cpu" of the same type and version count as one
  // plugin. The spelling received is kept only for the warning.
  meta.Name = AsciiLower(received);
  if (meta.Name != received) {
    ctx.log.With("plugin-name", received)
        .With("plugin-version", VersionValue(meta.Version))
        .With("plugin-type", TypeWord(meta.Type))
        .Warn("Uppercase plugin name");
  }
  ctx.raw_process->SetName(meta.Name);

  // An early exit that spares a duplicate the whole exchange with the plugin. It does not reserve
  // the key: two loads can both pass here, and `add` decides between them at the end.
  if (loadedPlugins_.contains(
          core::plugin::NewKeyV1(TypeWord(meta.Type), meta.Name, meta.Version))) {
    return std::unexpected(serror::New(Error("plugin is already loaded"),
                                       PluginFields(meta.Name, meta.Version, TypeWord(meta.Type))));
  }
  return commonSteps(ctx);
}

// There is no process to start or to end: the handshake is fetched over the network, and
// ctx.process stays null for the steps that follow.
LoadResult pluginManager::loadRemote(LoadContext& ctx) {
  // For the log only; the fetch below needs the full URI, with any credentials in it.
  const std::string redacted = ctx.details->Uri->Redacted();
  ctx.log.With("uri", pkg::stringutils::SanitizeString(redacted)).Info("Plugin load called");
  auto body = FetchRemoteHandshake(ctx.details->Uri->String(), ctx.load_timeout);
  if (!body) return WrapFail(body.error());
  if (auto r = plugin::UnmarshalJSON(*body, ctx.response); !r) {
    ctx.log.WithError(r.error()).Error("Error during json unmarshal");
  }
  return commonSteps(ctx);
}

// Takes a load from the handshake to the table. The order matters: the record needs its key before
// metrics are cataloged, the connection must be keyed or pinged before requests go out, a local
// plugin must stay alive until its last answer, and the record enters the table only when nothing
// else can fail.
LoadResult pluginManager::commonSteps(LoadContext& ctx) {
  const bool remote = ctx.details->Uri.has_value();
  auto made = plugin::newAvailablePlugin(ctx.response, ctx.emitter, ctx.process, ctx.security);
  if (!made) {
    ctx.log.WithError(made.error()).Error("Load plugin error while creating available plugin");
    return WrapFail(made.error());
  }
  // Stored at once, so that `load` can close the connection whichever later step fails.
  ctx.instance = *made;
  plugin::availablePlugin& ap = *ctx.instance;
  ctx.log.With("plugin-type", ap.TypeName())
      .With("plugin-name", ap.Name())
      .With("plugin-version", VersionValue(ap.Version()))
      .With("plugin-id", ap.ID())
      .Info("Available plugin created");

  // From here on the record has its real name, type and version, and so a usable key.
  ctx.record->ApplyResponseData(ctx.response);
  if (remote) {
    ctx.log.With("uri", pkg::stringutils::SanitizeString(ctx.details->Uri->Redacted()))
        .Debug("Plugin is remote");
    ap.SetIsRemote(true);
  }

  const auto& client = ap.Client().any;
  if (!client) return WrapFail(Error("missing GetConfigPolicy function"));
  // An unsecured plugin is only pinged; any other gets SetKey. Either way this is the first
  // request of the load, and a plugin that does not answer is turned away here.
  if (Result<> r = ctx.response.Meta.Unsecure ? client->Ping() : client->SetKey(); !r) {
    ctx.log.WithError(r.error()).Error("Load plugin error while pinging the plugin");
    return WrapFail(r.error());
  }

  auto policy = client->GetConfigPolicy();
  // An error ends the load, but a successful reply may still hold a null policy; the test further
  // down skips the defaults in that case.
  if (!policy) {
    ctx.log.WithError(policy.error()).Error("Error in getting config policy");
    return WrapFail(policy.error());
  }
  ctx.record->SetConfigPolicy(*policy);

  const PluginType type = ctx.record->Type();
  const std::string name = ctx.record->Name();
  const Version version = ctx.record->Version();
  const std::string key = ctx.record->key();
  std::shared_ptr<core::cdata::ConfigDataNode> config;
  if (ctx.config) {
    config = ctx.config->GetPluginConfigDataNode(type, name, version);
    ctx.config->PluginCacheRemove(key);
  }
  // With an empty node in place of null, the merging and the table copy below need no further
  // checks.
  if (!config) config = core::cdata::ConfigDataNode::New();

  if (*policy) {
    // One table is handed to every node of the policy in turn, so the defaults of all of them
    // gather in it.
    core::ctypes::ConfigTable defaults;
    for (const auto& kn : (*policy)->GetAll()) {
      if (!kn.node) continue;
      auto processed = kn.node->AddDefaults(defaults);
      // All the errors of the node are logged, but the first node with errors ends the load, and
      // the caller sees only a general message.
      if (processed.errors && processed.errors->HasErrors()) {
        for (const auto& e : processed.errors->Errors()) ctx.log.WithError(e).Error("");
        return WrapFail(Error("error getting default config"));
      }
    }
    // The merged node is used twice below: grpc_timeout is read from it, and a collector gets it
    // when asked for its metric types.
    config = config->ReverseMerge(*core::cdata::ConfigDataNode::New(std::move(defaults)));
    // The policy is fetched once more, so the record ends up with a fresh one and not the object
    // that AddDefaults worked on.
    auto again = client->GetConfigPolicy();
    if (!again) {
      ctx.log.WithError(again.error()).Error("Error in getting config policy");
      return WrapFail(again.error());
    }
    ctx.record->SetConfigPolicy(*again);
  }

  const core::ctypes::ConfigTable table = config->TableCopy();
  // The setting may be a whole number of seconds, such as 5, or a duration text such as "5s". A
  // text that does not parse or a value of another type only leads to a warning, and the instance
  // keeps the timeout it had.
  if (auto it = table.find("grpc_timeout"); it != table.end()) {
    constexpr std::string_view kHint = "value should be a parsable duration (e.g. 5s)";
    if (const auto* n = it->second.Get<core::ctypes::ConfigValueInt>()) {
      // Goes through the saturating conversion because the number comes from configuration and may
      // be of any size.
      const auto timeout = SecondsSaturated(n->Value);
      ctx.log.With("timeout", Seconds(timeout)).Debug("Set timeout for plugin");
      ap.SetTimeout(timeout);
    } else if (const auto* s = it->second.Get<core::ctypes::ConfigValueStr>()) {
      auto timeout = pkg::duration::ParseChrono(s->Value);
      if (!timeout) {
        ctx.log.With("config-key", "grpc_timeout")
            .With("hint", kHint)
            .WithError(timeout.error())
            .Warn("Invalid config value");
      } else {
        ctx.log.With("grpc-timeout", Seconds(*timeout)).Debug("Set grpc timeout for plugin");
        ap.SetTimeout(*timeout);
      }
    } else {
      ctx.log.With("config-key", "grpc_timeout")
          .With("type-provided", it->second.Type())
          .With("type-wanted", "string")
          .With("hint", kHint)
          .Warn("Wrong config value type");
    }
  }

  // Has to run before the plugin is told to exit below, since the metric types come from the live
  // plugin.
  if (IsCollector(ctx.response.Type)) {
    if (LoadResult r = catalogMetricTypes(ctx, config); !r) return r;
  }

  // A remote plugin is left running, as the daemon did not start it. A local one was started just
  // to be questioned.
  if (!remote) {
    // The probe has what it needs: the exit that follows is the one asked for.
    if (ctx.process) ctx.process->ExpectExit();
    // A kill message that fails is logged and does not end the load, because the process is
    // checked next and ended by force if needed.
    if (auto r = client->Kill(kKillReason); !r) {
      ctx.log.WithError(r.error()).Error(
          "Load plugin error while trying to send kill message to plugin executable");
    }
    if (ctx.process) {
      auto [exited, err] = ctx.process->Exited();
      if (err) {
        ctx.log.WithError(*err).Error(
            "Load plugin error while trying to get exit status of plugin executable");
      }
      if (exited) {
        ctx.log.Debug("Plugin has exited successfully");
      } else {
        ctx.log.Debug("Plugin has not exited. terminate plugin process.");
        // If this fails, `process_ended` stays false, so the cleanup in `load` looks at the
        // process again and makes another attempt.
        if (auto r = ctx.process->Kill(); !r) {
          ctx.log.With("reason", r.error().Text())
              .Debug("Unable to terminate plugin plugin process.");
          return WrapFail(r.error());
        }
        ctx.log.Debug("Plugin terminated successfully");
      }
      // Reached both when the process left by itself and when it was killed; the cleanup then
      // leaves it alone even if a step below fails.
      ctx.process_ended = true;
    }
  }

  // A plugin that reports failure is refused only here, after a local process has been ended.
  // Metric types recorded on the way are taken back by `load`.
  if (ctx.response.State != plugin::PluginResponseState::kPluginSuccess) {
    Error err(fmt::format("plugin loading did not succeed: {}\n", ctx.response.ErrorMessage));
    ctx.log.With("plugin response", pkg::stringutils::SanitizeString(ctx.response.ErrorMessage))
        .WithError(err)
        .Error("Load plugin error");
    return WrapFail(err);
  }
  // Copied this late so that it includes a grpc_timeout from the configuration.
  ctx.record->SetPluginTimeout(ap.Timeout());
  // This is the decision that counts for duplicates, as an equal key may have been added since the
  // earlier tests. A non-null result means that the record was refused.
  if (auto e = loadedPlugins_.add(ctx.record)) {
    ctx.log.With("error", e->Error())
        .Error("Load plugin error while adding loaded plugin to load plugins collection");
    return std::unexpected(e);
  }
  // Started last, so a watcher exists only for a remote plugin that did get into the table.
  if (remote) startStandaloneWatcher(ctx.record, ctx.instance, ctx.log);
  return ctx.record;
}

// Asks a collector for its metric types and records each in the catalog under the plugin's record.
// On success it returns the record, which the caller uses only as a sign that it may go on. A
// failure partway leaves the entries made so far to the cleanup in `load`.
LoadResult pluginManager::catalogMetricTypes(
    LoadContext& ctx, const std::shared_ptr<core::cdata::ConfigDataNode>& config) {
  const plugin::availablePlugin& ap = *ctx.instance;
  const plugin::ConfigType config_type(config);
  // Starts out as an error, which stands if the instance has neither a collector nor a streaming
  // client.
  Result<plugin::client::Metrics> types = Fail("missing GetMetricTypes function");
  if (const auto& c = ap.Client().collector) {
    types = c->GetMetricTypes(config_type);
  } else if (const auto& s = ap.Client().stream_collector) {
    types = s->GetMetricTypes(config_type);
  }
  if (!types) {
    ctx.log.WithError(types.error()).Error("Error in getting metric types");
    return WrapFail(types.error());
  }
  // A plugin already in the table keeps its catalog entries: recording the types again would tie
  // them to this record, which the table is about to refuse.
  if (loadedPlugins_.contains(ctx.record->key())) {
    return std::unexpected(serror::New(
        Error("plugin is already loaded"),
        PluginFields(ctx.record->Name(), ctx.record->Version(), ctx.record->TypeName())));
  }
  const Version plugin_version = ctx.record->Version();
  const std::string plugin_path =
      pkg::stringutils::SanitizeString(pkg::paths::Base(ctx.details->ExecPath));
  for (const auto& m : *types) {
    if (!m) continue;
    std::shared_ptr<core::metric::Metric> mt = m;
    // A metric without a version of its own takes the plugin's: from a plugin at 3.0.0 it is
    // recorded as 3.0.0. The version is set on a copy, so the object the client returned is not
    // changed.
    if (m->Version() == Version{}) {
      auto copy = std::make_shared<plugin::MetricType>();
      copy->Namespace_ = m->Namespace();
      copy->LastAdvertisedTime_ = m->LastAdvertisedTime();
      copy->Config_ = m->Config();
      copy->Data_ = m->Data();
      copy->Tags_ = m->Tags();
      copy->Description_ = m->Description();
      copy->Unit_ = m->Unit();
      copy->Version_ = plugin_version;
      mt = std::move(copy);
    }
    const std::string ns = pkg::stringutils::SanitizeString(mt->Namespace().String());
    // Can be true only when the plugin has no version either, as the step above has filled in the
    // plugin's. One such metric fails the whole load.
    if (mt->Version() == Version{}) {
      ctx.log.With("plugin-path", plugin_path)
          .With("metric-namespace", ns)
          .With("metric-version", VersionValue(mt->Version()))
          .Error("Received metric with bad version");
      return WrapFail(Error("Received metric with bad version"));
    }
    // Without a catalog the metrics are still checked for a version, so a bad plugin is refused in
    // either setup.
    if (!ctx.catalog) continue;
    // No workflow is known at load time, so only the standard tags are added.
    std::shared_ptr<core::metric::Metric> tagged = AddStandardAndWorkflowTags(*mt);
    ctx.cataloged = true;
    // The first metric that the catalog refuses ends the load; the rest of the list is not tried.
    if (auto r = ctx.catalog->AddLoadedMetricType(ctx.record, tagged); !r) {
      ctx.log.With("plugin-path", plugin_path)
          .With("metric-namespace", ns)
          .With("metric-version", VersionValue(mt->Version()))
          .WithError(r.error())
          .Error("Error adding loaded metric type");
      return WrapFail(r.error());
    }
  }
  return ctx.record;
}

// ---------------------------------------------------------------------------------------------
// Unloading

std::optional<Error> pluginManager::removeTempCopy(const loadedPlugin& lp,
                                                   const pkg::log::Entry& log) const {
  // No value is returned both when the folder was deleted and when there was nothing to delete. An
  // error means that a deletion was tried and failed.
  std::string temp;
  {
    std::lock_guard lock(settings_mu_);
    temp = tempDirPath_;
  }
  const std::string path = lp.PluginPath();
  // Only a folder that the daemon made for a copy of this plugin goes: one named like the
  // temporary copies, right inside the temporary folder, and a real folder rather than a link.
  auto is_temp_copy = [&]() -> std::optional<std::string> {
    if (temp.empty() || path.empty()) return std::nullopt;
    // Both paths are made absolute, because the comparison below works on their text.
    auto abs_temp = pkg::paths::Abs(temp);
    auto abs_path = pkg::paths::Abs(path);
    if (!abs_temp || !abs_path) return std::nullopt;
    // The folder is judged, not the plugin file: for "/tmp/x/plug" that is "/tmp/x", whose parent
    // has to equal the temporary folder. A plugin lying directly in the temporary folder fails
    // this test, so the temporary folder itself is never deleted.
    const std::string folder = pkg::paths::Dir(*abs_path);
    const std::string base = pkg::paths::Base(folder);
    if (pkg::paths::Dir(folder) != *abs_temp) return std::nullopt;
    // The name must be the prefix followed by exactly six more characters. Longer and shorter
    // names that merely begin alike are left alone.
    if (!base.starts_with(pkg::fileutils::kTempFolderPrefix) ||
        base.size() != pkg::fileutils::kTempFolderPrefix.size() + 6) {
      return std::nullopt;
    }
    struct stat st {};
    // lstat does not follow links, so a link that points to a folder is seen as a link and turned
    // down.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return folder;
  };
  const auto folder = is_temp_copy();
  if (!folder) {
    log.Debug("Nothing to delete as temp path is empty");
    return std::nullopt;
  }
  std::error_code ec;
  // The overload with an error code reports a failure instead of throwing, so the caller can stop
  // the unload in an orderly way.
  std::filesystem::remove_all(*folder, ec);
  if (ec) {
    Error err(fmt::format("unlinkat {}: {}", *folder, ec.message()));
    log.Error(err.Text());
    return err;
  }
  return std::nullopt;
}

// Removes the temporary copy, then the table entry, then a collector's metrics. Each check that
// fails returns before anything is changed, and a failed deletion leaves the plugin loaded.
LoadResult pluginManager::UnloadPlugin(std::string_view name, PluginType type,
                                       const Version& version) {
  const std::string type_word = TypeWord(type);
  const std::string key = core::plugin::NewKeyV1(type_word, name, version);
  // A version that is not above Version{} finds the newest plugin, so the record can have another
  // version than the one asked for. The steps after the state check therefore use the record's own
  // values.
  auto found = get(key);
  if (!found) {
    return std::unexpected(
        serror::New(Error("plugin not found"), PluginFields(name, version, type_word)));
  }
  std::shared_ptr<loadedPlugin> lp = *found;
  auto log = ManagerLog().With("_block", "unload-plugin");
  const auto& details = lp->Details();
  log.With("path", SanitizedParts(details ? details->Exec : std::vector<std::string>{}))
      .Info("Plugin unload called");
  // The table lookup alone does not settle this, since the state is kept in the record and
  // SetState can change it separately.
  if (lp->Status() != kStateLoaded) {
    return std::unexpected(serror::New(Error("Plugin must be in a LoadedState"),
                                       PluginFields(name, version, type_word)));
  }
  const serror::Fields fields{{"plugin-type", lp->TypeName()},
                              {"plugin-name", lp->Name()},
                              {"plugin-version", VersionValue(lp->Version())},
                              {"plugin-path", lp->PluginPath()}};
  log.WithFields(pkg::log::Fields(fields.begin(), fields.end())).Debug("Removing plugin");
  // Comes before the table is touched, so that after a failure the plugin is still listed and the
  // unload can be tried again.
  if (auto err = removeTempCopy(*lp, log)) return std::unexpected(serror::New(*err, fields));

  // Uses the record's own key and not `key`, which may have asked for the newest version and would
  // then match no entry.
  loadedPlugins_.remove(lp->key());
  if (IsCollector(lp->Type())) {
    std::shared_ptr<catalogsMetrics> catalog;
    {
      std::lock_guard lock(settings_mu_);
      // Only the pointer is read under the lock, so the catalog does its work without blocking the
      // settings.
      catalog = metricCatalog_;
    }
    if (catalog) catalog->RmUnloadedPluginMetrics(lp);
  }
  // The record remains valid for the caller after the table has let go of it.
  return lp;
}

// Unloads everything in a snapshot of the table, as the table itself shrinks on the way. A plugin
// that cannot be unloaded gets a warning and does not keep the others from being tried.
void pluginManager::teardown() {
  const auto log = pkg::log::Entry().With("_module", "control-runner");
  for (const auto& [key, lp] : all()) {
    // The exact version of the record is passed, so each pass aims at its own entry and not at the
    // newest of that name.
    auto r = UnloadPlugin(lp->Name(), lp->Type(), lp->Version());
    if (r) continue;
    log.With("plugin-type", lp->TypeName())
        .With("plugin-name", lp->Name())
        .With("plugin-version", VersionValue(lp->Version()))
        .With("plugin-path", lp->PluginPath())
        .Warn(pkg::value::SprintOperands(
            {Value("Error removing plugin in teardown:"), Value(r.error()->AsError())}));
  }
}

}  // namespace zelk::control::v1
