/*
 * Runs actions on the plugin instances that match a task and a set of types, and reports
 * histories, metadata and statistics of those instances. An action goes from the filtered items
 * through FanOut, which runs it on this thread or on pool threads, to actOnPluginWrapper, which
 * takes the instance's slot, runs the action, gives the slot back and then records statistics.
 * Errors travel back as values and are gathered per instance. Adding a plugin, acting on plugins
 * and killing them all can end in a garbage collection, which makes clients forget released tasks
 * and kills the instances that were removed.
 */
#include "control/v2/registry/plugins/plugins.h"

#include <functional>
#include <mutex>

#include "control/v2/registry/internals/registry.h"
#include "grpchan/handler_pool.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"

namespace zelk::control::v2::registry::plugins {

using core::plugin::PluginType;
using internals::GroupedItem;
using plugin::action::kAnyTask;
using plugin::action::TaskAttachmentStatus;
using std::chrono::nanoseconds;

namespace {

// Filled field by field in PluginsMetadata and then handed out through the read-only interface.
// History and TaskStatistics return references into the object, so they last only as long as it
// does.
class metadata final : public PluginMetadata {
 public:
  std::optional<core::Details> resp_details;
  std::optional<plugin::data::Response> resp;
  core::plugin::RuntimeKind runtimeKind = core::plugin::RuntimeKind::kLocal;
  core::plugin::PluginState state = core::plugin::PluginState::kInvalid;
  plugin::action::history::TaskActionsHistory taskActionsHistory;
  core::Statistics taskStatistics;

  std::optional<core::Details> Details() const override { return resp_details; }
  const plugin::action::history::TaskActionsHistory& History() const override {
    return taskActionsHistory;
  }
  std::optional<plugin::data::Response> Response() const override { return resp; }
  core::plugin::RuntimeKind RuntimeKind() const override { return runtimeKind; }
  core::plugin::PluginState State() const override { return state; }
  const core::Statistics& TaskStatistics() const override { return taskStatistics; }
};

// "<nil>" stands for a missing status, as in a run for kAnyTask, where none is looked up.
std::string StatusName(const std::optional<TaskAttachmentStatus>& s) {
  return s ? std::string(plugin::action::String(*s)) : "<nil>";
}

// A log entry made only when something is logged: its fields cost more than a whole action on an
// in-process plugin, and most runs log nothing.
class lazyEntry {
 public:
  using Fields = std::function<pkg::log::Entry(const pkg::log::Entry&)>;
  // The base entry is shared, so copying a lazyEntry does not copy the entry. The fields function
  // may be called on a pool thread after the caller has returned, so it must own what it captures.
  explicit lazyEntry(std::shared_ptr<const pkg::log::Entry> base, Fields fields = {})
      : base_(std::move(base)), fields_(std::move(fields)) {}

  bool Enabled(pkg::log::Level level) const { return base_->Enabled(level); }
  pkg::log::Entry Get() const { return fields_ ? fields_(*base_) : *base_; }

