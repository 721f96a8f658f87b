/*
 * Groups the running instances of one plugin key and decides when to add, pick and remove them.
 * Insert numbers an instance and, in an empty pool, first derives the limits and the strategy from
 * it; selections and cache calls then go to that strategy. mu_ guards the instances, subscriptions
 * and limits, while strategy_ is atomic and can be read without it. A method that locks mu_ must
 * not be called by a thread already holding it, because a shared_mutex is not recursive.
 */
#include "control/v1/strategy/pool.h"

#include <mutex>

#include <fmt/format.h>

#include "control/v1/strategy/lru.h"
#include "control/v1/strategy/sticky.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1::strategy {

namespace {

std::atomic<int> g_max_plugins{100};
std::atomic<int64_t> g_cache_expiration_ns{0};

constexpr std::string_view kStrategyNotSet = "Plugin strategy not set";

bool ValidType(core::plugin::PluginType t) {
  int n = static_cast<int>(t);
  return n >= 0 && n <= 3;
}

}  // namespace

int MaxPlugins() { return g_max_plugins.load(); }
void SetMaxPlugins(int max) { g_max_plugins.store(max); }
std::chrono::nanoseconds GlobalCacheExpiration() {
  return std::chrono::nanoseconds(g_cache_expiration_ns.load());
}
void SetGlobalCacheExpiration(std::chrono::nanoseconds ttl) {
  g_cache_expiration_ns.store(ttl.count());
}

AvailablePlugins MapAvailablePlugin::Values() const {
  AvailablePlugins out;
  out.reserve(plugins.size());
  for (const auto& [id, ap] : plugins) out.push_back(ap);
  return out;
}

pool::pool(std::string key, pkg::semverutil::Version version)
    : version_(std::move(version)),
      key_(std::move(key)),
      max_(MaxPlugins()),
      log_(pkg::log::Entry().With("_module", "control-routing")) {}

Result<std::shared_ptr<pool>> NewPool(std::string_view key, const AvailablePlugins& instances) {
  pkg::log::Entry().With("_module", "control-routing").Debugf("Creating new pool for {}", key);
  std::string_view last = key;
  // For collector/cpu/1.2.0 the part after the last slash is 1.2.0. A key without a slash is read
  // as a version whole.
  if (auto slash = key.rfind('/'); slash != std::string_view::npos) last = key.substr(slash + 1);
  auto version = pkg::semverutil::FromString(last);
  if (!version) return Fail(version.error());
  auto p = std::make_shared<pool>(std::string(key), *version);
  for (const auto& ap : instances) {
    if (auto r = p->Insert(ap); !r) return Fail(r.error());
  }
  return p;
}

uint64_t pool::AllCacheHits() const {
  // The local shared_ptr keeps this strategy alive through the call, even if an Insert into an
  // emptied pool replaces it meanwhile. The other forwarders do the same.
  auto s = Strategy();
  return s ? s->AllCacheHits() : 0;
}

uint64_t pool::AllCacheMisses() const {
  auto s = Strategy();
  return s ? s->AllCacheMisses() : 0;
}

Result<uint64_t> pool::CacheHits(std::string_view ns, std::string_view task_id,
                                 const pkg::semverutil::Version& version) const {
  auto s = Strategy();
  if (!s) return Fail(std::string(kStrategyNotSet));
  return s->CacheHits(ns, task_id, version);
}

Result<uint64_t> pool::CacheMisses(std::string_view ns, std::string_view task_id,
                                   const pkg::semverutil::Version& version) const {
  auto s = Strategy();
  if (!s) return Fail(std::string(kStrategyNotSet));
  return s->CacheMisses(ns, task_id, version);
}

Result<std::chrono::nanoseconds> pool::CacheTTL(std::string_view task_id) const {
  std::shared_ptr<RoutingAndCaching> s;
  {
    std::shared_lock lock(mu_);
    if (plugins_.empty()) return Fail("plugin pool is empty");
    s = Strategy();
  }
  if (!s) return Fail(std::string(kStrategyNotSet));
  return s->CacheTTL(task_id);
}

std::pair<Metrics, Metrics> pool::CheckCache(const Metrics& requested, std::string_view task_id) {
  auto s = Strategy();
  if (!s) return {requested, {}};
  return s->CheckCache(requested, task_id);
}

