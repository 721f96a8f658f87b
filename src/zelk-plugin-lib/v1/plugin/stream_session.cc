#include "zelk-plugin-lib/v1/plugin/stream_session.h"

#include <optional>
#include <thread>
#include <utility>

#include <google/protobuf/arena.h>

#include "grpc/common/batch_arena.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "zelk-plugin-lib/v1/plugin/convert.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

namespace log = pkg::log;
namespace sync = pkg::sync;
using pkg::value::Value;
using MetricList = std::vector<Metric>;
using SteadyClock = std::chrono::steady_clock;

void ReceiveTask(StreamSettings& settings, StreamEndpoint& endpoint, const sync::Context& ctx,
                 const sync::Channel<MetricList>& requests, const std::string& task_id) {
  const log::Entry lg = log::Entry().With("_block", "streamRecv").With("task-id", task_id);
  lg.Debug("starting routine for receiving metrics");
  while (!ctx.IsDone()) {
    rpc::CollectArg arg;
    if (!endpoint.Read(&arg)) {
      // The daemon closed its side or the call ended: no request can come any more, so the task
      // ends instead of asking again.
      if (!ctx.IsDone()) lg.Debug("the daemon closed its side of the stream");
      break;
    }
    if (arg.maxmetricsbuffer() > 0) {
      log::Entry()
          .With("option", "max-metrics-buffer")
          .With("value", arg.maxmetricsbuffer())
          .Debug("setting max metrics buffer option");
      settings.max_metrics_buffer.store(arg.maxmetricsbuffer());
    }
    if (arg.maxcollectduration() > 0) {
      const double seconds = static_cast<double>(arg.maxcollectduration()) / 1e9;
      log::Entry()
          .With("option", "max-collect-duration")
          .With("value", pkg::value::Sprint(Value(seconds)) + " seconds")
          .Debug("setting max collect duration option");
      settings.max_collect_duration.store(arg.maxcollectduration());
    }
    if (arg.has_metrics_arg()) {
      MetricList list = ConvertProtoToMetrics(arg.metrics_arg().metrics());
      // A plugin that stopped reading must not keep this task waiting past the call.
      sync::Select().Send(requests, std::move(list)).Done(ctx).Run();
    }
  }
  requests.Close();
}

// The reply being filled, on an arena of its own that is freed once the reply has been written:
// its metrics share the parts they have in common and are written where they are sent from.
class PendingReply {
 public:
  PendingReply() : arena_(zelk::grpc::common::BatchArenaOptions()) { Start(); }

  int size() const { return reply_->metrics_reply().metrics_size(); }
  Result<void> Add(Metric&& m) { return writer_->Add(std::move(m)); }
  // The metrics added before are about to go away.
  void NewBatch() { writer_->NewBatch(); }

  void Send(StreamEndpoint& endpoint, const std::string& task_id) {
    const log::Entry lg = log::Entry().With("_block", "sendReply").With("task-id", task_id);
    const int count = size();
    if (count == 0) {
      lg.Debug("No metrics available to send");
      return;
    }
    if (!endpoint.Write(*reply_)) lg.Error("sending metrics to the stream failed");
    lg.With("count", count).Debug("sending metrics");
    // The write has completed, so nothing reads the reply any more.
    writer_.reset();
    arena_.Reset();
    Start();
  }

 private:
  void Start() {
    reply_ = google::protobuf::Arena::CreateMessage<rpc::CollectReply>(&arena_);
    writer_.emplace(reply_->mutable_metrics_reply()->mutable_metrics());
  }

  google::protobuf::Arena arena_;
  rpc::CollectReply* reply_ = nullptr;
  std::optional<MetricsWriter> writer_;
};