 private:
  std::shared_ptr<const pkg::log::Entry> base_;
  Fields fields_;
};

// The action run on one instance, without its slot.
Result<> actOnPlugin(const std::string& task_id, const GroupedItem& g, ActionOnPlugin& a,
                     const lazyEntry& base) {
  auto& p = *g.Instance();
  // Read once, so that the check, the error text and the log lines agree; lines logged after the
  // run still show the state from before it.
  const auto state = p.State();
  std::optional<TaskAttachmentStatus> status;
  if (task_id != kAnyTask) status = g.TaskStatus(task_id);
  const auto lg = [&] {
    return base.Get()
        .With("_block", "registry")
        .With("_function", "actOnPlugin")
        .With("plugin-instance", p.Key().String())
        .With("plugin-state", std::string(core::plugin::String(state)))
        .With("task-attachment-status", StatusName(status))
        .With("action", a.Name())
        .With("task-id", task_id);
  };
  // A refused action never reaches Do and triggers no status change. Without a task status the
  // error text ends in "/ <nil>".
  if (!a.CanBeDoneWhen(state, status)) {
    auto e = Errorf("can't perform action {} when {} / {}", a.Name(), core::plugin::String(state),
                    StatusName(status));
    lg().WithError(e).Warn("Plugin action cannot be performed");
    return Fail(e);
  }
  const bool trace = base.Enabled(pkg::log::Level::kTrace);
  if (trace) lg().Trace("Action can be done, proceeding");
  Result<> r = a.Do(p);
  if (trace) {
    lg().With("error", r ? pkg::value::Value() : pkg::value::Value(r.error())).Trace("Action done");
  }
  // Comes before the error return because the trigger also sees failed results and may choose a
  // status for them. An empty answer leaves the status as it was, and an action that throws never
  // gets here.
  if (auto* trig = dynamic_cast<plugin::action::TaskAttachmentStatusChangeTrigger*>(&a)) {
    if (auto next = trig->TriggerTaskAttachmentStatusChange(r)) {
      if (base.Enabled(pkg::log::Level::kDebug)) {
        lg().With("new-status", std::string(plugin::action::String(*next)))
            .Debug("Triggered task attachment status change");
      }
      g.SetTaskStatus(task_id, *next);
    }
  }
  if (r) return {};
  lg().WithError(r.error()).Error("Plugin action error");
  // The prefix becomes part of the result that the history, the statistics and the caller receive:
  // "boom" from Do turns into "action error: boom".
  return Failf("action error: {}", r.error());
}

// One action on one instance: slot, action, slot back, statistics.
Result<> actOnPluginWrapper(const std::string& task_id, const GroupedItem& g,
                            const std::shared_ptr<ActionOnPlugin>& a, const lazyEntry& lg) {
  // Both are read once, so Lock and Unlock get the same pair. The action's own TaskID selects the
  // queue, while the task_id parameter selects the attachment status and the statistics.
  const std::string name = a->Name();
  const std::string queue = a->TaskID();
  // Without the slot there is nothing to give back: the action does not run and no statistics are
  // recorded.
  if (auto ok = g.Lock(name, queue); !ok) return ok;
  Result<> result;
  // An exception is turned into a failed result here so that Unlock below still runs. Otherwise
  // the slot would stay taken, and later actions of this name would wait for it.
  try {
    result = actOnPlugin(task_id, g, *a, lg);
  } catch (...) {
    auto text = pkg::recovery::CrashText(std::current_exception());
    result = Fail(text);
    auto plg = lg.Get()
                   .With("_block", "registry")
                   .With("_function", "actOnPlugins")
                   .With("task-id", task_id)
                   .With("action", name);
    plg.WithError(pkg::stringutils::SanitizeError(Error(text)))
        .Errorf("Plugin action panic (on {})", g.Instance()->Key().String());
    plg.Warn(pkg::recovery::StackTrace());
  }
  std::optional<Error> err;
  if (!result) err = result.error();
  auto released = g.Unlock(name, queue, err);
  // The slot is already free here, so working out statistics does not hold up the next action. No
  // history item, as after a cleared queue, means no start time or duration to report, and the
  // step is skipped.
  if (auto* sp = dynamic_cast<plugin::action::StatisticsProvider*>(a.get());
      sp != nullptr && released.item) {
    auto item = *released.item;
    // Captures copies because an updater receives the step as a function and decides itself when
    // to run it. The shared pointer a is captured along with sp, since sp is a raw pointer to the
    // same object.
    auto step = [g, task_id, a, sp, item, result] {
      g.UpdateStats(task_id,
                    sp->StatisticsTable(item.StartedAt(), item.ExecutionDuration(), result));
    };
    if (auto* su = dynamic_cast<plugin::action::StatisticsUpdater*>(a.get())) {
      su->UpdateStatistics(step);
    } else {
      step();
    }
  }
  // A failed release fails even a successful action. When both fail, the texts are joined, for
  // example "action error: boom AND invalid last entry".
  if (released.err) {
    if (!result) return Failf("{} AND {}", result.error(), *released.err);
    return Fail(*released.err);
  }
  return result;
}

// Binds the grouped instances to the actions run on them. The instances and their slots live in
// grouped_; the only lock of its own is the pair of members that AddPlugin uses to serialise work
// per plugin key.
class pluginsRegistry final : public Registry {
 public:
  pluginsRegistry(std::shared_ptr<ActionOnPlugin> kill, pkg::log::Entry lg, nanoseconds wait)
      : grouped_(lg, wait),
        killAction_(std::move(kill)),
        lg_(std::move(lg)),
        base_(std::make_shared<const pkg::log::Entry>(lg_)) {}

