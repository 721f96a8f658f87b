#include "zelk-plugin-lib/v2/internal/service/publish_service.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/service/convert.h"
#include "zelk-plugin-lib/v2/internal/service/local_records.h"
#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

namespace rpc = pluginrpc;

class publishingService final : public rpc::PublisherServer {
 public:
  publishingService(const pkg::sync::Context& ctx, std::shared_ptr<PublisherProxy> proxy)
      : proxy(std::move(proxy)),
        ctx(ctx),
        logger(plugins::common::WithCtx(ctx)
                   .With("layer", "lib")
                   .With("module", "plugin-rpc")
                   .With("service", "Publish")) {}

  bool TakesLocalRecords() const override { return true; }

  Result<> Publish(rpc::Publisher_PublishServer& stream) override {
    debug(logger, "GRPC Publish() received");
    rpc::PublishResponse response;
    std::vector<std::shared_ptr<Metric>> metrics;
    std::string task_id;
    // The record converted last, whose tag table the next metric shares when it has the same
    // tags; it stays alive in `metrics` across chunks.
    Metric* before = nullptr;
    std::unique_ptr<grpchan::LocalPayload> local;
    for (;;) {
      auto req = stream.RecvLocal(&local);
      if (!req) {
        if (!req.error().Is(grpchan::Eof())) {
          return Failf("failure when reading from publish stream: {}", req.error().Text());
        }
        break;
      }
      if (logger.Enabled(pkg::log::Level::kDebug)) {
        const auto* records = dynamic_cast<const LocalRecords*>(local.get());
        logger
            .With("length", static_cast<size_t>(req->metric_set_size()) +
                                (records != nullptr ? records->Metrics.size() : 0))
            .Debug("Metrics chunk received from zelk");
      }
      task_id = req->task_id();
      auto& set = *req->mutable_metric_set();
      // Grown by doubling: reserving each chunk's exact size would move the whole list once per
      // chunk, a cost per metric that grows with the batch.
      if (const size_t need = metrics.size() + static_cast<size_t>(set.size());
          need > metrics.capacity()) {
        metrics.reserve(std::max(need, 2 * metrics.capacity()));
      }
      // The records of one chunk share one allocation; each metric handed on keeps it alive.
      auto block = std::make_shared<std::vector<Metric>>(static_cast<size_t>(set.size()));
      for (int i = 0; i < set.size(); ++i) {
        Metric& out = (*block)[static_cast<size_t>(i)];
        if (auto converted = fromGRPCMetric(std::move(*set.Mutable(i)), out, before); !converted) {
          logger.WithError(converted.error()).Error("can't read metric from GRPC stream");
          continue;
        }
        metrics.push_back(std::shared_ptr<Metric>(block, &out));
        before = &out;
      }
      // Its texts are taken; its objects serve a later chunk of an in-process client.
      pluginrpc::KeepSparePublishRequest(std::move(*req));
      // Records a caller in this process converted itself follow the message's own.
      if (auto* records = dynamic_cast<LocalRecords*>(local.get()); records != nullptr) {
        if (const size_t need = metrics.size() + records->Metrics.size();
            need > metrics.capacity()) {
          metrics.reserve(std::max(need, 2 * metrics.capacity()));
        }
        for (auto& m : records->Metrics) {
          if (m) metrics.push_back(std::move(m));
        }
        before = nullptr;
      }
    }
    if (metrics.empty()) {
      logger.Info("nothing to publish, request will be ignored");
      return stream.SendAndClose(response);
    }
    if (logger.Enabled(pkg::log::Level::kDebug)) {
      logger.With("length", metrics.size()).Debug("metric will be published");
    }
    ProcessingStatus status = proxy->RequestPublish(task_id, std::move(metrics), stream.Context());
    response.mutable_warnings()->Reserve(static_cast<int>(status.Warnings.size()));
    for (const Warning& w : status.Warnings) toGRPCWarning(w, response.add_warnings());
    // A failed publish answers with its error alone: a caller of a client stream gets the
    // failure, not the response, so the response is not sent (over the in-process channel a
    // response sent first would be taken for success).
    if (status.Error) return Unexpected(*status.Error);
    return stream.SendAndClose(response);
  }

  rpc::Reply<rpc::LoadPublisherResponse> Load(const pkg::sync::Context&,
                                              const rpc::LoadPublisherRequest& req) override {
    debug(logger.With("task-id", req.task_id()), "GRPC Load() received");
    if (auto loaded = proxy->LoadTask(req.task_id(), req.json_config()); !loaded) {
      return Unexpected(loaded.error());
    }
    return std::make_unique<rpc::LoadPublisherResponse>();
  }

  rpc::Reply<rpc::UnloadPublisherResponse> Unload(const pkg::sync::Context&,
                                                  const rpc::UnloadPublisherRequest& req) override {
    debug(logger.With("task-id", req.task_id()), "GRPC Unload() received");
    if (auto unloaded = proxy->UnloadTask(req.task_id()); !unloaded) {
      return Unexpected(unloaded.error());
    }
    return std::make_unique<rpc::UnloadPublisherResponse>();
  }

  rpc::Reply<rpc::InfoResponse> Info(const pkg::sync::Context&,
                                     const rpc::InfoRequest& req) override {
    debug(logger.With("task-id", req.task_id()), "GRPC Info() received");
    auto info = proxy->CustomInfo(req.task_id());
    if (!info) return Unexpected(info.error());
    auto out = std::make_unique<rpc::InfoResponse>();
    out->set_info(std::move(*info));
    return out;
  }

 private:
  static void debug(const pkg::log::Entry& lg, std::string_view message) {
    if (lg.Enabled(pkg::log::Level::kDebug)) lg.Debug(message);
  }

  const std::shared_ptr<PublisherProxy> proxy;
  const pkg::sync::Context ctx;
  const pkg::log::Entry logger;
};

}  // namespace

std::shared_ptr<pluginrpc::PublisherServer> NewPublishingService(
    const pkg::sync::Context& ctx, std::shared_ptr<PublisherProxy> proxy) {
  return std::make_shared<publishingService>(ctx, std::move(proxy));
}

}  // namespace zelk::plugin_lib::v2::internal::service
