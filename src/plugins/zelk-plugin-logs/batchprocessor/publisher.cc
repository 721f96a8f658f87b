#include "plugins/zelk-plugin-logs/batchprocessor/publisher.h"

#include <utility>

namespace zelk::plugins::logs::batchprocessor {

publisher::publisher(std::string name, std::string version, NewConfigManager new_config_manager)
    : pluginName(std::move(name)),
      pluginVersion(std::move(version)),
      newConfigManager(std::move(new_config_manager)) {}

publisher::~publisher() {
  std::vector<std::weak_ptr<BatchProcessor>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(processors_);
  }
  for (auto& w : all) {
    if (auto p = w.lock()) p->Close();
  }
}

Result<void> publisher::Load(plugin::Context& ctx) {
  auto cm = newConfigManager();
  if (auto r = cm->Parse(ctx.RawConfig()); !r) return Unexpected(r.error());
  auto bp = cm->NewBatchProcessor(ctx.Logger());
  if (!bp) return Unexpected(bp.error());
  ctx.Store(std::string(kBatchMessageKey), *bp);
  {
    std::lock_guard lk(mu_);
    std::erase_if(processors_, [](const auto& w) { return w.expired(); });
    processors_.push_back(*bp);
  }
  (*bp)->Start();
  return {};
}

Result<void> publisher::Publish(plugin::PublishContext& ctx) {
  std::shared_ptr<BatchProcessor> bp;
  if (auto r = ctx.LoadTo(kBatchMessageKey, &bp); !r) return r;
  // Waits while the processor's intake is full: a service that cannot keep up holds the task's
  // collector back. The call's own context ends the wait when the daemon gives the call up.
  const pkg::sync::Context call = ctx.RawContext();
  auto metrics = ctx.ListAllMetrics();
  const size_t n = metrics.size();
  if (const size_t left = bp->Submit(std::move(metrics), call); left > 0) {
    return Failf("{} of {} lines not taken: {}", left, n,
                 call.Err() ? call.Err()->Text() : std::string("the publisher is closing"));
  }
  return {};
}

Result<void> publisher::Unload(plugin::Context& ctx) {
  std::shared_ptr<BatchProcessor> bp;
  if (auto r = ctx.LoadTo(kBatchMessageKey, &bp); !r) {
    return Failf("can't load configuration data from context: {}", r.error().Text());
  }
  bp->Close();
  return {};
}

}  // namespace zelk::plugins::logs::batchprocessor