  std::vector<Error> ActOnPlugins(const std::string& task_id,
                                  std::shared_ptr<ActionOnPlugin> action, const Types& types,
                                  const std::optional<Requested>& only) override {
    auto items = grouped_.FilterItems(task_id, types, only ? &*only : nullptr);
    // Matching nothing is reported as an error, because an empty list is how callers learn that
    // every run succeeded.
    if (items.empty()) return {ErrNoPluginsMatched()};
    auto errs = FanOut(task_id, action, items);
    GarbageCollector();
    return errs;
  }

  std::pair<std::shared_ptr<pluginsHistory>, std::vector<Error>> ActionsHistory(
      const std::string& task_id, std::string_view filter, const Types& types) override {
    auto items = grouped_.FilterItems(task_id, types);
    // The table pointer is null only here. Otherwise the caller gets a table, possibly partial,
    // along with the errors of the items that could not be read.
    if (items.empty()) return {nullptr, {ErrNoPluginsMatched()}};
    auto out = std::make_shared<pluginsHistory>();
    std::vector<Error> errs;
    for (const auto& g : items) {
      auto h = g.ActionHistory(task_id, filter);
      if (!h) {
        errs.push_back(h.error());
        continue;
      }
      // The table is nested by plugin key, then task, then action name. Indexing creates the
      // entry, so an instance whose history has no matching name still appears.
      auto& into = out->table[g.Instance()->Key().String()][task_id];
      for (auto& [name, history] : *h) into[name] = history;
    }
    return {out, errs};
  }

  Result<> AddPlugin(const std::string& task_id,
                     std::shared_ptr<plugin::management::Plugin> instance,
                     std::shared_ptr<ActionOnPlugin> run) override {
    const std::string key = instance->Key().String();
    auto lg = lg_.With("_block", "registry")
                  .With("_function", "AddPlugin")
                  .With("task-id", task_id)
                  .With("plugin-key", key)
                  .With("instances-limit", static_cast<int64_t>(instance->InstancesLimit()))
                  .With("tasks-limit", static_cast<int64_t>(instance->TasksLimit()));
    lg.Info("Adding plugin");
    // Callers adding the same key go one after another through Insert and the run, while other
    // keys proceed in parallel. The map's mutex is held just long enough to find or create the
    // per-key one, since a run can take long. Per-key mutexes stay in the map for the registry's
    // lifetime.
    std::shared_ptr<std::mutex> per_key;
    {
      std::lock_guard lock(syncPluginMapMu_);
      auto& m = syncPluginMap_[key];
      if (!m) m = std::make_shared<std::mutex>();
      per_key = m;
    }
    // Declared after per_key, so it unlocks before that pointer is released.
    std::lock_guard hold(*per_key);
    auto added = grouped_.Insert(task_id, instance);
    if (!added) return Fail(added.error());
    // An empty value means that no new instance was needed for this task, so there is nothing to
    // start.
    if (!*added) return {};
    lg.Debug("New plugin instance needed");
    if (run) {
      if (auto ok = actOnPluginWrapper(task_id, **added, run,
                                       lazyEntry(std::make_shared<const pkg::log::Entry>(lg)));
          !ok) {
        // Collects at once after a failed start, while the key is still locked, instead of leaving
        // that to a later action.
        GarbageCollector();
        return ok;
      }
    }
    // The limits are read from the instance again, because lg still carries the values from before
    // the run.
    lg.With("instances-limit", static_cast<int64_t>(instance->InstancesLimit()))
        .With("tasks-limit", static_cast<int64_t>(instance->TasksLimit()))
        .Info("New plugin instance was just run");
    return {};
  }

