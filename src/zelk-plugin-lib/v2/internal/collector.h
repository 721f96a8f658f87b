// The one form in which the library's runner and collector proxy hold a plugin's collector of
// either kind: a wrapper that gives it a name, a version and its kind.
//
//   std::shared_ptr<Collector> c = NewCollector("cpu", "1.0.0", std::make_shared<Cpu>());
//   c->Type();     // PluginType::kCollector
//   c->Collect(ctx);
//   // Which optional operations does the plugin offer?
//   auto loadable = std::visit([](const auto& p) {
//     return std::dynamic_pointer_cast<SomeOptionalInterface>(p); }, c->Unwrap());
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugin_lib::v2::internal {

// The plugin's own object, as Unwrap gives it.
using PluginObject =
    std::variant<std::shared_ptr<plugin::Collector>, std::shared_ptr<plugin::StreamingCollector>>;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual Result<void> Collect(plugin::CollectContext& ctx) = 0;
  virtual const std::string& Name() const = 0;
  virtual Result<void> StreamingCollect(plugin::CollectContext& ctx) = 0;
  virtual PluginType Type() const = 0;
  // The plugin's object, so that callers can ask which optional operations it offers.
  virtual PluginObject Unwrap() const = 0;
  virtual const std::string& Version() const = 0;
};

// Exactly one of the two objects is set: `collector` when `typ` is kCollector,
// `streamingCollector` when it is kStreamingCollector.
struct collectorWrapper final : Collector {
  // Hands the call to `collector`. A wrapper of the streaming kind answers with an error.
  Result<void> Collect(plugin::CollectContext& ctx) override;
  const std::string& Name() const override { return name; }
  // Hands the call to `streamingCollector`. A wrapper of the plain kind answers with an error.
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override;
  PluginType Type() const override { return typ; }
  // Any kind but the two collector kinds is a programming error: the process ends with
  // "invalid collector type".
  PluginObject Unwrap() const override;
  const std::string& Version() const override { return version; }

  std::shared_ptr<plugin::Collector> collector;
  std::shared_ptr<plugin::StreamingCollector> streamingCollector;
  std::string name;
  std::string version;
  PluginType typ = PluginType::kCollector;
};

std::shared_ptr<Collector> NewCollector(std::string name, std::string version,
                                        std::shared_ptr<plugin::Collector> collector);
std::shared_ptr<Collector> NewStreamingCollector(
    std::string name, std::string version, std::shared_ptr<plugin::StreamingCollector> collector);

}  // namespace zelk::plugin_lib::v2::internal
