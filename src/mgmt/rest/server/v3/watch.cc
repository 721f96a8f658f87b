// GET /v3/tasks/:taskID/watch: the metrics the selected tasks collect, one JSON line each.
//
// The scheduler calls the watch handlers while it holds the one lock of all its watchers, so a
// handler only queues the batch (without waiting) for the stream's single writer, the request's
// own thread. Everything that can go wrong ends the stream: a full queue (a client that does not
// keep up), a failed write (each write is bounded by the server's write limit), a failed flush,
// the client going away, the server stopping, or the stream's time-out. Only the failures are
// logged as errors; a client that leaves (Ctrl-C on a watch) is the stream's ordinary end.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/v1/plugin/response.h"
#include "core/metric/metric.h"
#include "mgmt/rest/api/tasks.h"
#include "mgmt/rest/server/v3/api.h"
#include "mgmt/rest/server/v3/internal.h"
#include "pkg/duration/duration.h"
#include "pkg/json/writer.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "scheduler/watcher.h"

namespace zelk::mgmt::rest::server::v3 {
namespace {

// How long a failed write waits for the server to tell whether the client went away.
constexpr auto kLeaveNotice = std::chrono::milliseconds(500);

struct Batch {
  std::string task_id;
  scheduler::plugin::Metrics metrics;
};

// What the handlers of one stream share with its writer.
struct watchQueue {
  explicit watchQueue(size_t capacity) : batches(capacity) {}

  pkg::sync::Channel<Batch> batches;
  // Closed when a batch found the queue full.
  pkg::sync::Signal overflow;
  // Closed once the writer is done; later batches are dropped.
  pkg::sync::Signal ended;
};

class watchHandler final : public scheduler::TaskWatcherHandler {
 public:
  explicit watchHandler(std::shared_ptr<watchQueue> q) : q_(std::move(q)) {}

  void CatchCollection(const std::string& task_id,
                       const scheduler::plugin::Metrics& metrics) override {
    if (q_->ended.IsClosed()) return;
    if (!q_->batches.TrySend(Batch{task_id, metrics})) q_->overflow.Close();
  }
  // The stream goes on until its time-out or a failure, whatever the task does.
  void CatchTaskDisabled(const std::string&, const std::string&) override {}
  void CatchTaskEnded(const std::string&) override {}
  void CatchTaskStarted(const std::string&) override {}
  void CatchTaskStopped(const std::string&) override {}