  void GarbageCollector() override {
    auto removed = grouped_.GC();
    // Must come before the early return: tasks can be let go while no instance is removed.
    for (const auto& [item, task_id] : removed.relations) ForgetTask(*item, task_id);
    if (removed.items.empty()) return;
    auto lg = lg_.With("_block", "registry").With("_function", "GarbageCollector");
    pkg::value::List names;
    for (const auto& i : removed.items) names.emplace_back(i->Key().String());
    lg.With("garbage-collected-items", pkg::value::Value(std::move(names)))
        .Info("GC run collected some plugins which now are going to be killed");
    // These instances have already left the groups, so the kill calls Do directly, without a slot,
    // history entry or statistics. An instance whose state does not allow the kill is skipped, and
    // a failure is only logged.
    for (const auto& i : removed.items) {
      if (!killAction_->CanBeDoneWhen(i->State(), std::nullopt)) continue;
      if (auto ok = killAction_->Do(*i); !ok) {
        lg.WithError(pkg::stringutils::SanitizeError(ok.error())).Error("Killing plugin failed");
      }
    }
  }

  bool HasPlugin(const core::plugin::PluginKey& key) const override {
    return grouped_.HasItem(key);
  }

  Result<> KillAll(std::shared_ptr<ActionOnPlugin> kill) override {
    lg_.With("_block", "registry")
        .With("_function", "KillAll")
        .Debug("Assuring no plugins are left");
    auto items = grouped_.FilterItems(kAnyTask);
    // Finding plugins at all is an error, even when every kill succeeds: two instances give "found
    // 2 plugin(s)", and with one failed kill "[found 2 plugin(s) action error: boom]". Success
    // means that none were left to begin with.
    std::optional<Error> result;
    if (!items.empty()) {
      const std::string found = fmt::format("found {} plugin(s)", items.size());
      auto errs = FanOut(std::string(kAnyTask), kill, items);
      if (errs.empty()) {
        result = Error(found);
      } else {
        std::string text = "[" + found;
        for (const auto& e : errs) text += " " + e.Text();
        result = Error(text + "]");
      }
    }
    GarbageCollector();
    if (result) return Fail(*result);
    return {};
  }

  std::pair<std::vector<std::shared_ptr<PluginMetadata>>, std::vector<Error>> PluginsMetadata(
      const Types& types) override {
    std::vector<std::shared_ptr<PluginMetadata>> out;
    std::vector<Error> errs;
    auto lg = lg_.With("_block", "registry").With("_function", "PluginsMetadata");
    for (const auto& g : grouped_.FilterItems(kAnyTask, types)) {
      auto own = g.ActionHistory(kAnyTask, "");
      // Failing to read the instance's own history drops the whole instance. A failure for one
      // task below drops only that task's part, so a task may appear in the history but not in the
      // statistics.
      if (!own) {
        errs.push_back(own.error());
        lg.WithError(own.error()).Error("Cannot read plugin history");
        continue;
      }
      auto m = std::make_shared<metadata>();
      m->taskActionsHistory[std::string(kAnyTask)] = std::move(*own);
      for (const auto& id : g.TaskIDs()) {
        auto h = g.ActionHistory(id, "");
        if (!h) {
          errs.push_back(h.error());
          lg.WithError(h.error()).Error("Cannot read plugin history");
          continue;
        }
        m->taskActionsHistory[id] = std::move(*h);
        auto s = g.Statistics(id);
        if (!s) {
          errs.push_back(s.error());
          lg.WithError(s.error()).Error("Cannot read task statistics");
          continue;
        }
        m->taskStatistics[id] = std::move(*s);
      }
      const auto& p = *g.Instance();
      m->resp = p.PluginResponse();
      m->resp_details = p.PluginDetails();
      m->runtimeKind = p.RuntimeKind();
      m->state = p.State();
      out.push_back(std::move(m));
    }
    return {out, errs};
  }

