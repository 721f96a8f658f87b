/*
 * Turns one task into a table of sub-collector instances and runs each plugin operation on them.
 * Load builds the table from the task's configuration and stores it in the task's context; Unload
 * and both kinds of collection fetch it from there, so they need an earlier Load. PluginDefinition
 * works without a task, on the registered definables. Load and Unload call the instances one after
 * another, whereas fanOut starts one detached worker per instance and gathers their results over a
 * channel. Calls into sub-collectors go through CallSubPlugin, which turns a throw into an
 * ordinary failure.
 */
#include "plugins/zelk-plugin-collector-tol/collector.h"

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-tol/config.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "plugins/zelk-plugin-collector-tol/version.h"
#include "plugins/zelk-plugin-collector-tol/views.h"
#include "zelk-plugin-lib/v2/plugin/guarded_context.h"

namespace zelk::plugins::tol {

namespace {

constexpr char kPrefix[] = "tol";

// The texts of one kind of collection.
struct fanOutTexts {
  std::string_view notValid;
  std::string_view starting;
  std::string_view ended;
  std::string_view panic;
  std::string_view failure;
};
constexpr fanOutTexts kCollectTexts{
    "not a valid tol plugin", "Starting collecting data using subplugin",
    "Ended collecting data using subplugin", "Panic at Collect", "collect failure: {}"};
constexpr fanOutTexts kStreamTexts{"not a valid streaming tol plugin",
                                   "Starting streaming data using subplugin",
                                   "Ended streaming data using subplugin",
                                   "Panic at StreamingCollect", "streaming collect failure: {}"};

pkg::log::Entry SubPluginLog(std::string_view name) {
  return pkg::log::Entry().With("sub-plugin-name", name);
}

// Runs one call into the sub-collector `name`. A throw is logged as `panic` at error level with
// the crash in the field "error", then the stack at warning level, and becomes the failure
// "sub-plugin <name> ended with panic: <crash>". `before` runs first on a throw.
template <typename F>
std::invoke_result_t<F&> CallSubPlugin(const pkg::log::Entry& lg, std::string_view panic,
                                       std::string_view name, F&& fn,
                                       const std::function<void()>& before = {}) {
  try {
    return fn();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds with this exception under glibc, which aborts the process if a
    // handler swallows it, so it must pass through ahead of the catch-all.
    throw;
  } catch (...) {
    const std::string what = pkg::recovery::CrashText(std::current_exception());
    if (before) before();
    lg.With("error", what).Error(panic);
    lg.Warn(pkg::recovery::StackTrace());
    return Failf("sub-plugin {} ended with panic: {}", name, what);
  }
}

// The instance as the object of `Role`, when it offers it.
template <typename Role>
std::shared_ptr<Role> As(const subPlugin& p) {
  // The cast shares ownership with the table and gives null when the instance's class does not
  // implement Role, which callers take as "skip this one".
  if (p.collector) return std::dynamic_pointer_cast<Role>(p.collector);
  return std::dynamic_pointer_cast<Role>(p.streamer);
}

// "<text>: [<error> <error> ...]", or no failure for no errors.
Result<void> Failures(std::string_view text, const pkg::value::List& errors) {
  // With "collect failure: {}" and the errors "apache down" and "docker down" this gives "collect
  // failure: [apache down docker down]". The text is chosen at run time, hence fmt::runtime.
  if (errors.empty()) return {};
  return Fail(fmt::format(fmt::runtime(text), pkg::value::Sprint(errors)));
}

// The instances of the sub-collectors `ctx`'s configuration names.
Result<std::shared_ptr<const subPlugins>> CreateSubPlugins(const plugin::Context& ctx,
                                                           bool streamer) {
  auto config = ReadConfig(ctx.RawConfig());
  if (!config) return Fail(Wrapf(config.error(), "invalid configuration: {}"));
  auto table = std::make_shared<subPlugins>();
  for (const auto& [name, member] : *config) {
    // These members sit beside the sub-collectors without being any; looked up in the registry,
    // they would fail the load.
    if (name == kV1ConfigKey || name == kZelkVersionKey) continue;
    auto made = CallSubPlugin(SubPluginLog(name), "Panic at Load", name,
                              [&, &name = name]() -> Result<subPlugin> {
                                if (streamer) {
                                  auto s = CreateStreamer(name);
                                  if (!s) return Fail(s.error());
                                  return subPlugin{.collector = nullptr, .streamer = std::move(*s)};
                                }
                                auto c = CreateCollector(name);
                                if (!c) return Fail(c.error());
                                return subPlugin{.collector = std::move(*c), .streamer = nullptr};
                              });
    // The first instance that cannot be made ends the load. As the whole table is built before
    // Load calls any instance, nothing has been loaded by then.
    if (!made) return Fail(made.error());
    table->emplace(name, std::move(*made));
  }
  return table;
}

}  // namespace

std::string collector::Name() const { return streamer_ ? "tol-stream" : "tol"; }

std::string collector::Version() const { return ProgramVersion().String(); }

Result<void> collector::PluginDefinition(plugin::CollectorDefinition& def) {
  def.AllowUndefinedMetrics();
  def.AllowValuesAtAnyNamespaceLevel();
  if (auto set = def.SetGlobalMetricPrefix(kPrefix, true); !set) return set;
  for (const Definable& d : Definables()) {
    auto defined = CallSubPlugin(SubPluginLog(d.name), "Panic at PluginDefinition", d.name,
                                 [&] { return d.collector->PluginDefinition(def); });
    // Unlike Load and Unload, which go on and gather errors, the first failed definition ends the
    // loop and leaves the later definables undefined.
    if (!defined) return defined;
  }
  return {};
}

Result<void> collector::Load(plugin::Context& ctx) {
  auto table = CreateSubPlugins(ctx, streamer_);
  if (!table) return Fail(table.error());
  // Stored before the instances load, so the table is in the context even when one of the loads
  // below fails.
  ctx.Store(kSubPluginsKey, *table);
  pkg::value::List errors;
  for (const auto& [name, instance] : **table) {
    auto loadable = As<plugin::LoadableCollector>(instance);
    if (!loadable) continue;
    const pkg::log::Entry lg = SubPluginLog(name);
    lg.Info("Loading subplugin");
    context view(ctx, name);
    auto loaded = CallSubPlugin(lg, "Panic at Load", name, [&] { return loadable->Load(view); });
    // A failure does not stop the loop: the remaining instances are still loaded. The table is a
    // sorted map, so the errors come in name order.
    if (!loaded) errors.emplace_back(loaded.error());
  }
  return Failures("loading plugin failure: {}", errors);
}

Result<void> collector::Unload(plugin::Context& ctx) {
  std::shared_ptr<const subPlugins> table;
  // The pointer's type has to match what Load stored, a shared pointer to a const table.
  if (auto found = ctx.LoadTo(kSubPluginsKey, &table); !found) return found;
  pkg::value::List errors;
  for (const auto& [name, instance] : *table) {
    auto unloadable = As<plugin::UnloadableCollector>(instance);
    if (!unloadable) continue;
    const pkg::log::Entry lg = SubPluginLog(name);
    lg.Info("Unloading subplugin");
    context view(ctx, name);
    auto unloaded =
        CallSubPlugin(lg, "Panic at Unload", name, [&] { return unloadable->Unload(view); });
    if (!unloaded) errors.emplace_back(unloaded.error());
  }
  return Failures("unloading plugin failure: {}", errors);
}

Result<void> collector::Collect(plugin::CollectContext& ctx) { return fanOut(ctx, false); }

Result<void> collector::StreamingCollect(plugin::CollectContext& ctx) { return fanOut(ctx, true); }

Result<void> collector::fanOut(plugin::CollectContext& ctx, bool streaming) {
  const fanOutTexts& texts = streaming ? kStreamTexts : kCollectTexts;
  std::shared_ptr<const subPlugins> table;
  if (auto found = ctx.LoadTo(kSubPluginsKey, &table); !found) return found;
  if (table->empty()) return {};

  // Room for every result, so that no worker ever waits to deliver, even once nobody reads.
  const pkg::sync::Channel<std::optional<Error>> results(table->size());
  // The workers reach the task only through this guard, which is closed when the collection
  // returns: a worker still running then can no longer touch the task's context.
  auto guard = std::make_shared<plugin::GuardedCollectContext>(ctx);
  struct closeOnReturn {
    std::shared_ptr<plugin::GuardedCollectContext> guard;
    ~closeOnReturn() { guard->Close(); }
  } closing{guard};

  for (const auto& [name, instance] : *table) {
    // Load fills the same one of the two members for the whole table, chosen by streamer_; a
    // collection of the other kind finds its member null and is refused here.
    if (streaming ? !instance.streamer : !instance.collector) {
      return Fail(std::string(texts.notValid));
    }
    pkg::log::Entry lg = SubPluginLog(name);
    // The worker can outlive this call, so it captures copies, the instance's shared pointers
    // among them, and refers to nothing on this stack. The copied channel must share its queue
    // with the original, which the loop below reads.
    pkg::recovery::GoDetached(
        "tol-" + name, lg, [guard, results, instance, name = name, lg, texts, streaming] {
          lg.Info(texts.starting);
          collectContext view(guard, name);
          bool crashed = false;
          auto done = CallSubPlugin(
              lg, texts.panic, name,
              [&] {
                return streaming ? instance.streamer->StreamingCollect(view)
                                 : instance.collector->Collect(view);
              },
              [&] {
                // On a crash the end is logged here, ahead of the panic entry; the flag keeps it
                // from being logged a second time below.
                crashed = true;
                lg.Info(texts.ended);
              });
          // The result goes out before the end is logged, so after a normal return the "Ended"
          // entry implies that the result is already queued.
          results.TrySend(done ? std::nullopt : std::optional<Error>(done.error()));
          if (!crashed) lg.Info(texts.ended);
        });
  }

  pkg::value::List errors;
  const pkg::sync::Signal taskDone = ctx.Done();
  for (size_t i = 0; i < table->size(); ++i) {
    // The outer optional tells whether a result was received, the inner one whether that worker
    // failed.
    std::optional<std::optional<Error>> got;
    // Run returns the index of the case that fired: 0 for a result, 1 for the end of the task's
    // request. In the latter case the errors gathered so far are dropped and the collection counts
    // as successful.
    if (pkg::sync::Select().Recv(results, &got).Closed(taskDone).Run() == 1) return {};
    if (got && *got) errors.emplace_back(**got);
  }
  return Failures(texts.failure, errors);
}

}  // namespace zelk::plugins::tol