 private:
  const std::shared_ptr<watchQueue> q_;
};

// The text of the last timestamp written: the metrics of one collection mostly share theirs.
struct TimestampCache {
  const std::string& Text(pkg::timefmt::TimePoint t) {
    if (!text || t != at) {
      at = t;
      text = pkg::timefmt::FormatRFC3339Nano(t);
    }
    return *text;
  }
  pkg::timefmt::TimePoint at;
  std::optional<std::string> text;
};

// One metric line, with its line feed.
Result<std::string> MetricLine(const core::metric::Metric& m, const std::string& task_id,
                               TimestampCache& times) {
  pkg::json::Writer jw;
  jw.BeginObject();
  jw.Field("namespace", m.Namespace().String());
  jw.Key("data");
  control::v1::plugin::WriteDataJson(jw, m.Data());
  jw.Field("timestamp", times.Text(m.Timestamp()));
  jw.Key("tags");
  if (const auto tags = m.Tags(); tags.empty()) {
    jw.Null();
  } else {
    jw.Put(tags);
  }
  jw.Field("source_task_id", task_id);
  jw.EndObject();
  auto text = std::move(jw).Finish();
  if (text) text->push_back('\n');
  return text;
}

}  // namespace

void apiV3::handleTaskWatch(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  std::chrono::nanoseconds timeout = tuning_.watchDefaultTimeout;
  if (const api::Values q = r.Query(); q.Has("timeout")) {
    if (auto d = pkg::duration::ParseChrono(q.Get("timeout"))) timeout = *d;
  }
  if (!taskManager_) {
    writeError(w, "no task manager is bound", 500);
    return;
  }
  auto queue = std::make_shared<watchQueue>(tuning_.watchQueueBatches);
  const api::TaskMap tasks = taskManager_->GetTasks({std::string(ps.ByName("taskID"))});
  std::vector<std::shared_ptr<scheduler::TaskWatcherCloser>> closers;
  for (const auto& [id, t] : tasks) {
    auto closer = taskManager_->WatchTask(id, std::make_shared<watchHandler>(queue));
    if (!closer) {
      lg_.With("url", WithoutLineBreaks(r.RequestURI()))
          .WithError(closer.error())
          .Error("unable to watch task");
      continue;
    }
    closers.push_back(std::move(*closer));
  }
  if (closers.empty()) {
    if (tasks.empty()) {
      writeError(w, "invalid task id", 400);
    } else {
      writeError(w, "unable to watch tasks", 500);
    }
    return;
  }

  w.LiftWriteLimit();
  w.Headers().Set("Content-Type", "text/x-json-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  w.WriteHeader(200);

  // Writes whole lines in at most three attempts; an error ends the stream.
  auto write_line = [&](std::string_view line) -> std::optional<Error> {
    size_t written = 0;
    for (int attempt = 0; attempt < 3 && written < line.size(); ++attempt) {
      auto n = w.Write(line.substr(written));
      if (lg_.Enabled(pkg::log::Level::kTrace)) {
        lg_.With("real-size", line.size())
            .With("written-size", n ? *n : size_t{0})
            .With("string_buffer", std::string(line))
            .With("error", n ? pkg::value::Value() : pkg::value::Value(n.error()))
            .Trace("Wrote watch stream");
      }
      if (!n) return n.error();
      written += *n;
    }
    if (written < line.size()) {
      return Error(fmt::format("unable to write all bytes to stream (written: {}, expected: {})",
                               written, line.size()));
    }
    return std::nullopt;
  };

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto next_flush = std::chrono::steady_clock::now() + tuning_.watchFlushPeriod;
  const pkg::sync::Context ctx = r.Context();
  std::optional<Error> failure;
  // A client that leaves ends its stream as it should: no failure. A write or flush that fails
  // because of it may come just before the server tells that the client went away.
  bool client_left = false;
  TimestampCache times;
  for (bool done = false; !done && !failure;) {
    // A queue that is never empty must not starve the timers and signals: they are looked at
    // first on every turn.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (auto f = w.Flush(); !f) failure = f.error();
      break;
    }
    if (queue->overflow.IsClosed()) {
      failure = Error("the watch stream's queue is full: the client does not keep up");
      break;
    }
    if (kill_.IsClosed()) {
      (void)w.Flush();
      break;
    }
    if (ctx.IsDone()) {
      client_left = true;
      break;
    }
    if (now >= next_flush) {
      if (auto f = w.Flush(); !f) failure = f.error();
      next_flush = now + tuning_.watchFlushPeriod;
      continue;
    }
    std::optional<Batch> batch;
    switch (pkg::sync::Select()
                .Recv(queue->batches, &batch)
                .Until(deadline)
                .Until(next_flush)
                .Closed(queue->overflow)
                .Closed(kill_)
                .Done(ctx)
                .Run()) {
      case 0: {
        if (!batch) break;
        // The batch's lines go out in one write; a metric that cannot be encoded is left out.
        std::string lines;
        for (const auto& m : batch->metrics) {
          if (!m) continue;
          auto line = MetricLine(*m, batch->task_id, times);
          if (!line) {
            lg_.WithError(line.error()).Error("invalid metric");
            continue;
          }
          lines += *line;
        }
        if (!lines.empty()) failure = write_line(lines);
        break;
      }
      case 1:
        if (auto f = w.Flush(); !f) failure = f.error();
        done = true;
        break;
      case 2:
        if (auto f = w.Flush(); !f) failure = f.error();
        next_flush = std::chrono::steady_clock::now() + tuning_.watchFlushPeriod;
        break;
      case 3:
        failure = Error("the watch stream's queue is full: the client does not keep up");
        break;
      case 4:
        (void)w.Flush();
        done = true;
        break;
      default:
        client_left = true;
        done = true;
        break;
    }
  }
  queue->ended.Close();
  for (auto& c : closers) (void)c->Close();
  if (failure && !client_left && ctx.WaitFor(kLeaveNotice)) client_left = true;
  if (client_left) {
    lg_.With("url", WithoutLineBreaks(r.RequestURI())).Debug("The client left the watch stream");
  } else if (failure) {
    lg_.WithError(*failure).Error("error occurred when sending text stream to user");
  }
}

}  // namespace zelk::mgmt::rest::server::v3