  std::pair<core::Statistics, std::optional<Error>> TaskStatistics(
      const std::string& task_id) override {
    core::Statistics out;
    auto items = grouped_.FilterItems(task_id);
    if (items.empty()) return {out, ErrNoPluginsMatched()};
    for (const auto& g : items) {
      auto s = g.Statistics(task_id);
      // Stops at the first failure and returns what was gathered so far with the error, unlike
      // ActionsHistory, which carries on. The result is keyed by plugin key here, whereas
      // PluginsMetadata keys the same type by task.
      if (!s) {
        return {out,
                Errorf("can't retrieve statistics for a given task ({}): {}", task_id, s.error())};
      }
      out[g.Instance()->Key().String()] = std::move(*s);
    }
    return {out, std::nullopt};
  }

 private:
  // Drops what the instance's client remembers of a task the registry let go.
  static void ForgetTask(plugin::management::Plugin& p, const std::string& task_id) {
    // Only these three types have load parameters to drop here. The accessor may yield no client,
    // and then nothing is done.
    switch (p.Type()) {
      case PluginType::kCollector:
        if (auto c = p.Collector()) c->RemoveLoadParameters(task_id);
        break;
      case PluginType::kStreamingCollector:
        if (auto c = p.Streamer()) c->RemoveLoadParameters(task_id);
        break;
      case PluginType::kPublisher:
        if (auto c = p.Publisher()) c->RemoveLoadParameters(task_id);
        break;
      default:
        break;
    }
  }

