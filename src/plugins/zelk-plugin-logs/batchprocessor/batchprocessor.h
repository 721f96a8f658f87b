// The engine of the batched log publishers: log line metrics go in, are grouped by a
// publisher's message builder and leave through the publisher's client when a group is full, the
// batch's time is up or the batch holds its bound in bytes. A unit that fails to send is kept in
// the disk cache as a `StoredData` record, gzipped, and the cache hands it back through Handle
// until it goes out. A unit whose block would be larger than one entry of the cache is kept as
// parts that each fit, cut by the factory's Split, and each part is resent on its own.
//
//   auto p = NewBatchProcessor(client, 1000, 10s, cache, factory, log, nullptr, limits);
//   p->Start();                          // the processing thread, which also runs the cache
//   size_t left = p->Submit(metrics, call);   // waits while the intake is full
//   p->Close();                          // ordered stop, see below
//
// Guarantees:
// - Metrics reach the builder in the order they were submitted or written, from one thread, which
//   takes all that waits at once: a burst costs one wake-up per batch of the intake, not a line.
// - Memory is bounded: the intake holds at most `limits` (lines and bytes as MetricBytes counts
//   them) plus a quarter of them, and Submit waits for room, so a service that hangs holds its
//   callers back instead of growing the intake; the batch being gathered is sent once it holds
//   `limits.bytes` (MessageBuilder::Bytes), so many groups that never fill cannot grow it either.
// - Close stops the intake, then takes every metric already handed in, sends the pending batch,
//   stores what fails while the cache is still open, and only then ends the cache (whose resend
//   in flight is waited for) and closes the client. Once a send has failed during the stop, the
//   units left go to the cache without a try, so Close takes at most about one client time limit
//   however much was pending. Metrics handed in after Close began are dropped; a Submit waiting
//   for room then returns them as not taken.
// - Handle drops (logs and takes off the cache) a block that does not decode. It reads blocks
//   stored before they were gzipped as well.
// - Only a single line too large for one cache entry, even gzipped, is not kept ("Failed to
//   cache batch", naming its size and the entry limit).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "disk-cache/cache.h"
#include "pkg/chrono/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/batch_queue.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-logs/messagebuilder/messagebuilder.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugins::logs::batchprocessor {

using messagebuilder::BatchContent;
using MetricPtr = std::shared_ptr<plugin_lib::v2::plugin::Metric>;

// Sends units to a log service. Send is called from the processing thread and from the cache's
// sender thread at once.
class Client {
 public:
  virtual ~Client() = default;
  // Drops idle connections.
  virtual void Close() = 0;
  virtual Result<> Send(const BatchContent& content) = 0;
};

// The encoded `StoredData` of a unit, and back. Decoding fails with
// "proto: cannot parse invalid wire-format data".
std::string EncodeStoredData(const BatchContent& content);
// A block as the cache keeps it: the encoded `StoredData`, gzipped.
Result<std::string> EncodeStoredBlock(const BatchContent& content);
// Reads a block of either form: gzipped (it begins with the gzip magic, which no `StoredData`
// encoding can), or the plain encoding earlier versions stored.
Result<BatchContent> DecodeStoredData(std::string_view block);
// The largest record a gzipped block may inflate to.
inline constexpr size_t kMaxStoredRecord = 256u << 20;

// What a processor holds in memory. The intake (metrics handed in and not yet taken into a
// batch) holds at most `lines` metrics or `bytes` bytes before a Submit waits; the batch being
// gathered is sent once it holds `bytes` bytes.
struct Limits {
  size_t lines = 2048;
  size_t bytes = size_t{1} << 20;
};

// The check of the two settings the batched publishers read into Limits ("max_buffered_lines",
// "max_buffered_bytes"): "invalid max buffered lines <n>", "invalid max buffered bytes <n>"
// unless each is above 0.
Result<> CheckLimits(int64_t lines, int64_t bytes);

// What a metric costs in the intake: its line and tags, and a fixed share for the record itself.
size_t MetricBytes(const plugin_lib::v2::plugin::Metric& metric);

