// One stream of a streaming collector, apart from the RPC framework: the receive task (requests
// to the plugin), the send task (metrics to the daemon, batched by count and by time) and the
// error task (error texts to the daemon), joined to the plugin by queues without buffer.
//
// StreamProxy (stream_proxy.h) runs one session per StreamMetrics call over the call itself;
// tests run sessions over an endpoint of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.pb.h"

namespace zelk::plugin_lib::v1::plugin {

inline constexpr std::chrono::nanoseconds kDefaultMaxCollectDuration = std::chrono::seconds(10);

// The batching settings of a streaming collector. They live as long as the plugin process: the
// daemon's updates (values above 0 only) apply to the stream that sends them and to later ones.
struct StreamSettings {
  // Buffered metrics that make the send task send at once; 0 sends each list as it comes.
  std::atomic<int64_t> max_metrics_buffer{0};
  // The longest time metrics wait in the send task's buffer, in nanoseconds (always above 0).
  std::atomic<int64_t> max_collect_duration{kDefaultMaxCollectDuration.count()};
};

// The two directions of one stream.
class StreamEndpoint {
 public:
  virtual ~StreamEndpoint() = default;
  // Waits for the daemon's next message; false once no more will come (the daemon closed its
  // side, or the call ended).
  virtual bool Read(rpc::CollectArg* msg) = 0;
  // Sends one reply; false when it could not be sent. Called by two tasks, never at once.
  virtual bool Write(const rpc::CollectReply& msg) = 0;
};

// The task id of a stream from the call's "task-id" metadata values: the one value when there is
// exactly one, else "not-set" (logged at debug level: "No metadata" when the call has none,
// "Skipping assignment of metadata" for another count).
std::string StreamTaskId(bool has_metadata, const std::vector<std::string>& values);

// Runs one stream to its end. `call` ends when the call ends (the daemon cancelled it); the
// session ends it with `end_call` once the plugin's StreamMetrics has returned, waits for the send
// and error tasks, hands the plugin's result to `finish` (which must make `endpoint.Read` return
// false from then on) and waits for the receive task.
void RunStreamSession(StreamCollector& plugin, StreamSettings& settings, StreamEndpoint& endpoint,
                      const pkg::sync::Context& call, const std::function<void()>& end_call,
                      const std::string& task_id,
                      const std::function<void(const Result<void>&)>& finish);

}  // namespace zelk::plugin_lib::v1::plugin
