#include "plugins/zelk-plugin-logs/senders/sender.h"

namespace zelk::plugins::logs::senders {

void MetricAdder::AddMetrics(plugin::CollectContext& ctx, std::span<const std::string> values,
                             const plugin::TagMap& tags) {
  for (const std::string& value : values) AddMetric(ctx, value, tags);
}

void LineSender::SendAll(std::vector<std::string> lines, const std::string& key,
                         const plugin::TagMap& tags, pkg::chrono::TimePoint time) {
  for (std::string& line : lines) Send(std::move(line), key, tags, time);
}

void OneLine::Send(std::string line, std::string, plugin::TagMap tags, pkg::chrono::TimePoint) {
  Handler->AddMetric(*PlgCtx, line, tags);
}

void OneLine::SendAll(std::vector<std::string> lines, const std::string&,
                      const plugin::TagMap& tags, pkg::chrono::TimePoint) {
  Handler->AddMetrics(*PlgCtx, lines, tags);
}

}  // namespace zelk::plugins::logs::senders
