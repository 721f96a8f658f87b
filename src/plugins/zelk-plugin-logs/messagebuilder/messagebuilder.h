// What the batched log publishers send and how they put it together: a `BatchContent` is one unit
// for a client (one HTTP request, one event), a `MessageBuilder` gathers log line metrics into
// such units, grouped by the lines' tags.
//
//   auto b = factory->New();
//   for (auto& m : metrics) if (auto r = b->WriteMetric(*m); !r) log(r.error());
//   if (b->Len() >= batch_size || b->Bytes() >= max_bytes) for (auto& unit : *b->Done()) ...
//
// A builder is used by one thread at a time; a factory may be asked from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugins::logs::messagebuilder {

struct BatchContent {
  // Added to the client's endpoint after a "/"; may be empty.
  std::string Route = {};
  // Headers of this unit only, set over the client's own.
  std::map<std::string, std::string> Headers = {};
  std::string Data = {};
  std::string Source = {};
  std::vector<std::string> Tags = {};
  std::map<std::string, std::string> Metadata = {};
  std::vector<std::string> Messages = {};

  friend bool operator==(const BatchContent&, const BatchContent&) = default;
};

// What a builder counts for the bookkeeping of one line beside its bytes (a string's own size).
inline constexpr size_t kLineOverhead = 32;
// And for a group beside its key.
inline constexpr size_t kGroupOverhead = 128;

class MessageBuilder {
 public:
  virtual ~MessageBuilder() = default;
  // The units of everything written so far.
  virtual Result<std::vector<BatchContent>> Done() = 0;
  // The number of lines of the largest group: what the batch size is compared with.
  virtual size_t Len() const = 0;
  // About the memory the builder holds: the bytes of its lines and groups, with kLineOverhead for
  // each line, so that many short lines count too. What bounds a batch in memory.
  virtual size_t Bytes() const = 0;
  // Adds one log line metric; the metric's tag table may be changed ("collector_plugin" taken
  // out). "invalid metric type" for a value that is not a text.
  virtual Result<> WriteMetric(plugin_lib::v2::plugin::Metric& metric) = 0;
};

class MessageBuilderFactory {
 public:
  virtual ~MessageBuilderFactory() = default;
  virtual std::unique_ptr<MessageBuilder> New() const = 0;
  // A unit of this factory's builders cut into two units of about half its lines each, which
  // together send what it sends; nothing when it holds a single line or its form cannot be cut.
  // The disk cache keeps a unit too large for one entry as such parts.
  virtual std::vector<BatchContent> Split(const BatchContent& unit) const {
    (void)unit;
    return {};
  }
};

}  // namespace zelk::plugins::logs::messagebuilder
