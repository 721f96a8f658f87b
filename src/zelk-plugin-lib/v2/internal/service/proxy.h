// What the protocol services of plugin library v2 need of the plugin's context manager: the
// collect service hands every call of a collector plugin to a `CollectorProxy`, the publishing
// service every call of a publisher plugin to a `PublisherProxy`. The runner makes the manager
// and the service; the service keeps no task state of its own.
//
//   ChunkQueue chunks = proxy->RequestCollect("task-1");
//   while (auto chunk = chunks.Recv(call_ctx)) {   // an error once the call's context ended
//     if (!*chunk) break;                           // the request closed its queue: done
//     Send((*chunk)->Metrics); ...
//   }
//   // chunks goes out of scope: the request learns that nobody reads any more
//
// A collect request hands its chunks over one at a time and waits until they are taken. It ends
// when its queue's reader is gone as well as when the plugin is done, so a request never waits
// for ever on a reader that has left.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::plugin_lib::v2::internal::service {

struct ChunkQueueState;

// The receive end of one collect request: its chunks in order, then the end. Destroying it (or
// Close) tells the request that its reader is gone.
class ChunkQueue {
 public:
  // A queue that is closed already (Recv gives the end at once).
  ChunkQueue();
  explicit ChunkQueue(std::shared_ptr<ChunkQueueState> state);
  ~ChunkQueue();
  ChunkQueue(ChunkQueue&& other) noexcept = default;
  ChunkQueue& operator=(ChunkQueue&& other) noexcept;
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // The next chunk; std::nullopt once the request closed the queue.
  std::optional<CollectChunk> Recv();
  // The same, but ends with the context's error ("context canceled") when `ctx` ends first.
  Result<std::optional<CollectChunk>> Recv(const pkg::sync::Context& ctx);
  // Stops reading: the request is told, drops what it would still hand over and ends.
  void Close();

 private:
  std::shared_ptr<ChunkQueueState> state_;
};

// The request's end of the queue.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkQueueState> state);

  enum class Sent { kTaken, kReaderGone, kCancelled };
  // Hands `chunk` over and waits until the reader takes it, the reader is gone or `ctx` (when
  // given) ends. Only when `ctx` ended is `chunk` left as it was, for a later send.
  Sent Send(CollectChunk& chunk, const pkg::sync::Context* ctx = nullptr) const;
  // After the last chunk: the reader gets the end.
  void Close() const;
  // Runs `on_gone` once, when the reader is gone (at once when it is gone already).
  void OnReaderGone(std::function<void()> on_gone) const;

 private:
  std::shared_ptr<ChunkQueueState> state_;
};

// A new hand-over queue of chunks without a buffer: its two ends.
std::pair<ChunkSender, ChunkQueue> NewChunkQueue();

// The collector context manager as the collect service sees it.
class CollectorProxy {
 public:
  virtual ~CollectorProxy() = default;
  // The plugin's own information on a loaded task, as JSON; empty when the plugin has none.
  virtual Result<std::string> CustomInfo(std::string_view task_id) = 0;
  // Loads a task with its JSON configuration and the metric selectors it requests.
  virtual Result<void> LoadTask(std::string_view task_id, std::string raw_config,
                                std::vector<std::string> metric_selectors) = 0;
  // Starts one collect request of the task; returns at once. A refused request yields one chunk
  // that carries the reason.
  virtual ChunkQueue RequestCollect(std::string_view task_id) = 0;
  virtual Result<void> UnloadTask(std::string_view task_id) = 0;
};

// The publisher context manager as the publishing service sees it.
class PublisherProxy {
 public:
  virtual ~PublisherProxy() = default;
  virtual Result<std::string> CustomInfo(std::string_view task_id) = 0;
  virtual Result<void> LoadTask(std::string_view task_id, std::string raw_config) = 0;
  // Hands one batch of metrics to the plugin; the plugin's error and warnings come back. `call`
  // is the caller's context: while the plugin publishes, its publish context ends with it.
  virtual ProcessingStatus RequestPublish(
      std::string_view task_id, std::vector<std::shared_ptr<Metric>> metrics,
      const pkg::sync::Context& call = pkg::sync::Context::Background()) = 0;
  virtual Result<void> UnloadTask(std::string_view task_id) = 0;
};

}  // namespace zelk::plugin_lib::v2::internal::service
