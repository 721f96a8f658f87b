// The seam between a log collector's reading loop and metric creation. The reading loop hands
// every line to a LineSender; the sender (OneLine at once, Multiline after joining the lines of
// one entry) hands each resulting text to the collector's MetricAdder, which builds the log line
// metric and adds it to the task's collect context.
//
//   senders::OneLine out{adder, &ctx};
//   out.Send(line, path, {{"source", "app.log"}}, clock.Now());
//   out.SendAll(std::move(lines_of_one_read), path, tags, clock.Now());   // one call, many lines
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/chrono/chrono.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::logs::senders {

namespace plugin = plugin_lib::v2::plugin;

// Adds one log line metric. An implementation logs its own failures ("adding metric failed") and
// drops the line: a sender goes on with the next one.
class MetricAdder {
 public:
  virtual ~MetricAdder() = default;
  virtual void AddMetric(plugin::CollectContext& ctx, std::string_view value,
                         const plugin::TagMap& tags) = 0;
  // One metric a value, in order, all with `tags`: what the lines of one source share (their
  // namespace, their tags) is made once. By default AddMetric for each.
  virtual void AddMetrics(plugin::CollectContext& ctx, std::span<const std::string> values,
                          const plugin::TagMap& tags);
};

class LineSender {
 public:
  virtual ~LineSender() = default;
  // `key` names the source whose lines may be joined (a container id, a file's path); `time` is
  // when the caller received the line.
  virtual void Send(std::string line, std::string key, plugin::TagMap tags,
                    pkg::chrono::TimePoint time) = 0;
  // The lines of one source, in order, sharing one key, tags and time: handed on together, at
  // the cost of one Send. By default Send for each.
  virtual void SendAll(std::vector<std::string> lines, const std::string& key,
                       const plugin::TagMap& tags, pkg::chrono::TimePoint time);
};

// Emits every line as it comes, on the caller's thread; the key and time are not used.
struct OneLine final : public LineSender {
  OneLine(std::shared_ptr<MetricAdder> handler, plugin::CollectContext* plg_ctx)
      : Handler(std::move(handler)), PlgCtx(plg_ctx) {}

  void Send(std::string line, std::string key, plugin::TagMap tags,
            pkg::chrono::TimePoint time) override;
  // AddMetrics of all the lines at once.
  void SendAll(std::vector<std::string> lines, const std::string& key, const plugin::TagMap& tags,
               pkg::chrono::TimePoint time) override;

  std::shared_ptr<MetricAdder> Handler;
  // The task's collect context; it outlives every Send.
  plugin::CollectContext* PlgCtx;
};

}  // namespace zelk::plugins::logs::senders
