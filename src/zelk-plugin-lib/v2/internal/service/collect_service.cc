/*
 * Serves the Collector calls by passing them to a CollectorProxy and streams back what a collect
 * yields. Collect pulls chunks from the queue that RequestCollect gave it and sends a chunk's
 * metrics, then its warnings, and looks at its error last, so results that came with a failure
 * still reach the caller. sendMetrics carries a reply in one of three ways: records handed over as
 * they are, a heap message moved to a reader in this process, or an arena message for the network.
 * The service's own fields are const, so calls running side by side share nothing that changes
 * here except the proxy.
 */
#include "zelk-plugin-lib/v2/internal/service/collect_service.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "grpchan/metadata.h"
#include "pkg/log/log.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/service/call_log.h"
#include "zelk-plugin-lib/v2/internal/service/convert.h"
#include "zelk-plugin-lib/v2/internal/service/local_records.h"
#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

namespace rpc = pluginrpc;

class collectService final : public rpc::CollectorServer {
 public:
  // A size of 0 must not reach sendMetrics: its slices would be empty and its loop would not
  // advance. It becomes the default of 100 here.
  collectService(const pkg::sync::Context& ctx, std::shared_ptr<CollectorProxy> proxy,
                 uint64_t collectChunkSize)
      : proxy(std::move(proxy)),
        ctx(ctx),
        collectChunkSize(collectChunkSize == 0 ? kDefaultCollectChunkSize : collectChunkSize),
        logger(plugins::common::WithCtx(ctx)
                   .With("layer", "lib")
                   .With("module", "plugin-rpc")
                   .With("service", "Collect")) {}

  // This answers for the service as a whole; sendMetrics still asks the stream of the call through
  // LocalPayloads() before it hands records over.
  bool TakesLocalRecords() const override { return true; }

  Result<> Collect(const rpc::CollectRequest& req, rpc::Collector_CollectServer& stream) override {
    CallLog call(logger.With("task-id", req.task_id()), "Collect");
    ChunkQueue chunks = proxy->RequestCollect(req.task_id());
    for (;;) {
      // Waiting with the stream's context ties the wait to the call: when the caller goes, this
      // returns an error and the queue is read no further.
      auto chunk = chunks.Recv(stream.Context());
      if (!chunk) return Unexpected(chunk.error());
      // An empty value means the queue was closed, which is the normal end of a collect.
      if (!*chunk) return {};
      // The metrics go in by mutable reference and may be moved from, so nothing after this call
      // may read them.
      if (auto sent = sendMetrics(call.lg(), (*chunk)->Metrics, stream); !sent) {
        return Unexpected(Wrapf(sent.error(), "can't send all metrics to zelk: {}"));
      }
      if (auto sent = sendWarnings(call.lg(), (*chunk)->Warnings, stream); !sent) {
        return Unexpected(Wrapf(sent.error(), "can't send all warnings to zelk: {}"));
      }
      // A chunk with 2 metrics, 1 warning and an error gives a reply with the metrics, a reply
      // with the warning, and then the failed call.
      if ((*chunk)->Err) {
        return Unexpected(Wrapf(*(*chunk)->Err, "plugin errored while collecting metrics: {}"));
      }
    }
  }

  rpc::Reply<rpc::LoadCollectorResponse> Load(const pkg::sync::Context&,
                                              const rpc::LoadCollectorRequest& req) override {
    CallLog call(logger.With("task-id", req.task_id()), "Load");
    // The request is const, so the selectors are copied into a vector that can be moved on to
    // LoadTask.
    std::vector<std::string> selectors(req.metric_selectors().begin(),
                                       req.metric_selectors().end());
    if (auto loaded = proxy->LoadTask(req.task_id(), req.json_config(), std::move(selectors));
        !loaded) {
      // The proxy's error goes back without added text, so the caller reads the manager's own
      // wording.
      return Unexpected(loaded.error());
    }
    return std::make_unique<rpc::LoadCollectorResponse>();
  }

  rpc::Reply<rpc::UnloadCollectorResponse> Unload(const pkg::sync::Context&,
                                                  const rpc::UnloadCollectorRequest& req) override {
    CallLog call(logger.With("task-id", req.task_id()), "Unload");
    if (auto unloaded = proxy->UnloadTask(req.task_id()); !unloaded) {
      return Unexpected(unloaded.error());
    }
    return std::make_unique<rpc::UnloadCollectorResponse>();
  }

  rpc::Reply<rpc::InfoResponse> Info(const pkg::sync::Context&,
                                     const rpc::InfoRequest& req) override {
    CallLog call(logger.With("task-id", req.task_id()), "Info");
    auto info = proxy->CustomInfo(req.task_id());
    if (!info) return Unexpected(info.error());
    auto out = std::make_unique<rpc::InfoResponse>();
    out->set_info(std::move(*info));
    return out;
  }

