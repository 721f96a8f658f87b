// The daemon's client of one running plugin of API v1: one connection to the address the plugin
// announced, the service of the plugin's type, and one call, chunked exchange or long-lived
// stream per operation. Callers hold it through the view of the plugin's type.
//
//   auto client = NewCollectorGrpcClient("127.0.0.1:41234", std::chrono::seconds(50), "1.0.1",
//                                        grpc::common::SecurityTLSOff());
//   if (!client) return Fail((*client).error());
//   Result<Metrics> got = (*client)->CollectMetrics(requested);   // streamed for 1.0.1
//   (*client)->Kill("done");
//
// Every call but the metric stream carries a deadline of the client's time-out. The connection
// is made lazily: a plugin that is not there shows up as the failure of the first call. Failures
// of the RPC framework read "rpc error: code = <Code> desc = <message>"; after Kill or Close every
// call fails with "rpc error: code = Canceled desc = grpc: the client connection is closing".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/v1/plugin/config_type.h"
#include "control/v1/plugin/plugin.h"
#include "core/cpolicy/policy.h"
#include "core/ctypes/ctypes.h"
#include "core/metric/metric.h"
#include "grpc/common/security.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"

namespace zelk::control::v1::plugin::client {

using Metrics = std::vector<std::shared_ptr<core::metric::Metric>>;

// The two queues of an open metric stream. Both have capacity 0: the stream's receiver waits
// until the holder takes each batch or error, so the holder reads both until they are closed.
// When the stream ends, exactly one final error arrives on `errors` ("EOF" when the plugin ended
// it normally), and then both queues are closed.
struct MetricStream {
  pkg::sync::Channel<Metrics> metrics;
  pkg::sync::Channel<Error> errors;
};

class PluginClient : public virtual plugin::Plugin {
 public:
  // Closes the connection; calls in progress end with the closed-connection error. A second
  // Close fails with that error.
  virtual Result<void> Close() = 0;
  // GetConfigPolicy (from plugin::Plugin): the plugin's policy; a non-empty error text in the
  // reply is the error.
  // Asks the plugin to exit, then closes the connection whatever the call gave.
  virtual Result<void> Kill(std::string_view reason) = 0;
  // Fails only when the call fails; the reply's error text is not looked at.
  virtual Result<void> Ping() = 0;
  // Does nothing and succeeds; used in place of Ping for a plugin that is not "Unsecure".
  virtual Result<void> SetKey() = 0;
  // The deadline of later calls.
  virtual void SetTimeout(std::chrono::nanoseconds timeout) = 0;
};

class PluginCollectorClient : public virtual PluginClient {
 public:
  // Unary for the RPC versions "1" and "1.0.0", else streamed in chunks; an error chunk gives
  // "at least one error ocurred during collection: <text>" and nothing collected.
  virtual Result<Metrics> CollectMetrics(const Metrics& requested) = 0;
  virtual Result<Metrics> GetMetricTypes(const plugin::ConfigType& config) = 0;
};

class PluginStreamCollectorClient : public virtual PluginClient {
 public:
  virtual Result<Metrics> GetMetricTypes(const plugin::ConfigType& config) = 0;
  // Ends the wait of the current stream's handler; the stream itself goes on until it fails or
  // the connection is closed. Repeated calls do nothing more.
  virtual void Killed() = 0;
  // Opens the bidirectional stream with the metadata "task-id" and no deadline, sends the
  // requested metrics (with "MaxCollectDuration" and "MaxMetricsBuffer" of the first metric's
  // configuration) and returns its queues. Fails with "No metrics requested to stream" for an
  // empty list, without opening anything. When the stream ends the connection is closed.
  virtual Result<MetricStream> StreamMetrics(std::string_view task_id,
                                             const Metrics& requested) = 0;
  // Each sends one request carrying only that item on the open stream; without a stream they do
  // nothing and succeed. A send on an ended stream fails with "EOF".
  virtual Result<void> UpdateCollectDuration(std::chrono::nanoseconds duration) = 0;
  virtual Result<void> UpdateCollectedMetrics(const Metrics& metrics) = 0;
  virtual Result<void> UpdateMetricsBuffer(int64_t size) = 0;
  virtual Result<void> UpdatePluginConfig(std::string_view bytes) = 0;
};

class PluginProcessorClient : public virtual PluginClient {
 public:
  virtual Result<Metrics> Process(const Metrics& metrics,
                                  const core::ctypes::ConfigTable& config) = 0;
};

class PluginPublisherClient : public virtual PluginClient {
 public:
  // Unary for the RPC versions "1" and "1.0.0", else over a client stream in chunks of at most
  // 100 metrics, each with the whole configuration; an error in the final reply gives
  // "At least one error ocurred during publication: <text>".
  virtual Result<void> Publish(const Metrics& metrics, const core::ctypes::ConfigTable& config) = 0;
};

// The constructors, one per plugin type. `address` is "host:port" ("bad address" unless it has
// exactly one ":"; the port is a decimal integer that must fit a 32-bit int, else "port value out
// of bounds for int type"); `api_version` is the canonical text of the plugin's RPC version;
// `security` says how the connection is secured. Nothing is contacted here.
Result<std::unique_ptr<PluginCollectorClient>> NewCollectorGrpcClient(
    std::string_view address, std::chrono::nanoseconds timeout, std::string_view api_version,
    const grpc::common::GRPCSecurity& security);
Result<std::unique_ptr<PluginProcessorClient>> NewProcessorGrpcClient(
    std::string_view address, std::chrono::nanoseconds timeout, std::string_view api_version,
    const grpc::common::GRPCSecurity& security);
Result<std::unique_ptr<PluginPublisherClient>> NewPublisherGrpcClient(
    std::string_view address, std::chrono::nanoseconds timeout, std::string_view api_version,
    const grpc::common::GRPCSecurity& security);
Result<std::unique_ptr<PluginStreamCollectorClient>> NewStreamCollectorGrpcClient(
    std::string_view address, std::chrono::nanoseconds timeout, std::string_view api_version,
    const grpc::common::GRPCSecurity& security);

}  // namespace zelk::control::v1::plugin::client
