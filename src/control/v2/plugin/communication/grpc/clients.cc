#include "control/v2/plugin/communication/grpc/clients.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "control/v2/plugin/communication/grpc/conversion.h"
#include "control/v2/plugin/communication/grpc/record_blocks.h"
#include "control/v2/plugin/communication/grpc/tracing.h"
#include "grpc/common/message_codec.h"
#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "zelk-plugin-lib/v2/internal/service/local_records.h"
#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

namespace zelk::control::v2::plugin::communication::grpc {

namespace rpc = plugin_lib::v2::pluginrpc;
namespace plib = plugin_lib::v2::internal;
namespace sync = pkg::sync;
namespace log = pkg::log;
using std::chrono::nanoseconds;

namespace {

log::Entry GrpcLog() { return log::Entry().With("_module", "grpc"); }

// Appends the records a plugin in this process handed over beside a response, each converted
// once (fromLocalRecord).
void TakeLocal(plib::service::LocalRecords& records, Metrics& metrics, LocalTags& tags,
               size_t* bytes) {
  auto block = TakeRecordBlock(records.Metrics.size());
  size_t used = 0;
  for (auto& in : records.Metrics) {
    if (!in) continue;
    metric::Metric& out = (*block)[used++];
    // A record the chunk alone holds gives its texts up.
    fromLocalRecord(*in, in.use_count() == 1, out, tags);
    if (bytes != nullptr) *bytes += HeldBytes(out);
    metrics.push_back(std::shared_ptr<metric::Metric>(block, &out));
  }
}

// Appends the metrics and warnings of one response, and the records beside it (`local`, or null);
// metrics that do not convert are logged and left out. A metric with the same tags as the one
// before shares its table (`tags`). With `bytes`, adds what the metrics taken hold (HeldBytes).
void TakeResponse(rpc::CollectResponse&& resp, grpchan::LocalPayload* local, Metrics& metrics,
                  Warnings& warnings, LocalTags& tags, size_t* bytes = nullptr) {
  auto& set = *resp.mutable_metric_set();
  auto* records = dynamic_cast<plib::service::LocalRecords*>(local);
  // Grown by doubling: reserving each chunk's exact size would move the whole list once per
  // chunk, a cost per metric that grows with the batch.
  if (const size_t need = metrics.size() + static_cast<size_t>(set.size()) +
                          (records != nullptr ? records->Metrics.size() : 0);
      need > metrics.capacity()) {
    metrics.reserve(std::max(need, 2 * metrics.capacity()));
  }
  metric::SharedTags& last = tags.last;
  // The records of one response share one block; each metric handed out keeps it alive, and the
  // block is refilled by a later response once none is left.
  // A response of warnings alone, or one with records beside it, takes no block.
  std::shared_ptr<std::vector<metric::Metric>> block;
  if (!set.empty()) block = TakeRecordBlock(static_cast<size_t>(set.size()));
  for (int i = 0; i < set.size(); ++i) {
    metric::Metric& out = (*block)[static_cast<size_t>(i)];
    if (auto err = toCoreMetric(std::move(*set.Mutable(i)), out, &last)) {
      GrpcLog().WithError(*err).Warn("invalid metric received");
      continue;
    }
    if (!out.Tags_.SharesWith(last)) {
      last = out.Tags_;
      tags.last_source = nullptr;
    }
    if (bytes != nullptr) *bytes += HeldBytes(out);
    metrics.push_back(std::shared_ptr<metric::Metric>(block, &out));
  }
  if (records != nullptr) TakeLocal(*records, metrics, tags, bytes);
  for (auto& w : *resp.mutable_warnings()) {
    warnings.push_back(Warning{.Message = std::move(*w.mutable_message()),
                               .Timestamp = ::zelk::grpc::common::ReadTime(w.timestamp())});
  }
  // Its texts are taken; its objects serve the next reply an in-process plugin builds.
  plugin_lib::v2::pluginrpc::KeepSpareCollectResponse(std::move(resp));
}

Warnings TakeWarnings(rpc::PublishResponse& resp) {
  Warnings out;
  out.reserve(static_cast<size_t>(resp.warnings_size()));
  for (auto& w : *resp.mutable_warnings()) {
    out.push_back(Warning{.Message = std::move(*w.mutable_message()),
                          .Timestamp = ::zelk::grpc::common::ReadTime(w.timestamp())});
  }
  return out;
}

// One unary call with the client's time-out and a trace named `request`.
template <typename F>
auto Call(ClientConn& conn, std::string_view request, nanoseconds timeout, F&& call) {
  CallTrace trace(request, conn);
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), timeout);
  auto r = call(ctx);
  cancel();
  if (!r) {
    trace.SetError(r.error());
  } else if (trace.active()) {
    trace.SetResponse(r->ShortDebugString());
  }
  return r;
}

