// The event builder of the tol-logs-pellax-events publisher: lines with the same tags become one
// event, whose source is the "ip_address" tag ("localhost" without one), whose metadata are the
// five metadata tags and whose tags are the rest, written "name.value" and sorted.
//
//   auto b = MessageBuilderPellaxEventsFactory().New();
//   b->WriteMetric(line);   // "collector_plugin" is taken out of the metric's tags
//   b->Done();              // one BatchContent per group, in no particular order
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/zelk-plugin-logs/messagebuilder/messagebuilder.h"

namespace zelk::plugins::logs::pellax {

using messagebuilder::BatchContent;

// `s` with each byte that starts no valid UTF-8 sequence replaced by U+FFFD: an event is a
// protobuf message, whose strings must be UTF-8, so such a line could never be sent.
std::string ValidUTF8(std::string_view s);

class messageBuilderPellaxEvents final : public messagebuilder::MessageBuilder {
 public:
  Result<std::vector<BatchContent>> Done() override;
  size_t Len() const override { return counter; }
  size_t Bytes() const override { return bytes_; }
  Result<> WriteMetric(plugin_lib::v2::plugin::Metric& metric) override;

 private:
  std::map<std::string, BatchContent> msgs;
  size_t counter = 0;
  size_t bytes_ = 0;
};

class MessageBuilderPellaxEventsFactory final : public messagebuilder::MessageBuilderFactory {
 public:
  std::unique_ptr<messagebuilder::MessageBuilder> New() const override {
    return std::make_unique<messageBuilderPellaxEvents>();
  }
  // Two events of the same source, metadata and tags, each with half the messages.
  std::vector<BatchContent> Split(const BatchContent& unit) const override;
};

}  // namespace zelk::plugins::logs::pellax
