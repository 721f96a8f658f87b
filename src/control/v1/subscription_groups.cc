/*
 * Keeps, for each task, the plugins it is subscribed to, and brings them in line with what the
 * task asks for. Add and Process work out the wanted plugins and hand them to a group's process,
 * which compares them with its current list, subscribes the new ones in their pools and
 * unsubscribes the dropped ones. Remove gives up whatever a task still holds. The methods of
 * subscriptionGroups hold one mutex throughout, and the groups rely on it, having no locking of
 * their own here. Each subscription and unsubscription is also announced as an event.
 */
#include "control/v1/subscription_groups.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "control/v1/control.h"
#include "control/v1/control_util.h"
#include "control/v1/plugin/available_plugin.h"
#include "control/v1/plugin/available_plugins.h"
#include "control/v1/plugin/response.h"
#include "control/v1/plugin_manager.h"
#include "core/control_event/control_event.h"
#include "core/plugin/key.h"
#include "core/plugin/types.h"
#include "pkg/value/value.h"

namespace zelk::control::v1 {

namespace {

namespace events = ::zelk::core::control_event;
namespace serror = ::zelk::core::serror;
using pkg::semverutil::Version;

constexpr std::string_view kSubscriptionExists = "subscription already exists";
constexpr std::string_view kSubscriptionMissing = "subscription does not exist";
constexpr std::string_view kPluginInUse =
    "Plugin is used by running task. Stop the task to be able to unload the plugin";

bool SameVersion(const Version& a, const Version& b) { return (a <=> b) == 0; }

}  // namespace

// The identity used to compare subscriptions and to find loaded plugins and pools. It is made of
// type, name and version; the config takes no part.
std::string key(const core::Plugin& plugin) {
  return core::plugin::NewKeyV1(plugin.TypeName(), plugin.Name(), plugin.Version());
}

serror::ZelkErrorPtr pluginNotFoundError(const core::Plugin& plugin) {
  const std::string type = plugin.TypeName();
  const Version version = plugin.Version();
  return serror::New(
      Errorf("Plugin not found: type({}) name({}) version({})", type, plugin.Name(),
             version.String()),
      serror::Fields{{"name", plugin.Name()}, {"version", VersionValue(version)}, {"type", type}});
}

// Returns the plugins to subscribe, then those to unsubscribe. Duplicates are counted, not merged:
// with A, A, B wanted and A, C current, the first list is A, B and the second is C. Null entries
// are dropped from both.
std::pair<core::SubscribedPlugins, core::SubscribedPlugins> comparePlugins(
    const core::SubscribedPlugins& new_list, const core::SubscribedPlugins& current) {
  auto difference = [](const core::SubscribedPlugins& from, const core::SubscribedPlugins& other) {
    std::map<std::string, int> free;
    for (const auto& p : other) {
      if (p) ++free[key(*p)];
    }
    core::SubscribedPlugins out;
    for (const auto& p : from) {
      if (!p) continue;
      // A key the other list lacks is inserted here with a count of 0, and so goes to the output.
      int& n = free[key(*p)];
      if (n > 0) {
        --n;
      } else {
        out.push_back(p);
      }
    }
    return out;
  };
  return {difference(new_list, current), difference(current, new_list)};
}

// ---------------------------------------------------------------------------------------------
// subscriptionGroup

subscriptionGroup::subscriptionGroup(pluginControl& control, RequestedMetrics requested,
                                     core::SubscribedPlugins requested_plugins,
                                     ConfigTree config_tree)
    : pluginControl_(control),
      requestedMetrics_(std::move(requested)),
      requestedPlugins_(std::move(requested_plugins)),
      configTree_(std::move(config_tree)) {}

// Brings the task's subscriptions in line with the collectors given plus the plugins requested by
// name. On the first call the current list is empty, so everything wanted is new. Errors are
// returned and also kept, for Get to report.
serror::ZelkErrors subscriptionGroup::process(const std::string& task_id, MetricTypeTable metrics,
                                              const core::SubscribedPlugins& collectors) {
  core::SubscribedPlugins plugins = collectors;
  // A requested plugin that is not loaded, or has no config policy, is left out of the wanted list
  // for this pass and looked up again in the next.
  for (const auto& rp : requestedPlugins_) {
    if (!rp) continue;
    auto lp = pluginControl_.pluginManager_->get(key(*rp));
    if (!lp) continue;
    auto policy = (*lp)->ConfigPolicy();
    if (!policy) continue;
    if (auto root = policy->Get({""})) {
      const auto defaults = root->Defaults();
      if (!defaults.empty() && rp->Config()) rp->Config()->ApplyDefaults(defaults);
    }
    // A request without a version takes the version of the plugin that was found, so that the key
    // names a real version when it is compared and subscribed.
    const Version requested = rp->Version();
    plugins.push_back(std::make_shared<subscribedPlugin>(
        rp->TypeName(), rp->Name(), requested > Version{} ? requested : (*lp)->Version(),
        rp->Config()));
  }

  auto [subs, unsubs] = comparePlugins(plugins, plugins_);
  const auto log = ControlLog();
  if (log.Enabled(pkg::log::Level::kDebug)) {
    log.With("subs", pkg::value::SprintPlus(DescribePlugins(subs)))
        .With("unsubs", pkg::value::SprintPlus(DescribePlugins(unsubs)))
        .Debug("subscriptions");
  }
  serror::ZelkErrors errs;
  // New subscriptions are made before old ones are given up, so a task moving to another version
  // of a plugin joins the new pool before it leaves the old one.
  if (!subs.empty()) {
    subscribeResult r = subscribePlugins(task_id, subs);
    errs = std::move(r.errors);
    // What could not be subscribed stays out of the list, so the next processing tries it again.
    for (size_t i = r.failed; i < subs.size(); ++i) {
      // The lists share their pointers, so the entry is found by identity. If A, B and C were to
      // be subscribed and B failed, the index is 1: A stays listed while B and C are taken out.
      if (auto it = std::find(plugins.begin(), plugins.end(), subs[i]); it != plugins.end()) {
        plugins.erase(it);
      }
    }
  }
  if (!unsubs.empty()) {
    auto more = unsubscribePlugins(task_id, unsubs);
    errs.insert(errs.end(), more.begin(), more.end());
  }
  // The state is stored even after errors. The list then holds the subscriptions really made,
  // which is what Add needs to undo them and what the next pass compares with.
  metrics_ = std::move(metrics);
  plugins_ = std::move(plugins);
  errors_ = errs;
  return errs;
}

// Subscribes in list order and stops at the first failure. The result's failed index is that
// plugin's position, with everything before it subscribed, or the list's size if all went well.
subscriptionGroup::subscribeResult subscriptionGroup::subscribePlugins(
    const std::string& task_id, const core::SubscribedPlugins& plugins) {
  subscribeResult out{.errors = {}, .failed = plugins.size()};
  // All plugins are looked up before any pool is touched, so a plugin that is not loaded fails the
  // call with index 0 and nothing to undo.
  std::vector<std::shared_ptr<loadedPlugin>> loaded;
  for (const auto& p : plugins) {
    auto lp = pluginControl_.pluginManager_->get(key(*p));
    if (!lp) {
      out.errors = {pluginNotFoundError(*p)};
      out.failed = 0;
      return out;
    }
    loaded.push_back(*lp);
  }
  const auto& registry = pluginControl_.pluginRunner_->AvailablePlugins();
  for (size_t i = 0; i < loaded.size(); ++i) {
    const loadedPlugin& lp = *loaded[i];
    // Reports failure at the current position; the caller treats this plugin and those after it as
    // not subscribed.
    auto fail = [&](serror::ZelkErrorPtr e) {
      out.errors = {std::move(e)};
      out.failed = i;
      return out;
    };
    const auto log = ControlLog()
                         .With("name", lp.Name())
                         .With("type", lp.TypeName())
                         .With("version", VersionValue(lp.Version()))
                         .With("state", lp.Status())
                         .With("task-id", task_id)
                         .With("_block", "subscriptionGroup")
                         .With("_function", "subscribePlugins");
    log.Debug("plugin subscription");
    auto pool = registry->getOrCreatePool(lp.key());
    if (!pool) return fail(AsZelkError(pool.error()));
    bool added = false;
    if (!lp.IsRemote()) {
      // A pool keeps its tasks as a set, so the count grows only if the task was not there yet.
      // The undo steps below then leave alone a subscription that existed before this call.
      const int before = (*pool)->SubscriptionCount();
      (*pool)->Subscribe(task_id);
      added = (*pool)->SubscriptionCount() > before;
      // Asked after subscribing, so the task itself counts: an empty pool with its first task has
      // 1 task against 0 places and gets an instance.
      if ((*pool)->ShouldTakeNewPlugin()) {
        // The plugin is verified each time before an instance is started, and the run uses the
        // details that the verification returns. Either failure ends in the same undo.
        auto verified = pluginControl_.verifyPlugin(lp);
        Result<> run = verified
                           ? pluginControl_.pluginRunner_->RunPlugin(lp.Name(), verified->Details())
                           : Result<>(Unexpected(verified.error()));
        if (!run) {
          if (added) (*pool)->Unsubscribe(task_id);
          return fail(AsZelkError(run.error()));
        }
      }
    } else if (auto e = subscribeRemote(lp, **pool, log)) {
      return fail(std::move(e));
    }
    // Announced last, once the pool has what it needs. For a remote plugin added is still false,
    // so there is no pool entry to take back.
    if (auto e = sendPluginSubscriptionEvent(task_id, *plugins[i])) {
      if (added) (*pool)->Unsubscribe(task_id);
      return fail(std::move(e));
    }
  }
  return out;
}

// Returns null on success, including when an instance is there already. Otherwise it fetches the
// handshake from the plugin's address, decodes it, builds the instance and inserts it. The
// insertion is the last step, so a failure leaves the pool empty and the next attempt starts from
// the beginning.
serror::ZelkErrorPtr subscriptionGroup::subscribeRemote(const loadedPlugin& lp,
                                                        strategy::Pool& pool,
                                                        const pkg::log::Entry& log) const {
  // A remote plugin has one instance at most, shared by every task; tasks are not recorded in its
  // pool.
  if (pool.Count() >= 1) return nullptr;
  const auto& uri = lp.Details()->Uri;
  auto timeout = pluginControl_.config_->PluginLoadTimeout;
  // A timeout of zero or less counts as not set.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultPluginLoadTimeout;
  auto body = FetchRemoteHandshake(uri->String(), timeout);
  if (!body) return AsZelkError(body.error());
  plugin::Response response;
  if (auto r = plugin::UnmarshalJSON(*body, response); !r) return AsZelkError(r.error());
  auto ap = plugin::newAvailablePlugin(response, pluginControl_.eventManager_, nullptr,
                                       pluginControl_.grpcSecurity_);
  if (!ap) return AsZelkError(ap.error());
  log.With("plugin-type", std::string(core::plugin::String(response.Type)))
      .With("plugin-name", (*ap)->Name())
      .With("plugin-version", VersionValue((*ap)->Version()))
      .With("plugin-id", (*ap)->ID())
      .Info("Available plugin created");
  (*ap)->SetIsRemote(true);
  if (auto r = pool.Insert(*ap); !r) return AsZelkError(r.error());
  return nullptr;
}

// Unlike subscribing, this goes on after an error, so one bad plugin does not keep the task
// subscribed to the rest. No instance is stopped here; the task leaves the pool and the event
// announces it.
serror::ZelkErrors subscriptionGroup::unsubscribePlugins(const std::string& task_id,
                                                         const core::SubscribedPlugins& plugins) {
  serror::ZelkErrors errs;
  const auto& registry = pluginControl_.pluginRunner_->AvailablePlugins();
  for (const auto& p : plugins) {
    if (!p) continue;
    ControlLog()
        .With("name", p->Name())
        .With("type", p->TypeName())
        .With("version", VersionValue(p->Version()))
        .With("task-id", task_id)
        .With("_block", "subscriptionGroup")
        .Debug("plugin unsubscription");
    auto [pool, err] = registry->getPool(key(*p));
    if (err) {
      errs.push_back(std::move(err));
      continue;
    }
    // A key may have no pool without that being an error; the event is sent in that case too. For
    // a remote plugin the task was not recorded, and removing an unknown task changes nothing.
    if (pool) pool->Unsubscribe(task_id);
    if (auto e = sendPluginUnsubscriptionEvent(task_id, *p)) errs.push_back(std::move(e));
  }
  return errs;
}

bool subscriptionGroup::pluginIsSubscribed(const loadedPlugin& plugin) const {
  const std::string type = plugin.TypeName();
  const std::string name = plugin.Name();
  const Version version = plugin.Version();
  return std::any_of(plugins_.begin(), plugins_.end(), [&](const auto& p) {
    return p && p->TypeName() == type && p->Name() == name && SameVersion(p->Version(), version);
  });
}

// Objects to the unloading if a metric this task requests would be left without a provider. A
// plugin the task is not subscribed to passes at once.
serror::ZelkErrorPtr subscriptionGroup::validatePluginUnloading(const std::string& task_id,
                                                                const loadedPlugin& plugin) const {
  if (!pluginIsSubscribed(plugin)) return nullptr;
  const std::string unloading = plugin.key();
  const Version version = plugin.Version();
  const auto log = ControlLog()
                       .With("_block", "subscriptionGroup.validatePluginUnloading")
                       .With("task-id", task_id)
                       .With("plugin-to-unload", unloading);
  log.Debug("validating impact of unloading the plugin");
  bool missing = false;
  // The loop does not stop at the first loss, so the log names each metric affected.
  for (const auto& rm : requestedMetrics_) {
    if (!rm) continue;
    const core::metric::Namespace ns = rm->Namespace();
    std::vector<std::shared_ptr<core::CatalogedPlugin>> providers;
    // If the catalog lookup fails, the list stays empty and the metric raises no objection.
    if (auto found = pluginControl_.metricCatalog_->GetPlugins(ns)) providers = std::move(*found);
    const Version requested = rm->Version();
    // Say 1.0.0 and 2.0.0 both provide the metric and 1.0.0 is to go. A request for 1.0.0 leaves
    // one provider after this filter, so the unloading is refused. A request without a version, or
    // for 2.0.0, skips the filter, sees two providers and lets it pass.
    if (requested > Version{} && SameVersion(requested, version)) {
      std::erase_if(providers,
                    [&](const auto& p) { return !p || !SameVersion(p->Version(), version); });
    }
    if (providers.size() == 1 && providers[0] && key(*providers[0]) == unloading) {
      log.With("requested-metric", fmt::format("{}:{}", ns.String(), requested.String()))
          .Error("unloading the plugin would cause missing in collection the requested metric");
      missing = true;
    }
  }
  if (!missing) return nullptr;
  return serror::New(Error(std::string(kPluginInUse)),
                     serror::Fields{{"task-id", task_id}, {"plugin-to-unload", unloading}});
}

serror::ZelkErrorPtr subscriptionGroup::sendPluginSubscriptionEvent(
    const std::string& task_id, const core::Plugin& plugin) const {
  // A type word that cannot be converted is the one failure reported from here; the outcome of the
  // emission itself is ignored.
  auto type = core::plugin::ToPluginType(plugin.TypeName());
  if (!type) return AsZelkError(type.error());
  auto e = std::make_shared<events::PluginSubscriptionEvent>();
  e->PluginName = plugin.Name();
  e->PluginVersion = plugin.Version();
  e->PluginType = *type;
  e->TaskId = task_id;
  (void)pluginControl_.eventManager_->Emit(std::move(e));
  return nullptr;
}

serror::ZelkErrorPtr subscriptionGroup::sendPluginUnsubscriptionEvent(
    const std::string& task_id, const core::Plugin& plugin) const {
  auto type = core::plugin::ToPluginType(plugin.TypeName());
  if (!type) return AsZelkError(type.error());
  auto e = std::make_shared<events::PluginUnsubscriptionEvent>();
  e->TaskId = task_id;
  e->PluginName = plugin.Name();
  e->PluginVersion = plugin.Version();
  e->PluginType = *type;
  (void)pluginControl_.eventManager_->Emit(std::move(e));
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// subscriptionGroups

serror::ZelkErrors subscriptionGroups::Add(const std::string& task_id,
                                           const RequestedMetrics& requested,
                                           const ConfigTree& config_tree, MetricTypeTable metrics,
                                           pluginControl& control,
                                           const core::SubscribedPlugins& requested_plugins,
                                           const core::SubscribedPlugins& collectors) {
  std::lock_guard lock(mutex_);
  if (subscriptionMap_.contains(task_id)) {
    return {serror::New(Error(std::string(kSubscriptionExists)))};
  }
  auto group =
      std::make_unique<subscriptionGroup>(control, requested, requested_plugins, config_tree);
  // The group enters the map only after this succeeds, so a task whose Add failed can be added
  // again without a Remove.
  auto errs = group->process(task_id, std::move(metrics), collectors);
  if (!errs.empty()) {
    // No group is kept, so nothing it subscribed may stay behind.
    (void)group->unsubscribePlugins(task_id, group->plugins());
    return errs;
  }
  subscriptionMap_.emplace(task_id, std::move(group));
  return {};
}

Result<groupState> subscriptionGroups::Get(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  auto it = subscriptionMap_.find(task_id);
  if (it == subscriptionMap_.end()) return Fail(std::string(kSubscriptionMissing));
  // After a pass that failed to work out the metrics, the errors are new but the metrics are still
  // those of the last pass that reached process.
  return groupState{.metrics = it->second->metrics(), .errors = it->second->errors()};
}

// Works out every group's metrics and collectors afresh from its original request and applies the
// difference. The errors of all groups are returned together, without telling which task they
// belong to; each group keeps its own for Get.
serror::ZelkErrors subscriptionGroups::Process() {
  std::lock_guard lock(mutex_);
  serror::ZelkErrors out;
  for (auto& [task_id, group] : subscriptionMap_) {
    auto g =
        group->control().getMetricsAndCollectors(group->requestedMetrics(), group->configTree());
    if (!g.errors.empty()) {
      // This group keeps its subscriptions and reports the errors on its collections; the pass
      // goes on with the others.
      group->setErrors(g.errors);
      out.insert(out.end(), g.errors.begin(), g.errors.end());
      continue;
    }
    auto errs = group->process(task_id, std::move(g.metrics), g.collectors);
    out.insert(out.end(), errs.begin(), errs.end());
  }
  return out;
}

serror::ZelkErrors subscriptionGroups::Remove(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  auto it = subscriptionMap_.find(task_id);
  if (it == subscriptionMap_.end()) return {serror::New(Error(std::string(kSubscriptionMissing)))};
  // The task is forgotten even if some plugins report errors, so a second Remove answers that the
  // subscription does not exist.
  auto errs = it->second->unsubscribePlugins(task_id, it->second->plugins());
  subscriptionMap_.erase(it);
  return errs;
}

// Collects the objections of all tasks. The callback runs when there are none and while the mutex
// is still held, so no task can subscribe between the check and what the callback does.
serror::ZelkErrors subscriptionGroups::validatePluginUnloading(
    const loadedPlugin& plugin, const std::function<void()>& while_clear) {
  std::lock_guard lock(mutex_);
  serror::ZelkErrors errs;
  for (const auto& [task_id, group] : subscriptionMap_) {
    if (auto e = group->validatePluginUnloading(task_id, plugin)) errs.push_back(std::move(e));
  }
  if (errs.empty() && while_clear) while_clear();
  return errs;
}

std::vector<std::string> subscriptionGroups::TaskIds() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [task_id, group] : subscriptionMap_) out.push_back(task_id);
  return out;
}

core::SubscribedPlugins subscriptionGroups::PluginsOf(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  auto it = subscriptionMap_.find(task_id);
  // An unknown task gives an empty list, the same answer as a task without plugins.
  return it == subscriptionMap_.end() ? core::SubscribedPlugins{} : it->second->plugins();
}

}  // namespace zelk::control::v1