Result<> LoadCollector(rpc::CollectorClient& client, ClientConn& conn, nanoseconds timeout,
                       const std::string& task_id, const std::string& json_config,
                       const std::vector<std::string>& selectors) {
  rpc::LoadCollectorRequest req;
  req.set_task_id(task_id);
  req.set_json_config(json_config);
  for (const auto& s : selectors) req.add_metric_selectors(s);
  auto r = Call(conn, "Load", timeout,
                [&](const sync::Context& ctx) { return client.Load(ctx, req, {}); });
  if (!r) return Fail(Wrapf(r.error(), "couldn't receive GRPC load response from plugin: {}"));
  return {};
}

template <typename Client, typename Request>
Result<> Unload(Client& client, ClientConn& conn, nanoseconds timeout, const std::string& task_id) {
  Request req;
  req.set_task_id(task_id);
  auto r = Call(conn, "Unload", timeout,
                [&](const sync::Context& ctx) { return client.Unload(ctx, req, {}); });
  if (!r) return Fail(Wrapf(r.error(), "couldn't receive GRPC unload response from plugin: {}"));
  return {};
}

template <typename Client>
Result<std::string> Info(Client& client, ClientConn& conn, nanoseconds timeout,
                         const std::string& task_id) {
  rpc::InfoRequest req;
  req.set_task_id(task_id);
  auto r = Call(conn, "Info", timeout,
                [&](const sync::Context& ctx) { return client.Info(ctx, req, {}); });
  const log::Entry lg = GrpcLog();
  if (lg.Enabled(log::Level::kTrace)) {
    lg.With("error", r ? std::string() : r.error().Text())
        .Tracef("Done gRPC Info / {}", r ? r->ShortDebugString() : std::string("<nil>"));
  }
  if (!r) return Fail(Wrapf(r.error(), "couldn't receive GRPC info response from plugin: {}"));
  return std::move(*r->mutable_info());
}

}  // namespace

// ---- Collector ----

Collector::Collector(std::shared_ptr<ClientConn> conn, nanoseconds timeout,
                     const base::ReloadableCollector* previous)
    : store_(previous),
      collectorClient_(rpc::NewCollectorChannelClient(conn)),
      conn_(std::move(conn)),
      timeout_(timeout) {}

CollectResult Collector::Collect(const std::string& task_id) {
  CollectResult out;
  CallTrace trace("Collect", *conn_);
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), timeout_);
  rpc::CollectRequest req;
  req.set_task_id(task_id);
  {
    // A plugin in this process hands its records over as they are.
    auto stream = collectorClient_->Collect(ctx, req, {grpchan::LocalPayloadsOption()});
    if (!stream) {
      trace.SetError(stream.error());
      out.error = Wrapf(stream.error(), "couldn't receive GRPC collect response from plugin: {}");
      cancel();
      return out;
    }
    if (trace.active()) trace.SetResponse("collect stream");
    LocalTags tags;
    std::unique_ptr<grpchan::LocalPayload> local;
    for (;;) {
      auto resp = (*stream)->RecvLocal(&local);
      if (!resp) {
        if (!resp.error().Is(grpchan::Eof())) {
          trace.SetError(resp.error());
          out.error = Wrapf(resp.error(), "error when receiving part of GRPC collect response: {}");
        }
        break;
      }
      TakeResponse(std::move(*resp), local.get(), out.metrics, out.warnings, tags);
    }
  }
  cancel();
  return out;
}