class BatchProcessor final : public diskcache::Handler {
 public:
  ~BatchProcessor() override;
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  // Runs Process on a thread the processor owns (Close joins it).
  void Start();
  // The processing loop, until Close; the cache's Run goes on a thread of its own beside it.
  void Process();
  // Hands the metrics over; returns when the processing thread has taken them all, or when the
  // processor closes (the rest are dropped).
  void Write(const std::vector<MetricPtr>& metrics);
  // Queues the metrics behind those handed in before, in pieces of a quarter of the bound, each
  // waiting while the intake is full. Returns how many were not taken: 0, or those from the
  // first piece not taken when the processor closed or `ctx` ended first.
  size_t Submit(std::vector<MetricPtr> metrics,
                const pkg::sync::Context& ctx = pkg::sync::Context::Background());
  // Logs "Closing processing batch messages" and makes the ordered stop; returns once the
  // processing thread (when Start ran it) has ended. Safe to call more than once.
  void Close();

  // The intake, for tests and benchmarks: what waits in it and the wake-ups of the processing
  // thread it cost.
  size_t Waiting() const { return intake_.Len(); }
  uint64_t ReceiverWakeups() const { return intake_.ReceiverWakeups(); }

  // diskcache::Handler: decodes the block and sends it.
  Result<> Handle(std::string_view block) override;

 private:
  friend std::shared_ptr<BatchProcessor> NewBatchProcessor(
      std::shared_ptr<Client>, int64_t, std::chrono::nanoseconds,
      std::shared_ptr<diskcache::Manager>,
      std::shared_ptr<const messagebuilder::MessageBuilderFactory>, const pkg::log::Entry&,
      pkg::chrono::Clock*, Limits);
  explicit BatchProcessor(Limits limits);

  void Loop();
  void TakeMetric(const MetricPtr& metric);
  // Wakes the writers whose last metric is among `taken`.
  void MarkTaken(const std::vector<MetricPtr>& taken);
  void processBatch(messagebuilder::MessageBuilder& builder);
  // Keeps a unit that failed to send in the cache, in parts when it is too large for one entry.
  void StoreFailed(const BatchContent& unit);
  void ArmTimer();
  void StopTimer();
  void TimerLoop(std::stop_token stop);

  std::shared_ptr<Client> client;
  int64_t batchSize = 0;
  std::chrono::nanoseconds batchTimeout{0};
  std::shared_ptr<const messagebuilder::MessageBuilderFactory> messageBuilderFactory;
  pkg::log::Entry logF;
  std::shared_ptr<diskcache::Manager> cacheManager;
  pkg::chrono::Clock* clock_ = nullptr;
  const Limits limits_;

  // Owned by the processing thread.
  std::unique_ptr<messagebuilder::MessageBuilder> builder_;
  bool stop_sends_failed_ = false;  // a send failed during the stop: the rest go to the cache

  // Metrics handed in, in order, and the one-place slot of the batch timer's tick.
  pkg::sync::BatchQueue<MetricPtr> intake_;
  pkg::sync::Channel<bool> tick_ch_{1};

  std::mutex mu_;
  std::condition_variable cv_;        // the writers waiting for their metrics to be taken
  std::condition_variable timer_cv_;  // the timer thread: armed or stopped
  // The last metric of each waiting Write; the processing thread takes it out once taken.
  std::unordered_multiset<const plugin_lib::v2::plugin::Metric*> awaited_;
  bool closing_ = false;   // intake stopped
  bool finished_ = false;  // processing ended
  // The batch timer: armed with a deadline, cancelled through its context.
  bool armed_ = false;
  uint64_t timer_gen_ = 0;
  pkg::chrono::TimePoint deadline_{};
  pkg::sync::CancelFunc cancel_timer_;
  pkg::sync::Context timer_ctx_;
  bool timer_stop_ = false;

  std::mutex close_mu_;
  std::jthread thread_;
};

// Nothing runs until Process (or Start). `clock` null is the system clock.
std::shared_ptr<BatchProcessor> NewBatchProcessor(
    std::shared_ptr<Client> client, int64_t batch_size, std::chrono::nanoseconds batch_timeout,
    std::shared_ptr<diskcache::Manager> cache_manager,
    std::shared_ptr<const messagebuilder::MessageBuilderFactory> factory,
    const pkg::log::Entry& logger, pkg::chrono::Clock* clock = nullptr, Limits limits = {});

}  // namespace zelk::plugins::logs::batchprocessor