void pool::UpdateCache(const Metrics& collected, std::string_view task_id) {
  if (auto s = Strategy()) s->UpdateCache(collected, task_id);
}

// Only picks; the instance stays in plugins_. It takes no lock, since selectAndKill calls it while
// holding the write lock and erases the pick itself.
Result<std::shared_ptr<AvailablePlugin>> pool::Remove(const AvailablePlugins& plugins,
                                                      std::string_view task_id) {
  auto s = Strategy();
  if (!s) return Fail(std::string(kStrategyNotSet));
  return s->Remove(plugins, task_id);
}

Result<std::shared_ptr<AvailablePlugin>> pool::Select(const AvailablePlugins& plugins,
                                                      std::string_view task_id) {
  auto s = Strategy();
  if (!s) return Fail(std::string(kStrategyNotSet));
  return s->Select(plugins, task_id);
}

int pool::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(plugins_.size());
}

void pool::IncRestartCount() {
  std::unique_lock lock(mu_);
  ++restartCount_;
}

void pool::ResetRestartCount() {
  std::unique_lock lock(mu_);
  restartCount_ = 0;
}

int pool::RestartCount() const {
  std::shared_lock lock(mu_);
  return restartCount_;
}

int pool::Max() const {
  std::shared_lock lock(mu_);
  return max_;
}

int pool::ConcurrencyCount() const {
  std::shared_lock lock(mu_);
  return concurrencyCount_;
}

void pool::Subscribe(std::string_view task_id) {
  std::unique_lock lock(mu_);
  subs_.emplace(task_id);
}

void pool::Unsubscribe(std::string_view task_id) {
  std::unique_lock lock(mu_);
  if (auto it = subs_.find(task_id); it != subs_.end()) subs_.erase(it);
}

int pool::SubscriptionCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(subs_.size());
}

Result<> pool::applyPluginMeta(const AvailablePlugin& ap) {
  if (ap.Exclusive()) max_ = 1;
  const auto global = GlobalCacheExpiration();
  const auto own = ap.CacheTTL();
  // A plugin can lengthen the global time to live but not shorten it: with 500ms global, its own
  // 1s gives 1s and its own 200ms gives 500ms.
  const auto ttl = (own != std::chrono::nanoseconds::zero() && own > global) ? own : global;
  concurrencyCount_ = ap.ConcurrencyCount();
  switch (ap.RoutingStrategy()) {
    case plugin::RoutingStrategyType::kLeastRecentlyUsed:
      strategy_.store(NewLRU(ttl));
      return {};
    case plugin::RoutingStrategyType::kSticky:
      strategy_.store(NewSticky(ttl));
      // Overrides the count taken from the plugin above, so ShouldTakeNewPlugin asks for one
      // instance per subscribed task, up to max_.
      concurrencyCount_ = 1;
      return {};
  }
  return Fail("bad strategy");
}

Result<> pool::Insert(std::shared_ptr<AvailablePlugin> ap) {
  if (!ap || !ValidType(ap->Type())) return Fail("bad plugin type");
  std::unique_lock lock(mu_);
  // Also true for a pool that has been emptied: the newcomer brings a new strategy, which replaces
  // the old one together with its cached results and counts.
  if (plugins_.empty()) {
    if (auto r = applyPluginMeta(*ap); !r) return r;
  }
  // fetch_add returns the old value, so the first id is 1. The id is set before the instance
  // enters the map, where others can find it.
  uint32_t id = pidCounter_.fetch_add(1) + 1;
  ap->SetID(id);
  plugins_[id] = std::move(ap);
  return {};
}

bool pool::Kill(uint32_t id, std::string_view reason) {
  std::shared_ptr<AvailablePlugin> ap;
  {
    std::unique_lock lock(mu_);
    auto it = plugins_.find(id);
    if (it == plugins_.end()) return false;
    ap = std::move(it->second);
    plugins_.erase(it);
  }
  (void)ap->Kill(reason);
  return true;
}

// The caller holds mu_, shared or exclusive. The copied pointers keep the instances alive after
// the lock is released.
AvailablePlugins pool::ValuesLocked() const {
  AvailablePlugins out;
  out.reserve(plugins_.size());
  for (const auto& [id, ap] : plugins_) out.push_back(ap);
  return out;
}