  // Returns one error per failed run, or an empty list when all succeed. A negative time-out means
  // no limit; zero or more bounds the wait, not the runs themselves.
  std::vector<Error> FanOut(const std::string& task_id, const std::shared_ptr<ActionOnPlugin>& a,
                            const std::vector<GroupedItem>& items) {
    const size_t n = items.size();
    const nanoseconds timeout = a->Timeout();
    // One instance and no time limit (a streaming task's publish): nothing to wait for beside the
    // run itself, so it runs on this thread rather than on a pool thread this one would wait for.
    if (n == 1 && timeout.count() < 0) {
      lazyEntry lg(base_, [instance = items[0].Instance(), task_id,
                           name = a->Name()](const pkg::log::Entry& base) {
        return base.With("_block", "registry")
            .With("_function", "actOnPlugins")
            .With("wait-index", int64_t{0})
            .With("wait-N", int64_t{1})
            .With("plugin-key", instance->Key().String())
            .With("task-id", task_id)
            .With("action", name);
      });
      if (lg.Enabled(pkg::log::Level::kTrace)) lg.Get().Trace("Performing an action on plugin");
      std::shared_ptr<ActionOnPlugin> mine = a;
      // A cloneable action gets its own state for each run, leaving the caller's object as it was.
      // An action that cannot be cloned is shared by all runs, so its methods must stand being
      // called from several pool threads at once.
      if (auto c = dynamic_cast<plugin::action::CloneableActionState*>(a.get())) {
        mine = c->CloneState();
      }
      auto r = actOnPluginWrapper(task_id, items[0], mine, lg);
      if (lg_.Enabled(pkg::log::Level::kTrace)) {
        lg_.With("_block", "registry")
            .With("_function", "actOnPlugins")
            .With("task-id", task_id)
            .With("action", a->Name())
            .With("wait-N", int64_t{1})
            .With("wait-index", int64_t{0})
            .With("error", r ? pkg::value::Value() : pkg::value::Value(r.error()))
            .Trace("action status received");
      }
      if (!r) return {r.error()};
      return {};
    }
    // Room for every result, so a thread that finishes after the time-out never waits.
    pkg::sync::Channel<std::optional<Error>> results(n);
    const std::string name = a->Name();
    for (size_t i = 0; i < n; ++i) {
      lazyEntry lg(base_, [i, n, instance = items[i].Instance(), task_id,
                           name](const pkg::log::Entry& base) {
        return base.With("_block", "registry")
            .With("_function", "actOnPlugins")
            .With("wait-index", static_cast<int64_t>(i))
            .With("wait-N", static_cast<int64_t>(n))
            .With("plugin-key", instance->Key().String())
            .With("task-id", task_id)
            .With("action", name);
      });
      if (lg.Enabled(pkg::log::Level::kTrace)) lg.Get().Trace("Performing an action on plugin");
      // A warm pool thread, not a new one per call: a run that outlives the time-out keeps its
      // thread until it ends, and the pool grows with the runs going on at once.
      grpchan::HandlerPool::Default().Run([g = items[i], a, task_id, results, lg] {
        std::shared_ptr<ActionOnPlugin> mine = a;
        if (auto c = dynamic_cast<plugin::action::CloneableActionState*>(a.get())) {
          mine = c->CloneState();
        }
        auto r = actOnPluginWrapper(task_id, g, mine, lg);
        // Sends one value per item, an empty one for success, because the loop below counts to n.
        // A missing value would hold it until the deadline, or for good without one.
        results.Send(r ? std::optional<Error>() : std::optional<Error>(r.error()));
      });
    }
    // One deadline serves all runs: with a 10 s time-out and three instances the whole wait is at
    // most about 10 s, not 30. For a negative time-out the value is computed but not used.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Error> errs;
    const auto lg = [&] {
      return lg_.With("_block", "registry")
          .With("_function", "actOnPlugins")
          .With("task-id", task_id)
          .With("action", name)
          .With("wait-N", static_cast<int64_t>(n));
    };
    for (size_t taken = 0; taken < n; ++taken) {
      // The outer optional tells whether a value arrived, the inner one whether that run failed.
      std::optional<std::optional<Error>> got;
      pkg::sync::Select sel;
      sel.Recv(results, &got);
      if (timeout.count() >= 0) sel.Until(deadline);
      // Recv was added first, so 0 means a result came in; anything else is the deadline. The
      // errors collected so far are then returned with a single "actions timeout", however many
      // runs are outstanding.
      if (sel.Run() != 0) {
        Error e("actions timeout");
        lg().WithError(e)
            .With("wait-index", static_cast<int64_t>(taken))
            .With("timeout", timeout)
            .Error("failed while performing action on plugins");
        errs.push_back(e);
        return errs;
      }
      if (lg_.Enabled(pkg::log::Level::kTrace)) {
        // Results arrive in order of completion, so this index counts the values taken and need
        // not match the wait-index in a run's own log lines.
        lg().With("wait-index", static_cast<int64_t>(taken))
            .With("error", got && *got ? pkg::value::Value(**got) : pkg::value::Value())
            .Trace("action status received");
      }
      if (got && *got) errs.push_back(**got);
    }
    return errs;
  }

  // The order of these members matters, as they are initialised in it: grouped_ copies the
  // constructor's log entry before lg_ moves from it, and base_ copies the finished lg_.
  mutable internals::Registry grouped_;
  std::shared_ptr<ActionOnPlugin> killAction_;
  pkg::log::Entry lg_;
  // lg_, shared by the runs' log entries.
  std::shared_ptr<const pkg::log::Entry> base_;
  // Guards the map below only; the mutexes in it are locked after this one has been released.
  std::mutex syncPluginMapMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> syncPluginMap_;
};

}  // namespace

// kill must not be null: the collector calls it without a check for each removed instance.
// queue_wait is passed on to the grouped items as the limit for their queues.
std::shared_ptr<Registry> NewRegistry(std::shared_ptr<ActionOnPlugin> kill, pkg::log::Entry lg,
                                      nanoseconds queue_wait) {
  return std::make_shared<pluginsRegistry>(std::move(kill), std::move(lg), queue_wait);
}

}  // namespace zelk::control::v2::registry::plugins
