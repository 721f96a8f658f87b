// The library's records as they travel between its services and a caller in the same process (the
// daemon and a compiled-in plugin), beside the stream's messages instead of inside them: a collect
// chunk of the collect service, a publish chunk of the caller. The caller converts each record
// once between the library's form and its own, with the results a conversion to the protocol and
// back would give; the message beside the payload carries everything else (the task, warnings).
//
//   // collect service, where stream.LocalPayloads() and every record of the chunk TravelsLocally:
//   auto local = std::make_unique<LocalRecords>();
//   local->Metrics = std::move(chunk_metrics);
//   stream.SendLocal(pluginrpc::CollectResponse(), std::move(local));
//
// Records of other values go inside messages as everywhere else, so that whoever reads them keeps
// the protocol's own checks and texts.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "grpchan/channel.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::plugin_lib::v2::internal::service {

struct LocalRecords final : grpchan::LocalPayload {
  std::vector<std::shared_ptr<Metric>> Metrics;
};

// Whether a collected record with `value` goes beside the messages: the values the daemon's records
// hold as they are (a number of 32 or 64 bits, a truth value, bytes, text). No value, 16-bit
// numbers, summaries and histograms go inside messages, where the reader refuses them as before.
inline bool TravelsLocally(const plugin::MetricValue& value) {
  return std::holds_alternative<double>(value) || std::holds_alternative<int64_t>(value) ||
         std::holds_alternative<uint64_t>(value) || std::holds_alternative<float>(value) ||
         std::holds_alternative<int32_t>(value) || std::holds_alternative<uint32_t>(value) ||
         std::holds_alternative<bool>(value) || std::holds_alternative<std::string>(value) ||
         std::holds_alternative<plugin::Bytes>(value);
}

}  // namespace zelk::plugin_lib::v2::internal::service
