// The proxy of a streaming collector: serves the StreamCollector service. Each StreamMetrics call
// runs one stream session (stream_session.h) on threads of its own; Ping, Kill and
// GetConfigPolicy are the common part's.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "zelk-plugin-lib/v1/plugin/proxy.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"
#include "zelk-plugin-lib/v1/plugin/stream_session.h"

namespace zelk::plugin_lib::v1::plugin {

class StreamProxy final
    : public ServiceWithCommonCalls<
          rpc::StreamCollector::WithCallbackMethod_StreamMetrics<rpc::StreamCollector::Service>> {
 public:
  // `max_metrics_buffer` and `max_collect_duration` (above 0) are the initial settings.
  StreamProxy(std::shared_ptr<PluginProxy> common, std::shared_ptr<StreamCollector> plugin,
              int64_t max_metrics_buffer, std::chrono::nanoseconds max_collect_duration);
  // Waits for the threads of every stream; the server must have stopped first.
  ~StreamProxy() override;

  ::grpc::ServerBidiReactor<rpc::CollectArg, rpc::CollectReply>* StreamMetrics(
      ::grpc::CallbackServerContext* ctx) override;
  ::grpc::Status GetMetricTypes(::grpc::ServerContext* ctx, const rpc::GetMetricTypesArg* req,
                                rpc::MetricsReply* reply) override;

  const StreamSettings& settings() const { return settings_; }

 private:
  struct Runner {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<StreamCollector> plugin_;
  StreamSettings settings_;
  std::mutex runners_mu_;
  std::list<Runner> runners_;
};

}  // namespace zelk::plugin_lib::v1::plugin
