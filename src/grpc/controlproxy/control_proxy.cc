/*
 * Carries out plugin operations on another daemon by turning each into a protobuf request, one
 * blocking call and a converted reply. New checks the port and builds the client that a
 * ControlProxy then holds. The methods that go remote build their messages on a local arena, pass
 * them to Invoke with the proxy's timeout, and convert the outcome before the arena is destroyed.
 * A failed call is reported ahead of anything in the reply. The remaining operations return fixed
 * values without touching the client.
 */
#include "grpc/controlproxy/control_proxy.h"

#include <arpa/inet.h>

#include <string>

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>

#include "grpc/common/common_conversions.h"
#include "grpc/common/rpc_error.h"
#include "grpc/controlproxy/rpc/control.grpc.pb.h"
#include "pkg/log/log.h"
#include "pkg/rpcutil/rpcutil.h"

namespace zelk::grpc::controlproxy {

// Keeps the channel beside the stub made from it; proxies share the pair through one shared_ptr,
// so both last as long as the last holder.
struct MetricManagerClient {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::rpc::MetricManager::Stub> stub;
};

namespace {

namespace common = grpc::common;
namespace serror = core::serror;
using Stub = ::rpc::MetricManager::Stub;
using google::protobuf::Arena;

constexpr std::string_view kStreamingNotSupported =
    "Streaming not supported in distributed workflows";

// Judges the text alone and resolves no names: apart from "localhost", a host name counts as
// remote even if it would resolve to 127.0.0.1. The answer only decides whether New logs its
// warning.
bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.y.z
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// One call of the frame every remote operation follows: a deadline counted from now (the
// caller's own cancellation does not reach the call), the call, and the context cancelled on the
// way out.
template <typename Request, typename Reply>
::grpc::Status Invoke(const MetricManagerClient& client,
                      ::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Request&,
                                                     Reply*),
                      const Request& request, Reply* reply, std::chrono::nanoseconds timeout) {
  ::grpc::ClientContext ctx;
  // gRPC takes a point in time, not a duration, so the timeout is added to the clock here, just
  // before the call. The cast is needed because the system clock's tick may be coarser than a
  // nanosecond.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  // Blocks the calling thread until the reply, a failure or the deadline. The raw pointer is taken
  // because unique_ptr has no ->* operator.
  const ::grpc::Status status = (client.stub.get()->*method)(&ctx, request, reply);
  pkg::log::Entry().Debug("Cancelling context");
  // The call has already finished and its status is saved, so cancelling cannot change the result.
  ctx.TryCancel();
  return status;
}

// Keeps the order and any duplicates; an empty list gives an empty vector.
std::vector<Error> PlainErrors(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  std::vector<Error> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// The reply's errors, or one error around the RPC failure.
template <typename Reply>
serror::ZelkErrors ZelkErrorsOf(const ::grpc::Status& status, const Reply& reply) {
  // The reply is not read after a failed call, since its contents then mean nothing.
  if (!status.ok()) return {serror::New(common::RPCError(status))};
  return common::ConvertZelkErrors(reply.errors());
}

}  // namespace

Result<std::shared_ptr<MetricManagerClient>> New(std::string_view host, int64_t port) {
  // Comes before the port check, so a remote host with a bad port logs the warning as well as
  // failing.
  if (!IsLoopback(host)) {
    pkg::log::Entry()
        .With("_module", "controlproxy")
        .With("target", fmt::format("{}:{}", host, port))
        .Warnf("Calls to the remote daemon at {}:{} travel unencrypted (no TLS)", host, port);
  }
  // Checked at 64 bits, before the cast to int below; otherwise 4294967297 could be narrowed to 1
  // and pass as a valid port.
  if (port < 1 || port > 65535) return Failf("invalid port {} for {}", port, host);
  // A colon marks an IPv6 literal, whose own colons would blur with the one before the port: "::1"
  // becomes "[::1]", while a host already in brackets is left alone.
  const bool ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  const std::string dial_host = ipv6 ? fmt::format("[{}]", host) : std::string(host);
  auto channel =
      pkg::rpcutil::GetClientConnectionWithCreds(dial_host, static_cast<int>(port), nullptr);
  if (!channel) return Fail(channel.error());
  auto client = std::make_shared<MetricManagerClient>();
  client->channel = *channel;
  client->stub = ::rpc::MetricManager::NewStub(client->channel);
  return client;
}

// Nothing is contacted here, so success does not show that the other daemon is reachable.
Result<std::shared_ptr<scheduler::plugin::PluginsController>> MakeControlProxy(
    const std::string& host, int port) {
  auto client = New(host, port);
  if (!client) return Fail(client.error());
  return std::make_shared<ControlProxy>(std::move(*client));
}

serror::ZelkErrors ControlProxy::AttachPlugins(const std::string& task_id,
                                               const RequestedMetrics& requested,
                                               const core::SubscribedPlugins& plugins,
                                               const ConfigTree&) {
  // The arena owns both request and reply and frees them on return, so what is returned must be
  // converted into values of its own first.
  Arena arena;
  auto* request = Arena::CreateMessage<::rpc::SubscribeDepsRequest>(&arena);
  common::RequestedToMetric(requested, request->mutable_requested());
  common::ToSubPluginsMsg(plugins, request->mutable_plugins());
  request->set_taskid(task_id);
  auto* reply = Arena::CreateMessage<::rpc::SubscribeDepsReply>(&arena);
  const auto status = Invoke(*Client, &Stub::SubscribeDeps, *request, reply, timeout_);
  return ZelkErrorsOf(status, *reply);
}

MetricsAndErrors ControlProxy::CollectMetrics(const std::string& task_id,
                                              const core::metric::TagsByNamespace& tags) {
  Arena arena;
  auto* request = Arena::CreateMessage<::rpc::CollectMetricsRequest>(&arena);
  request->set_taskid(task_id);
  auto& all_tags = *request->mutable_alltags();
  // Indexing creates the map entry, so a namespace with an empty tag table is still sent, with no
  // entries.
  for (const auto& [ns, table] : tags) {
    ::rpc::Map& map = all_tags[ns];
    for (const auto& [k, v] : table) {
      ::rpc::MapEntry* e = map.add_entries();
      e->set_key(k);
      e->set_value(v);
    }
  }
  auto* reply = Arena::CreateMessage<::rpc::CollectMetricsResponse>(&arena);
  const auto status = Invoke(*Client, &Stub::CollectMetrics, *request, reply, timeout_);
  // The order matters: a failed call is reported first, then errors in the reply, and metrics are
  // converted only when there are neither.
  if (!status.ok()) return {.metrics = {}, .errors = {common::RPCError(status)}};
  if (!reply->errors().empty()) return {.metrics = {}, .errors = PlainErrors(reply->errors())};
  return {.metrics = common::ToCoreMetrics(reply->metrics()), .errors = {}};
}

serror::ZelkErrors ControlProxy::DetachPlugins(const std::string& task_id) {
  Arena arena;
  auto* request = Arena::CreateMessage<::rpc::UnsubscribeDepsRequest>(&arena);
  request->set_taskid(task_id);
  auto* reply = Arena::CreateMessage<::rpc::UnsubscribeDepsReply>(&arena);
  const auto status = Invoke(*Client, &Stub::UnsubscribeDeps, *request, reply, timeout_);
  return ZelkErrorsOf(status, *reply);
}

// Gives a default-constructed object rather than a null pointer, so a caller may dereference the
// result.
Result<std::shared_ptr<const core::TaskDetails>> ControlProxy::GetTaskDetails(const std::string&) {
  return std::make_shared<core::TaskDetail>();
}

Result<void> ControlProxy::LoadPlugin(const std::string&, const std::string&, const std::string&,
                                      core::plugin::PluginType, core::plugin::RuntimeKind,
                                      const pkg::semverutil::Version&) {
  return {};
}

namespace {

// The request of a publish or process call, made on `arena`.
::rpc::PubProcMetricsRequest* PubProcRequest(Arena* arena, const Metrics& metrics,
                                             const core::ctypes::ConfigTable& config,
                                             const std::string& task_id,
                                             const std::string& plugin_name,
                                             const pkg::semverutil::Version& version) {
  // The message belongs to the caller's arena: it must not be deleted, and it is valid only while
  // that arena lives.
  auto* request = Arena::CreateMessage<::rpc::PubProcMetricsRequest>(arena);
  common::NewMetrics(metrics, request->mutable_metrics());
  request->set_pluginname(plugin_name);
  // Only the major number is sent, so 3.2.1 and 3.0.0 both go out as 3.
  request->set_pluginversion(static_cast<int64_t>(version.major));
  request->set_taskid(task_id);
  common::ToConfigMap(config, request->mutable_config());
  return request;
}

}  // namespace

MetricsAndErrors ControlProxy::ProcessMetrics(const Metrics& metrics,
                                              const core::ctypes::ConfigTable& config,
                                              const std::string& task_id,
                                              const std::string& plugin_name,
                                              const pkg::semverutil::Version& version) {
  Arena arena;
  const auto* request = PubProcRequest(&arena, metrics, config, task_id, plugin_name, version);
  auto* reply = Arena::CreateMessage<::rpc::ProcessMetricsReply>(&arena);
  const auto status = Invoke(*Client, &Stub::ProcessMetrics, *request, reply, timeout_);
  if (!status.ok()) return {.metrics = {}, .errors = {common::RPCError(status)}};
  // Unlike CollectMetrics, errors in the reply do not discard the metrics, so a caller must look
  // at both lists.
  return {.metrics = common::ToCoreMetrics(reply->metrics()),
          .errors = PlainErrors(reply->errors())};
}

std::vector<Error> ControlProxy::PublishMetrics(const Metrics& metrics,
                                                const core::ctypes::ConfigTable& config,
                                                const std::string& task_id,
                                                const std::string& plugin_name,
                                                const pkg::semverutil::Version& version) {
  Arena arena;
  const auto* request = PubProcRequest(&arena, metrics, config, task_id, plugin_name, version);
  auto* reply = Arena::CreateMessage<::rpc::ErrorReply>(&arena);
  const auto status = Invoke(*Client, &Stub::PublishMetrics, *request, reply, timeout_);
  // A failed call becomes a single error, so an empty result means that the call succeeded and the
  // reply held no errors.
  if (!status.ok()) return {common::RPCError(status)};
  return PlainErrors(reply->errors());
}

serror::ZelkErrors ControlProxy::ReattachPlugins(const std::string&, const RequestedMetrics&,
                                                 const core::SubscribedPlugins&, const ConfigTree&,
                                                 const std::vector<core::plugin::PluginType>&) {
  return {};
}

MetricsStream ControlProxy::StreamMetrics(const std::string&, const core::metric::TagsByNamespace&,
                                          std::chrono::nanoseconds, int64_t) {
  // The refusal travels in setup_errors, so callers must check that list before using the stream.
  MetricsStream out;
  out.setup_errors.emplace_back(std::string(kStreamingNotSupported));
  return out;
}

serror::ZelkErrors ControlProxy::Validate(const RequestedMetrics& requested,
                                          const core::SubscribedPlugins& plugins, const ConfigTree&,
                                          const std::vector<core::SubscribedPluginAssert>&) {
  Arena arena;
  auto* request = Arena::CreateMessage<::rpc::ValidateDepsRequest>(&arena);
  // The requested metrics go into this request's `metrics` field, where AttachPlugins fills
  // `requested`; both use the same conversion. No task id is sent.
  common::RequestedToMetric(requested, request->mutable_metrics());
  common::ToSubPluginsMsg(plugins, request->mutable_plugins());
  auto* reply = Arena::CreateMessage<::rpc::ValidateDepsReply>(&arena);
  const auto status = Invoke(*Client, &Stub::ValidateDeps, *request, reply, timeout_);
  return ZelkErrorsOf(status, *reply);
}

}  // namespace zelk::grpc::controlproxy