void SendTask(StreamSettings& settings, StreamEndpoint& endpoint, const sync::Context& ctx,
              const sync::Channel<MetricList>& metrics, const std::string& task_id) {
  log::Entry()
      .With("_block", "metricSend")
      .With("task-id", task_id)
      .With("maxMetricsBuffer", settings.max_metrics_buffer.load())
      .With("maxCollectDuration", std::chrono::nanoseconds(settings.max_collect_duration.load()))
      .Debug("starting routine for sending metrics");
  auto next_deadline = [&] {
    return SteadyClock::now() + std::chrono::nanoseconds(settings.max_collect_duration.load());
  };
  PendingReply buffer;
  auto deadline = next_deadline();
  // A plugin that closes its metric queue sends nothing more; the buffer still leaves by time.
  sync::Channel<MetricList> source = metrics;
  for (;;) {
    std::optional<MetricList> list;
    const int which = sync::Select().Done(ctx).Until(deadline).Recv(source, &list).Run();
    if (which == 0) return;  // metrics still buffered go nowhere: the call has ended
    if (which == 1) {
      buffer.Send(endpoint, task_id);
      deadline = next_deadline();
      continue;
    }
    if (!list) {
      source = sync::Channel<MetricList>();
      continue;
    }
    if (list->empty()) continue;
    for (Metric& m : *list) {
      if (auto r = buffer.Add(std::move(m)); !r) {
        log::Entry().WithError(r.error()).Error("can't convert metric to protocol buffer");
        break;
      }
      if (buffer.size() == settings.max_metrics_buffer.load()) buffer.Send(endpoint, task_id);
    }
    buffer.NewBatch();
    if (settings.max_metrics_buffer.load() == 0) {
      buffer.Send(endpoint, task_id);
      deadline = next_deadline();
    }
  }
}

void ErrorTask(StreamEndpoint& endpoint, const sync::Context& ctx,
               const sync::Channel<std::string>& errors) {
  sync::Channel<std::string> source = errors;
  for (;;) {
    std::optional<std::string> text;
    if (sync::Select().Done(ctx).Recv(source, &text).Run() == 0) return;
    if (!text) {
      source = sync::Channel<std::string>();
      continue;
    }
    rpc::CollectReply reply;
    reply.mutable_error()->set_error(std::move(*text));
    if (!endpoint.Write(reply)) {
      log::Entry()
          .With("error", "sending the error reply failed")
          .Error("error during sending stream");
    }
  }
}

}  // namespace

std::string StreamTaskId(bool has_metadata, const std::vector<std::string>& values) {
  if (!has_metadata) {
    log::Entry().Debug("No metadata");
  } else if (values.size() == 1) {
    return values[0];
  } else if (!values.empty()) {
    log::Entry().Debug("Skipping assignment of metadata");
  }
  return "not-set";
}

void RunStreamSession(StreamCollector& plugin, StreamSettings& settings, StreamEndpoint& endpoint,
                      const sync::Context& call, const std::function<void()>& end_call,
                      const std::string& task_id,
                      const std::function<void(const Result<void>&)>& finish) {
  // Every stream has queues of its own, so streams of several tasks never mix.
  sync::Channel<MetricList> requests(0);
  sync::Channel<MetricList> metrics(0);
  sync::Channel<std::string> errors(0);
  const log::Entry guard = log::Entry().With("task-id", task_id);

  std::jthread send = pkg::recovery::Go(
      "stream-send", guard, [&] { SendTask(settings, endpoint, call, metrics, task_id); });
  std::jthread error =
      pkg::recovery::Go("stream-error", guard, [&] { ErrorTask(endpoint, call, errors); });
  std::jthread receive = pkg::recovery::Go(
      "stream-recv", guard, [&] { ReceiveTask(settings, endpoint, call, requests, task_id); });

  Result<void> result = Fail("the plugin's stream ended by a crash");
  pkg::recovery::Set(guard, "StreamMetrics",
                     [&] { result = plugin.StreamMetrics(call, requests, metrics, errors); });
  end_call();
  send.join();
  error.join();
  finish(result);
  receive.join();
}

}  // namespace zelk::plugin_lib::v1::plugin