Result<> Collector::Load(const std::string& task_id, const std::string& json_config,
                         const std::vector<std::string>& selectors) {
  return LoadCollector(*collectorClient_, *conn_, timeout_, task_id, json_config, selectors);
}

Result<> Collector::Unload(const std::string& task_id) {
  return grpc::Unload<rpc::CollectorClient, rpc::UnloadCollectorRequest>(*collectorClient_, *conn_,
                                                                         timeout_, task_id);
}

Result<std::string> Collector::Info(const std::string& task_id) {
  return grpc::Info(*collectorClient_, *conn_, timeout_, task_id);
}

// ---- Streamer ----

// The cancel handles of the streams still running, and which one is the latest.
struct Streamer::Streams {
  std::mutex mu;
  uint64_t next_id = 0;
  std::optional<uint64_t> latest;
  std::map<uint64_t, sync::CancelFunc> running;

  void Done(uint64_t id) {
    std::lock_guard lock(mu);
    running.erase(id);
  }
};

Streamer::Streamer(std::shared_ptr<ClientConn> conn, nanoseconds timeout,
                   const base::ReloadableCollector* previous)
    : store_(previous),
      collectorClient_(rpc::NewCollectorChannelClient(conn)),
      conn_(std::move(conn)),
      timeout_(timeout),
      streams_(std::make_shared<Streams>()) {}

Streamer::~Streamer() {
  std::map<uint64_t, sync::CancelFunc> running;
  {
    std::lock_guard lock(streams_->mu);
    running.swap(streams_->running);
  }
  for (auto& [id, cancel] : running) cancel();
}

void Streamer::cancelStreamFn() {
  sync::CancelFunc cancel;
  {
    std::lock_guard lock(streams_->mu);
    if (!streams_->latest) return;
    auto it = streams_->running.find(*streams_->latest);
    if (it == streams_->running.end()) return;
    cancel = it->second;
  }
  cancel();
}

namespace {

// Hands `v` to the consumer of `ch`, or gives up when the stream's context ends (then only a
// consumer already waiting takes it).
template <typename T>
bool Put(const sync::Channel<T>& ch, T v, const sync::Context& ctx) {
  if (ctx.IsDone()) return ch.TrySend(std::move(v));
  bool sent = false;
  if (sync::Select().Send(ch, std::move(v), &sent).Done(ctx).Run() != 0) return false;
  return sent;
}

// Appends `items` to `q`, waiting while it is full, or gives up when the stream's context ends
// (then only room already there takes them).
bool PutAll(const MetricQueue& q, Metrics items, size_t bytes, const sync::Context& ctx) {
  if (ctx.IsDone()) return q.TrySendAll(items, bytes);
  if (q.TrySendAll(items, bytes)) return true;
  bool sent = false;
  if (sync::Select().SendBatch(q, &items, bytes, &sent).Done(ctx).Run() != 0) return false;
  return sent;
}

}  // namespace

Result<StreamQueues> Streamer::Stream(const std::string& task_id) {
  CallTrace trace("Stream", *conn_);
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  StreamQueues queues{.metrics = MetricQueue(kStreamQueueLimits),
                      .warnings = sync::Channel<Warnings>(0),
                      .errors = sync::Channel<std::optional<Error>>(0),
                      .cancel = cancel};
  uint64_t id = 0;
  {
    std::lock_guard lock(streams_->mu);
    id = streams_->next_id++;
    streams_->latest = id;
    streams_->running.emplace(id, cancel);
  }
  if (trace.active()) trace.SetResponse("collect stream");
  pkg::recovery::GoDetached(
      "stream-reader", GrpcLog(),
      [client = collectorClient_, streams = streams_, id, ctx = ctx, cancel = cancel, queues,
       task_id] {
        rpc::CollectRequest req;
        req.set_task_id(task_id);
        std::optional<Error> end;
        bool hand_end = true;
        if (auto stream = client->Collect(ctx, req, {grpchan::LocalPayloadsOption()}); !stream) {
          end = stream.error();
        } else {
          std::unique_ptr<grpchan::LocalPayload> local;
          for (;;) {
            auto resp = (*stream)->RecvLocal(&local);
            if (!resp) {
              if (!resp.error().Is(grpchan::Eof())) end = resp.error();
              break;
            }
            Metrics metrics;
            Warnings warnings;
            size_t bytes = 0;
            LocalTags tags;  // batches are tagged on another thread
            TakeResponse(std::move(*resp), local.get(), metrics, warnings, tags, &bytes);
            local.reset();
            // While the consumer is busy, the metrics of the responses that come meanwhile join
            // one batch; a full queue holds this reader, and so the plugin, back.
            if ((!metrics.empty() && !PutAll(queues.metrics, std::move(metrics), bytes, ctx)) ||
                (!warnings.empty() && !Put(queues.warnings, std::move(warnings), ctx))) {
              hand_end = false;  // the stream was ended from our side; nobody waits for it
              break;
            }
          }
        }
        // The metrics end first, so that their consumer has every one of them before the end.
        queues.metrics.Close();
        if (hand_end) Put(queues.errors, std::move(end), ctx);
        cancel();
        queues.warnings.Close();
        queues.errors.Close();
        streams->Done(id);
      });
  return queues;
}

