#include "zelk-plugin-lib/v2/internal/collector.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace zelk::plugin_lib::v2::internal {

Result<void> collectorWrapper::Collect(plugin::CollectContext& ctx) {
  if (!collector) return Fail("collector of this kind doesn't collect on request");
  return collector->Collect(ctx);
}

Result<void> collectorWrapper::StreamingCollect(plugin::CollectContext& ctx) {
  if (!streamingCollector) return Fail("collector of this kind doesn't stream");
  return streamingCollector->StreamingCollect(ctx);
}

PluginObject collectorWrapper::Unwrap() const {
  switch (typ) {
    case PluginType::kCollector:
      return collector;
    case PluginType::kStreamingCollector:
      return streamingCollector;
    default:
      break;
  }
  // No wrapper of another kind can be made through the constructors: this is a bug of the
  // library, and going on would hand the proxy an object of the wrong kind.
  std::fputs("invalid collector type\n", stderr);
  std::abort();
}

std::shared_ptr<Collector> NewCollector(std::string name, std::string version,
                                        std::shared_ptr<plugin::Collector> collector) {
  auto w = std::make_shared<collectorWrapper>();
  w->collector = std::move(collector);
  w->name = std::move(name);
  w->version = std::move(version);
  w->typ = PluginType::kCollector;
  return w;
}

std::shared_ptr<Collector> NewStreamingCollector(
    std::string name, std::string version, std::shared_ptr<plugin::StreamingCollector> collector) {
  auto w = std::make_shared<collectorWrapper>();
  w->streamingCollector = std::move(collector);
  w->name = std::move(name);
  w->version = std::move(version);
  w->typ = PluginType::kStreamingCollector;
  return w;
}

}  // namespace zelk::plugin_lib::v2::internal
