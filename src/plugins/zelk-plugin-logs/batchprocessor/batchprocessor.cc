#include "plugins/zelk-plugin-logs/batchprocessor/batchprocessor.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "pkg/gzip/gzip.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-logs/batchprocessor/format.pb.h"

namespace zelk::plugins::logs::batchprocessor {

namespace {

using pkg::log::Level;

// A crash of one of the processor's threads: the stack at warning level, then `message` at error
// level. The thread ends.
void LogCrash(const pkg::log::Entry& log, std::string_view message) {
  auto crash = std::current_exception();
  log.Warn(pkg::recovery::StackTrace());
  log.With("error", pkg::value::Value(pkg::recovery::CrashText(crash))).Error(message);
}

std::string JoinForLog(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += " ";
    out += v[i];
  }
  return out + "]";
}

std::string MapForLog(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// The lines a unit carries: its messages, or the lines of its body.
size_t LinesOf(const BatchContent& c) {
  if (!c.Messages.empty()) return c.Messages.size();
  if (c.Data.empty()) return 0;
  return static_cast<size_t>(std::count(c.Data.begin(), c.Data.end(), '\n')) + 1;
}

size_t MessagesSize(const BatchContent& c) {
  size_t n = 0;
  for (const auto& m : c.Messages) n += m.size();
  return n;
}

}  // namespace

std::string EncodeStoredData(const BatchContent& content) {
  ::cache::StoredData d;
  d.set_route(content.Route);
  for (const auto& [k, v] : content.Headers) (*d.mutable_headers())[k] = v;
  d.set_data(content.Data);
  d.set_source(content.Source);
  for (const auto& t : content.Tags) d.add_tags(t);
  for (const auto& [k, v] : content.Metadata) (*d.mutable_metadata())[k] = v;
  for (const auto& m : content.Messages) d.add_messages(m);
  std::string out;
  d.SerializeToString(&out);
  return out;
}

Result<std::string> EncodeStoredBlock(const BatchContent& content) {
  return pkg::gzip::Gzip(EncodeStoredData(content));
}

Result<BatchContent> DecodeStoredData(std::string_view block) {
  std::string inflated;
  if (pkg::gzip::IsGzip(block)) {
    auto plain = pkg::gzip::Gunzip(block, kMaxStoredRecord);
    if (!plain) return Unexpected(plain.error());
    inflated = std::move(*plain);
    block = inflated;
  }
  ::cache::StoredData d;
  if (block.size() > static_cast<size_t>(INT_MAX) ||
      !d.ParseFromArray(block.data(), static_cast<int>(block.size()))) {
    return Fail("proto: cannot parse invalid wire-format data");
  }
  BatchContent c;
  c.Route = d.route();
  c.Headers.insert(d.headers().begin(), d.headers().end());
  c.Data = d.data();
  c.Source = d.source();
  c.Tags.assign(d.tags().begin(), d.tags().end());
  c.Metadata.insert(d.metadata().begin(), d.metadata().end());
  c.Messages.assign(d.messages().begin(), d.messages().end());
  return c;
}

Result<> CheckLimits(int64_t lines, int64_t bytes) {
  if (lines <= 0) return Failf("invalid max buffered lines {}", lines);
  if (bytes <= 0) return Failf("invalid max buffered bytes {}", bytes);
  return {};
}

size_t MetricBytes(const plugin_lib::v2::plugin::Metric& metric) {
  // The record, its namespace and its shared pointer, about as a line's metric holds them.
  constexpr size_t kRecord = 256;
  constexpr size_t kTag = 64;  // a tag's node in the table
  size_t n = kRecord;
  if (const auto* line = std::get_if<std::string>(&metric.Value())) n += line->size();
  if (const auto* tags = metric.Tags()) {
    for (const auto& [k, v] : *tags) n += k.size() + v.size() + kTag;
  }
  return n;
}

std::shared_ptr<BatchProcessor> NewBatchProcessor(
    std::shared_ptr<Client> client, int64_t batch_size, std::chrono::nanoseconds batch_timeout,
    std::shared_ptr<diskcache::Manager> cache_manager,
    std::shared_ptr<const messagebuilder::MessageBuilderFactory> factory,
    const pkg::log::Entry& logger, pkg::chrono::Clock* clock, Limits limits) {
  std::shared_ptr<BatchProcessor> p(new BatchProcessor(limits));
  p->client = std::move(client);
  p->batchSize = batch_size;
  p->batchTimeout = batch_timeout;
  p->cacheManager =
      cache_manager ? std::move(cache_manager) : std::make_shared<diskcache::noopManager>();
  p->messageBuilderFactory = std::move(factory);
  p->logF = logger.With("module", pkg::value::Value(std::string("batch_processor")));
  p->clock_ = clock != nullptr ? clock : &pkg::chrono::SystemClock();
  return p;
}

BatchProcessor::BatchProcessor(Limits limits)
    : limits_(limits), intake_({.items = limits.lines, .bytes = limits.bytes}) {}

BatchProcessor::~BatchProcessor() { Close(); }

void BatchProcessor::Start() {
  thread_ = std::jthread([this] {
    pkg::recovery::SetThreadName("batch-process");
    Process();
  });
}

void BatchProcessor::Process() {
  try {
    Loop();
  } catch (...) {
    LogCrash(logF, "panic from Process goroutine");
    intake_.Close();
    std::lock_guard lk(mu_);
    finished_ = true;
    cv_.notify_all();
  }
}

void BatchProcessor::Loop() {
  logF.Info("Starting processing batch messages");
  builder_ = messageBuilderFactory->New();

  auto [cache_ctx, cancel_cache] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  cacheManager->SetContext(cache_ctx);
  std::jthread cache_thread([this] {
    pkg::recovery::SetThreadName("batch-cache");
    try {
      cacheManager->Run(*this);
    } catch (...) {
      LogCrash(logF, "panic from Run goroutine");
    }
  });
  std::jthread timer_thread([this](std::stop_token stop) { TimerLoop(std::move(stop)); });

  for (;;) {
    // Everything queued comes at once: one wake-up for all the metrics that came while the last
    // batch was worked on. A tick waits until the metrics taken with it are in the builder.
    std::optional<std::vector<MetricPtr>> taken;
    std::optional<bool> tick;
    if (pkg::sync::Select().RecvBatch(intake_, &taken).Recv(tick_ch_, &tick).Run() == 1) {
      logF.Debug("Sending batched messages by timer tick");
      processBatch(*builder_);
      builder_ = messageBuilderFactory->New();
      continue;
    }
    if (!taken) break;  // closed, and every metric handed in was taken
    for (const MetricPtr& m : *taken) TakeMetric(m);
    MarkTaken(*taken);
  }

  logF.Debug("Sending batched messages because processing will be closed");
  // The cache is still open here, so a unit that fails now is kept for the next run.
  processBatch(*builder_);
  StopTimer();
  {
    std::lock_guard lk(mu_);
    timer_stop_ = true;
  }
  timer_cv_.notify_all();
  timer_thread.request_stop();
  timer_thread.join();
  cancel_cache();
  cache_thread.join();
  client->Close();
  std::lock_guard lk(mu_);
  finished_ = true;
  cv_.notify_all();
}

void BatchProcessor::MarkTaken(const std::vector<MetricPtr>& taken) {
  std::lock_guard lk(mu_);
  if (awaited_.empty()) return;
  bool any = false;
  for (const MetricPtr& m : taken) {
    if (auto it = awaited_.find(m.get()); it != awaited_.end()) {
      awaited_.erase(it);
      any = true;
    }
  }
  if (any) cv_.notify_all();
}

void BatchProcessor::TakeMetric(const MetricPtr& metric) {
  if (builder_->Len() == 0 && batchTimeout.count() != 0) ArmTimer();
  if (auto r = builder_->WriteMetric(*metric); !r) {
    logF.WithError(r.error()).Error("could not add metric to batch");
    return;
  }
  if (static_cast<int64_t>(builder_->Len()) == batchSize) {
    StopTimer();
    logF.Trace("Sending batched messages by batch size");
    processBatch(*builder_);
    builder_ = messageBuilderFactory->New();
  } else if (builder_->Bytes() >= limits_.bytes) {
    // Many groups that each stay below the batch size: the batch goes as it is rather than grow.
    StopTimer();
    logF.Trace("Sending batched messages by batch bytes");
    processBatch(*builder_);
    builder_ = messageBuilderFactory->New();
  }
}

void BatchProcessor::processBatch(messagebuilder::MessageBuilder& builder) {
  if (builder.Len() == 0) return;
  auto units = builder.Done();
  if (!units) {
    logF.WithError(units.error()).Error("Could not retrieve metric batch");
    return;
  }
  for (const auto& u : *units) {
    if (logF.Enabled(Level::kTrace)) {
      logF.WithFields({{"route", pkg::value::Value(u.Route)},
                       {"headers", pkg::value::Value(MapForLog(u.Headers))},
                       {"data", pkg::value::Value(u.Data)},
                       {"tags", pkg::value::Value(JoinForLog(u.Tags))},
                       {"metadata", pkg::value::Value(MapForLog(u.Metadata))},
                       {"messages", pkg::value::Value(JoinForLog(u.Messages))},
                       {"source", pkg::value::Value(u.Source)}})
          .Trace("Sending batch");
    }
    if (stop_sends_failed_) {
      StoreFailed(u);
      continue;
    }
    auto sent = client->Send(u);
    if (sent) continue;
    logF.WithError(sent.error()).Warn("Failed to send data");
    // During the stop the service will not do better for the next unit: each would wait its
    // time limit, so the rest are kept without a try.
    if (intake_.IsClosed()) stop_sends_failed_ = true;
    StoreFailed(u);
  }
}

void BatchProcessor::StoreFailed(const BatchContent& unit) {
  const uint64_t limit = cacheManager->MaxEntrySize();
  if (limit == 0) return;  // no cache: the unit is lost, as the configuration says
  // Parts in their order; a part too large is replaced by its halves.
  std::deque<BatchContent> parts{unit};
  while (!parts.empty()) {
    BatchContent part = std::move(parts.front());
    parts.pop_front();
    auto block = EncodeStoredBlock(part);
    if (!block) {
      logF.WithError(block.error()).Error("Failed to marshal batch");
      continue;
    }
    if (block->size() > limit) {
      auto halves = messageBuilderFactory->Split(part);
      if (halves.size() >= 2) {
        for (auto it = halves.rbegin(); it != halves.rend(); ++it) parts.push_front(std::move(*it));
        continue;
      }
      logF.WithError(Errorf("a batch of {} line(s) takes {} bytes gzipped, above the cache's "
                            "max_entry_size of {}",
                            LinesOf(part), block->size(), limit))
          .Error("Failed to cache batch");
      continue;
    }
    if (auto stored = cacheManager->Store(*block); !stored) {
      logF.WithError(stored.error()).Error("Failed to cache batch");
    }
  }
}

void BatchProcessor::ArmTimer() {
  std::lock_guard lk(mu_);
  if (cancel_timer_) cancel_timer_();
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  timer_ctx_ = ctx;
  cancel_timer_ = cancel;
  deadline_ = clock_->Now() + batchTimeout;
  armed_ = true;
  (void)tick_ch_.TryRecv();  // a tick of the batch before is not this one's
  ++timer_gen_;
  timer_cv_.notify_all();
}

void BatchProcessor::StopTimer() {
  std::lock_guard lk(mu_);
  armed_ = false;
  (void)tick_ch_.TryRecv();
  ++timer_gen_;
  if (cancel_timer_) cancel_timer_();
  cancel_timer_ = nullptr;
}

void BatchProcessor::TimerLoop(std::stop_token stop) {
  pkg::recovery::SetThreadName("batch-timer");
  for (;;) {
    std::unique_lock lk(mu_);
    timer_cv_.wait(lk, [&] { return armed_ || timer_stop_; });
    if (timer_stop_) return;
    uint64_t gen = timer_gen_;
    auto deadline = deadline_;
    auto ctx = timer_ctx_;
    lk.unlock();
    bool reached = clock_->SleepUntil(deadline, ctx);
    lk.lock();
    if (reached && gen == timer_gen_ && armed_) {
      armed_ = false;
      (void)tick_ch_.TrySend(true);
    } else if (gen == timer_gen_ && armed_ && stop.stop_requested()) {
      return;
    }
  }
}

void BatchProcessor::Write(const std::vector<MetricPtr>& metrics) {
  if (metrics.empty()) return;
  const plugin_lib::v2::plugin::Metric* last = metrics.back().get();
  {
    std::lock_guard lk(mu_);
    if (closing_ || finished_) return;
    awaited_.insert(last);
  }
  const bool queued = Submit(metrics) == 0;
  std::unique_lock lk(mu_);
  if (queued) cv_.wait(lk, [&] { return !awaited_.contains(last) || finished_; });
  if (auto it = awaited_.find(last); it != awaited_.end()) awaited_.erase(it);
}

size_t BatchProcessor::Submit(std::vector<MetricPtr> metrics, const pkg::sync::Context& ctx) {
  const size_t n = metrics.size();
  // A large submission goes in pieces of a quarter of the bound, each waiting for room, so that
  // the intake never holds much more than its bound however many metrics one call brings.
  const size_t piece_lines = std::max<size_t>(1, limits_.lines / 4);
  const size_t piece_bytes = std::max<size_t>(1, limits_.bytes / 4);
  size_t at = 0;
  while (at < n) {
    std::vector<MetricPtr> piece;
    size_t bytes = 0;
    while (at < n && piece.size() < piece_lines && (piece.empty() || bytes < piece_bytes)) {
      bytes += MetricBytes(*metrics[at]);
      piece.push_back(std::move(metrics[at++]));
    }
    const size_t left = n - (at - piece.size());
    // A queue with room takes them at once; a full one makes the caller wait, for as long as
    // the processing thread needs or until the caller gives up.
    if (intake_.TrySendAll(piece, bytes)) continue;
    if (intake_.IsClosed()) return left;
    bool sent = false;
    pkg::sync::Select().SendBatch(intake_, &piece, bytes, &sent).Done(ctx).Run();
    if (!sent) return left;
  }
  return 0;
}

void BatchProcessor::Close() {
  std::lock_guard close_lk(close_mu_);
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
  }
  intake_.Close();
  logF.Info("Closing processing batch messages");
  if (thread_.joinable()) thread_.join();
}

Result<> BatchProcessor::Handle(std::string_view block) {
  auto content = DecodeStoredData(block);
  if (!content) return Unexpected(Error::Wrap(content.error().Text(), diskcache::DropBlock()));
  auto sent = client->Send(*content);
  if (!sent && sent.error().Is(diskcache::Refused())) {
    // What the cache's error names when it gives the batch up.
    return Unexpected(Wrapf(sent.error(), "a batch of {} line(s) ({} bytes) was refused: {}",
                            LinesOf(*content), content->Data.size() + MessagesSize(*content)));
  }
  return sent;
}

}  // namespace zelk::plugins::logs::batchprocessor