Result<> Streamer::Load(const std::string& task_id, const std::string& json_config,
                        const std::vector<std::string>& selectors) {
  return LoadCollector(*collectorClient_, *conn_, timeout_, task_id, json_config, selectors);
}

Result<> Streamer::Unload(const std::string& task_id) {
  return grpc::Unload<rpc::CollectorClient, rpc::UnloadCollectorRequest>(*collectorClient_, *conn_,
                                                                         timeout_, task_id);
}

Result<std::string> Streamer::Info(const std::string& task_id) {
  return grpc::Info(*collectorClient_, *conn_, timeout_, task_id);
}

// ---- Publisher ----

Publisher::Publisher(std::shared_ptr<ClientConn> conn, nanoseconds timeout,
                     const base::ReloadablePublisher* previous)
    : store_(previous),
      publisherClient_(rpc::NewPublisherChannelClient(conn)),
      conn_(std::move(conn)),
      timeout_(timeout) {}

Result<Warnings> Publisher::Publish(const std::string& task_id, const CoreMetrics& metrics) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), timeout_);
  auto out = publish(task_id, metrics, ctx);
  cancel();
  return out;
}

Result<Warnings> Publisher::PublishUntil(const std::string& task_id, const CoreMetrics& metrics,
                                         const sync::Context& until) {
  auto [ctx, cancel] = sync::WithCancel(until);
  auto out = publish(task_id, metrics, ctx);
  cancel();
  return out;
}