 private:
  // Cuts the metrics into replies in their order: 250 metrics at a chunk size of 100 give 100, 100
  // and 50, and an empty vector sends nothing. The way of sending is chosen anew for each slice,
  // because the local way depends on the values in it. A failed send stops the loop and leaves
  // earlier slices delivered.
  Result<void> sendMetrics(const pkg::log::Entry& lg, std::vector<std::shared_ptr<Metric>>& metrics,
                           rpc::Collector_CollectServer& stream) const {
    // Over the in-process channel a reply built on the heap is handed over whole; a reply that
    // goes through the network is encoded and dropped, so it is built on an arena.
    const grpchan::Peer* peer = grpchan::PeerFromContext(stream.Context());
    // A call without a peer or without an address counts as a network call.
    const bool in_process = peer != nullptr && peer->addr && peer->addr->network == "inproc";
    const bool local = stream.LocalPayloads();
    for (size_t i = 0; i < metrics.size();) {
      const size_t n = std::min<uint64_t>(collectChunkSize, metrics.size() - i);
      // A caller in this process that takes the records converts them itself: the chunk goes
      // beside an empty reply, unless one of its values is one only the protocol's reader checks.
      if (local && std::all_of(metrics.begin() + static_cast<std::ptrdiff_t>(i),
                               metrics.begin() + static_cast<std::ptrdiff_t>(i + n),
                               [](const auto& m) { return TravelsLocally(m->Value_); })) {
        // Moving the pointers leaves null slots in `metrics`; they are not visited again, since i
        // passes them before the send.
        auto records = std::make_unique<LocalRecords>();
        records->Metrics.assign(
            std::make_move_iterator(metrics.begin() + static_cast<std::ptrdiff_t>(i)),
            std::make_move_iterator(metrics.begin() + static_cast<std::ptrdiff_t>(i + n)));
        i += n;
        if (auto sent = stream.SendLocal(rpc::CollectResponse(), std::move(records)); !sent) {
          lg.WithError(sent.error()).Error("can't send metrics chunk over GRPC");
          return sent;
        }
        if (lg.Enabled(pkg::log::Level::kDebug)) {
          lg.With("len", n).Debug("metrics chunk has been sent to zelk");
        }
        continue;
      }
      // One of these two owns the reply in a round, and `reply` merely points at it. Both live
      // inside the loop body, so a reply's memory does not pile up over a long chunk.
      std::optional<google::protobuf::Arena> arena;
      std::unique_ptr<rpc::CollectResponse> heap_reply;
      rpc::CollectResponse* reply = nullptr;
      if (in_process) {
        // The reader in this process gives its spent replies back; their objects are refilled.
        heap_reply = rpc::TakeSpareCollectResponse();
        reply = heap_reply.get();
      } else {
        arena.emplace(ArenaOptions());
        reply = google::protobuf::Arena::CreateMessage<rpc::CollectResponse>(&*arena);
      }
      reply->mutable_metric_set()->Reserve(static_cast<int>(n));
      // The inner loop moves i itself, which is why the outer loop has no increment.
      for (size_t end = i + n; i < end; ++i) {
        // A record the chunk alone holds gives its texts up instead of copying them.
        if (metrics[i].use_count() == 1) {
          toGRPCMetric(std::move(*metrics[i]), reply->add_metric_set());
        } else {
          // Somebody else still holds this record, so it is read and left as it was.
          toGRPCMetric(*metrics[i], reply->add_metric_set());
        }
      }
      // The heap message is given away by move. The arena message belongs to its arena, so it is
      // lent to Send and goes when the arena does at the end of the round.
      auto sent = in_process ? stream.Send(std::move(*heap_reply)) : stream.Send(*reply);
      if (!sent) {
        lg.WithError(sent.error()).Error("can't send metrics chunk over GRPC");
        return sent;
      }
      if (lg.Enabled(pkg::log::Level::kDebug)) {
        lg.With("len", n).Debug("metrics chunk has been sent to zelk");
      }
    }
    return {};
  }

  // Blocks start at 64 KiB and may grow to 1 MiB, so a large reply needs few allocations. Inside
  // the class the plain name ArenaOptions means this function, so the type is written with its
  // namespace.
  static google::protobuf::ArenaOptions ArenaOptions() {
    google::protobuf::ArenaOptions options;
    options.start_block_size = 64 * 1024;
    options.max_block_size = 1024 * 1024;
    return options;
  }

  // Sends the warnings of one chunk in a single reply, whatever their number: collectChunkSize
  // does not apply here. Without warnings no message is sent.
  Result<void> sendWarnings(const pkg::log::Entry& lg, const std::vector<Warning>& warnings,
                            rpc::Collector_CollectServer& stream) const {
    if (warnings.empty()) return {};
    rpc::CollectResponse reply;
    for (const Warning& w : warnings) toGRPCWarning(w, reply.add_warnings());
    if (auto sent = stream.Send(std::move(reply)); !sent) {
      lg.WithError(sent.error()).Error("can't send warnings chunk over GRPC");
      return sent;
    }
    if (lg.Enabled(pkg::log::Level::kDebug)) {
      lg.With("len", warnings.size()).Debug("warnings chunk has been sent to zelk");
    }
    return {};
  }

  const std::shared_ptr<CollectorProxy> proxy;
  const pkg::sync::Context ctx;
  const uint64_t collectChunkSize;
  const pkg::log::Entry logger;
};

}  // namespace

std::shared_ptr<pluginrpc::CollectorServer> NewCollectService(const pkg::sync::Context& ctx,
                                                              std::shared_ptr<CollectorProxy> proxy,
                                                              uint64_t collectChunkSize) {
  return std::make_shared<collectService>(ctx, std::move(proxy), collectChunkSize);
}

}  // namespace zelk::plugin_lib::v2::internal::service