MapAvailablePlugin pool::Plugins() {
  // The write lock makes a listing wait for the calls in progress, as the health sweep expects.
  std::unique_lock lock(mu_);
  return MapAvailablePlugin{plugins_};
}

void pool::KillAll(std::string_view reason) {
  AvailablePlugins present;
  {
    std::shared_lock lock(mu_);
    present = ValuesLocked();
  }
  // String and Kill take mu_ themselves, so both run after the shared lock above is released.
  const std::string self = String();
  for (const auto& ap : present) {
    auto entry = log_.With("_block", "KillAll").With("reason", reason);
    entry.Debugf("handling 'KillAll' for pool '{}', killing plugin '{}:{}'", self, ap->Name(),
                 ap->Version().String());
    // A failed Stop is logged and Kill still follows. Kill returns false if another removal was
    // faster, which needs no handling here.
    if (auto r = ap->Stop(reason); !r) entry.Error(r.error().Text());
    Kill(ap->ID(), reason);
  }
}

SelectResult pool::SelectAP(std::string_view task_id) {
  // No lock is taken here: the caller's read lock covers the list, and taking it again in the same
  // thread could hang behind a waiting writer.
  AvailablePlugins list = ValuesLocked();
  auto s = Strategy();
  if (!s) return std::unexpected(core::serror::New(Error("bad strategy")));
  const std::string word = s->String();
  Result<std::shared_ptr<AvailablePlugin>> chosen;
  if (word == kStickyWord) {
    chosen = s->Select(list, task_id);
  } else if (word == kLRUWord) {
    chosen = s->Select(list, "");
  } else {
    return std::unexpected(core::serror::New(Error("bad strategy")));
  }
  if (!chosen) return std::unexpected(core::serror::New(chosen.error()));
  return *chosen;
}

void pool::SelectAndKill(std::string_view task_id, std::string_view reason) {
  (void)selectAndKill(task_id, reason, false);
}

bool pool::SelectAndKillSurplus(std::string_view task_id, std::string_view reason) {
  return selectAndKill(task_id, reason, true);
}

bool pool::selectAndKill(std::string_view task_id, std::string_view reason, bool surplus_only) {
  auto entry = log_.With("_block", "SelectAndKill").With("taskID", task_id).With("reason", reason);
  std::shared_ptr<AvailablePlugin> ap;
  {
    std::unique_lock lock(mu_);
    // With 2 instances and 2 subscriptions nothing is taken; with 2 and 1, one instance goes. Two
    // threads cannot both act on the same surplus, as the check and the erase share one lock.
    if (surplus_only && subs_.size() >= plugins_.size()) return false;
    auto chosen = Remove(ValuesLocked(), task_id);
    if (!chosen) {
      entry.Error(chosen.error().Text());
      return false;
    }
    ap = std::move(*chosen);
    plugins_.erase(ap->ID());
  }
  if (auto r = ap->Stop(reason); !r) entry.Error(r.error().Text());
  if (auto r = ap->Kill(reason); !r) entry.Error(r.error().Text());
  return true;
}

bool pool::ShouldTakeNewPlugin() const {
  std::shared_lock lock(mu_);
  // A negative limit means no limit, even with no subscriptions.
  if (max_ < 0 || concurrencyCount_ < 0) return true;
  const auto count = static_cast<int64_t>(plugins_.size());
  if (count >= max_) return false;
  // With 2 tasks per instance and 1 instance, 2 subscriptions fit and a third gives 3 > 2. An
  // empty pool takes its first instance once a task subscribes. The product is 64-bit, so large
  // counts cannot overflow an int.
  return static_cast<int64_t>(subs_.size()) > static_cast<int64_t>(concurrencyCount_) * count;
}

std::string pool::String() const {
  std::shared_lock lock(mu_);
  return fmt::format(
      "[{}] version: {}, key: {}, subs: {}, plugins: {}, max: {}, concurrencyCount: {}, "
      "restartCount: {}",
      fmt::ptr(this), version_.String(), key_, subs_.size(), plugins_.size(), max_,
      concurrencyCount_, restartCount_);
}

}  // namespace zelk::control::v1::strategy
