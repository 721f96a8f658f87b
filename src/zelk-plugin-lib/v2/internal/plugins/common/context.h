// The task context of plugin library v2: one per task a plugin serves, made when the task is
// loaded and dropped when it is unloaded. It holds the task's configuration (raw and flattened),
// the objects plugin code keeps for the task, the warnings of the request in progress and that
// request's context.
//
// The collector and publisher sides run each request on it in this order:
//
//   ctx->AttachContext(manager.TaskContext(id));   // collector side only
//   ctx->ResetWarnings();
//   plugin->Collect(*ctx);                          // plugin code uses the plugin::Context side
//   auto warnings = ctx->Warnings(false);
//   manager.MarkTaskAsCompleted(id);
//   ctx->ReleaseContext();                          // IsDone() stays true until the next attach
//
// Every operation may be called from several threads at once (handler threads, the plugin's
// collect, threads the plugin starts). Lock order: the request-context lock before the warnings
// lock.
#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/plugin/context.h"

namespace zelk::plugin_lib::v2::internal::plugins::common {

using FlatMap = std::map<std::string, std::string, std::less<>>;

// A request keeps at most this many warnings, each of at most kMaxWarningSize bytes.
inline constexpr size_t kMaxWarnings = 40;
inline constexpr size_t kMaxWarningSize = 256;

// Flattens a JSON object to dotted keys ({"a": {"b": 1}} gives "a.b" = "1"). Numbers are read as
// 64-bit floats and written in their shortest form (1e+06, 123456, 0.5, 1e-05); true, false and
// null give "true", "false" and "<nil>"; an array gives its text elements joined with "," and no
// key at all when it holds none (other elements are passed over). null gives an empty table.
// Anything but an object or null fails with "can't create configuration map based on provided
// json: <reader error>".
Result<FlatMap> JSONToFlatMap(std::string_view raw);

class Context : public virtual plugin::Context {
 public:
  // Use NewContext; derived contexts flatten with FlattenContextConfig first.
  Context(std::string raw_config, FlatMap flattened_config);

  // plugin::Context
  std::optional<std::string> ConfigValue(std::string_view key) const override;
  std::vector<std::string> ConfigKeys() const override;
  const std::string& RawConfig() const override { return rawConfig; }
  void Store(std::string key, std::any value) override;
  std::optional<std::any> Load(std::string_view key) const override;
  using plugin::Context::LoadTo;
  Result<void> LoadTo(std::string_view key, const plugin::Destination& destination) const override;
  void AddWarning(std::string_view message) override;
  bool IsDone() const override;
  pkg::sync::Signal Done() const override;
  pkg::log::Entry Logger() const override;
  pkg::sync::Context RawContext() const override;

  // The request's warnings; with `clear` they are handed out once and the list starts empty.
  std::vector<Warning> Warnings(bool clear);
  void ResetWarnings();
  // The request context becomes a new cancellable child of `parent`; returned, so that the
  // request can wait until the end of its parent has reached it.
  pkg::sync::Context AttachContext(const pkg::sync::Context& parent);
  // Cancels the request context; it stays in place, cancelled, until the next AttachContext.
  void ReleaseContext();

 private:
  const std::string rawConfig;
  const FlatMap flattenedConfig;

  mutable std::shared_mutex storedObjectsMutex;
  std::map<std::string, std::any, std::less<>> storedObjects;

  mutable std::shared_mutex warningsMutex;
  std::vector<Warning> sessionWarnings;

  mutable std::shared_mutex ctxMu;
  pkg::sync::Context ctx;
  pkg::sync::CancelFunc cancelFn;
};

// JSONToFlatMap for a new context: its error is wrapped as "can't create context due to invalid
// json: <error>".
Result<FlatMap> FlattenContextConfig(std::string_view raw);

// A context over `raw_config` with an empty store, no warnings and a background request context
// that never ends.
Result<std::shared_ptr<Context>> NewContext(std::string raw_config);

}  // namespace zelk::plugin_lib::v2::internal::plugins::common