Result<Warnings> Publisher::publish(const std::string& task_id, const CoreMetrics& metrics,
                                    const sync::Context& ctx) {
  CallTrace trace("Publish", *conn_);
  Result<Warnings> out;
  {
    auto stream = publisherClient_->Publish(ctx, {grpchan::LocalPayloadsOption()});
    if (!stream) {
      trace.SetError(stream.error());
      return Fail(stream.error());
    }
    if (trace.active()) trace.SetResponse("publish stream");
    // Over TCP each chunk is built on an arena of its own and encoded when sent; in process a
    // heap chunk is handed over whole, without a copy, and the publishing service gives it back
    // cleared for a later chunk to fill.
    const bool on_arena = conn_->Transport() != "channels";
    const int first_size = static_cast<int>(std::min<size_t>(metrics.size(), kPublishChunkSize));
    std::optional<google::protobuf::Arena> arena;
    std::unique_ptr<rpc::PublishRequest> heap_chunk;
    rpc::PublishRequest* chunk = nullptr;
    auto new_chunk = [&] {
      if (on_arena) {
        arena.reset();
        arena.emplace();
        chunk = google::protobuf::Arena::CreateMessage<rpc::PublishRequest>(&*arena);
      } else {
        heap_chunk = rpc::TakeSparePublishRequest();
        chunk = heap_chunk.get();
      }
      chunk->set_task_id(task_id);
      chunk->mutable_metric_set()->Reserve(first_size);
    };
    new_chunk();
    auto send = [&]() -> Result<> {
      auto sent = on_arena ? (*stream)->Send(*chunk) : (*stream)->Send(std::move(*heap_chunk));
      new_chunk();
      return sent;
    };
    // A plugin in this process that takes records gets the daemon's records converted once into
    // its own, beside a message that carries the task alone. A record that has to go inside a
    // message (toLocalRecord) does, as over the network; the two kinds alternate in order.
    const bool local = (*stream)->LocalPayloads();
    std::unique_ptr<plib::service::LocalRecords> records;
    std::shared_ptr<std::vector<plib::Metric>> block;
    size_t used = 0;
    plib::Metric* before = nullptr;
    LocalSources sources;
    auto send_local = [&]() -> Result<> {
      if (!records || records->Metrics.empty()) return {};
      rpc::PublishRequest req;
      req.set_task_id(task_id);
      auto sent = (*stream)->SendLocal(std::move(req), std::move(records));
      records.reset();
      before = nullptr;
      sources = LocalSources();
      return sent;
    };
    for (const auto& m : metrics) {
      if (local && m) {
        if (!block || used == block->size()) {
          block = TakeLibraryRecordBlock(metrics.size());
          used = 0;
        }
        plib::Metric& rec = (*block)[used];
        if (toLocalRecord(*m, rec, before, sources)) {
          if (chunk->metric_set_size() > 0) {
            if (auto sent = send(); !sent) {
              trace.SetError(sent.error());
              out = Fail(sent.error());
              break;
            }
          }
          if (!records) {
            records = std::make_unique<plib::service::LocalRecords>();
            records->Metrics.reserve(metrics.size());
          }
          records->Metrics.push_back(std::shared_ptr<plib::Metric>(block, &rec));
          ++used;
          before = &rec;
          continue;
        }
        rec = plib::Metric();
        if (auto sent = send_local(); !sent) {
          trace.SetError(sent.error());
          out = Fail(sent.error());
          break;
        }
      }
      auto* slot = chunk->add_metric_set();
      Result<> converted = m ? fromCoreMetric(*m, slot) : Fail("no metric given");
      if (!converted) {
        chunk->mutable_metric_set()->RemoveLast();
        GrpcLog()
            .With("request", "Publish")
            .With("request-id", NewRequestID())
            .With("conn-state", String(conn_->GetState()))
            .With("ns", m ? m->Namespace().String() : std::string())
            .With("grpc-transport", conn_->Transport())
            .WithError(converted.error())
            .Warn("Metric won't be published");
        continue;
      }
      if (chunk->metric_set_size() == kPublishChunkSize) {
        if (auto sent = send(); !sent) {
          trace.SetError(sent.error());
          out = Fail(sent.error());
          break;
        }
      }
    }
    if (out) {
      if (auto sent = send_local(); !sent) {
        trace.SetError(sent.error());
        out = Fail(sent.error());
      }
    }
    if (out && chunk->metric_set_size() > 0) {
      if (auto sent = send(); !sent) {
        trace.SetError(sent.error());
        out = Fail(sent.error());
      }
    }
    if (out) {
      auto resp = (*stream)->CloseAndRecv();
      if (!resp) {
        trace.SetError(resp.error());
        out = Fail(resp.error());
      } else {
        out = TakeWarnings(*resp);
      }
    }
  }
  return out;
}

Result<> Publisher::Load(const std::string& task_id, const std::string& json_config) {
  rpc::LoadPublisherRequest req;
  req.set_task_id(task_id);
  req.set_json_config(json_config);
  auto r = Call(*conn_, "Load", timeout_,
                [&](const sync::Context& ctx) { return publisherClient_->Load(ctx, req, {}); });
  if (!r) return Fail(Wrapf(r.error(), "couldn't receive GRPC load response from plugin: {}"));
  return {};
}

Result<> Publisher::Unload(const std::string& task_id) {
  return grpc::Unload<rpc::PublisherClient, rpc::UnloadPublisherRequest>(*publisherClient_, *conn_,
                                                                         timeout_, task_id);
}

Result<std::string> Publisher::Info(const std::string& task_id) {
  return grpc::Info(*publisherClient_, *conn_, timeout_, task_id);
}

}  // namespace zelk::control::v2::plugin::communication::grpc
