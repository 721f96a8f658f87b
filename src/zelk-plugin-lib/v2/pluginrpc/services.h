// Plugin protocol v2's three services over any transport: the server interfaces a plugin
// implements, their descriptions and registration, and the typed client stubs the daemon calls.
//
// Serving side (plugin library v2), on a network server or the in-process channel alike:
//
//   class MyPlugin : public pluginrpc::ControllerServer, public pluginrpc::CollectorServer {...};
//   auto plugin = std::make_shared<MyPlugin>();
//   pluginrpc::RegisterHandlerCollector(registry, plugin);
//   pluginrpc::RegisterHandlerController(registry, plugin);
//
// Calling side (plugin control v2), over a gRPC connection (grpchan/grpcadapter) or the
// in-process channel:
//
//   auto collector = pluginrpc::NewCollectorChannelClient(channel);
//   auto stream = collector->Collect(ctx, req, {});
//   while (auto chunk = (*stream)->Recv()) { ... }   // the end arrives as grpchan::Eof()
//
// This layer adds no errors of its own: every failure is the transport's, the decoder's or the
// implementation's, returned unchanged.
#pragma once

#include <memory>

#include "grpchan/call_options.h"
#include "grpchan/channel.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/pluginrpc/plugin_v2.pb.h"

namespace zelk::plugin_lib::v2::pluginrpc {

// The protocol's messages, under this namespace too.
using ::pluginrpc::_legacy_info;
using ::pluginrpc::CollectRequest;
using ::pluginrpc::CollectResponse;
using ::pluginrpc::Histogram;
using ::pluginrpc::InfoRequest;
using ::pluginrpc::InfoResponse;
using ::pluginrpc::KillRequest;
using ::pluginrpc::KillResponse;
using ::pluginrpc::LoadCollectorRequest;
using ::pluginrpc::LoadCollectorResponse;
using ::pluginrpc::LoadPublisherRequest;
using ::pluginrpc::LoadPublisherResponse;
using ::pluginrpc::Metric;
using ::pluginrpc::MetricType;
using ::pluginrpc::MetricValue;
using ::pluginrpc::Namespace;
using ::pluginrpc::PingRequest;
using ::pluginrpc::PingResponse;
using ::pluginrpc::PublishRequest;
using ::pluginrpc::PublishResponse;
using ::pluginrpc::Summary;
using ::pluginrpc::Time;
using ::pluginrpc::UnloadCollectorRequest;
using ::pluginrpc::UnloadCollectorResponse;
using ::pluginrpc::UnloadPublisherRequest;
using ::pluginrpc::UnloadPublisherResponse;
using ::pluginrpc::Warning;

template <typename T>
using Reply = Result<std::unique_ptr<T>>;

// ---- server side ----

// A handler answers with a response or an error; a null response with no error is reported to
// the caller as Internal (13) "handler returned neither error nor response message".
class ControllerServer : public virtual grpchan::Service {
 public:
  virtual Reply<KillResponse> Kill(const pkg::sync::Context& ctx, const KillRequest& req) = 0;
  virtual Reply<PingResponse> Ping(const pkg::sync::Context& ctx, const PingRequest& req) = 0;
};

class Collector_CollectServer : public grpchan::ServerStream {
 public:
  virtual Result<> Send(const CollectResponse& m) = 0;
  // Sends a chunk the handler gives up; the in-process channel then passes it on without a copy.
  virtual Result<> Send(CollectResponse&& m) = 0;
  // Sends a chunk with records of this process beside it; only where LocalPayloads().
  Result<> SendLocal(CollectResponse&& m, std::unique_ptr<grpchan::LocalPayload> local) {
    return SendMsgLocal(std::make_unique<CollectResponse>(std::move(m)), std::move(local));
  }
};

class CollectorServer : public virtual grpchan::Service {
 public:
  // Whether Collect sends records of this process beside its chunks where the caller takes them
  // (grpchan::LocalPayload; the kinds are the implementation's and its callers'). By default no.
  virtual bool TakesLocalRecords() const { return false; }
  // Sends the task's metrics in chunks; the stream ends when it returns.
  virtual Result<> Collect(const CollectRequest& req, Collector_CollectServer& stream) = 0;
  virtual Reply<InfoResponse> Info(const pkg::sync::Context& ctx, const InfoRequest& req) = 0;
  virtual Reply<LoadCollectorResponse> Load(const pkg::sync::Context& ctx,
                                            const LoadCollectorRequest& req) = 0;
  virtual Reply<UnloadCollectorResponse> Unload(const pkg::sync::Context& ctx,
                                                const UnloadCollectorRequest& req) = 0;
};

class Publisher_PublishServer : public grpchan::ServerStream {
 public:
  // The next chunk; grpchan::Eof() once the caller closed its side.
  virtual Result<PublishRequest> Recv() = 0;
  // The same, with the payload that came beside the chunk, or null.
  Result<PublishRequest> RecvLocal(std::unique_ptr<grpchan::LocalPayload>* local) {
    PublishRequest m;
    if (auto got = RecvMsgLocal(&m, local); !got) return Fail(got.error());
    return m;
  }
  // The one response; call it once, before Publish returns.
  virtual Result<> SendAndClose(const PublishResponse& m) = 0;
};

class PublisherServer : public virtual grpchan::Service {
 public:
  // Whether Publish takes records of this process beside the chunks where the caller sends them.
  // By default no.
  virtual bool TakesLocalRecords() const { return false; }
  virtual Reply<InfoResponse> Info(const pkg::sync::Context& ctx, const InfoRequest& req) = 0;
  virtual Reply<LoadPublisherResponse> Load(const pkg::sync::Context& ctx,
                                            const LoadPublisherRequest& req) = 0;
  virtual Result<> Publish(Publisher_PublishServer& stream) = 0;
  virtual Reply<UnloadPublisherResponse> Unload(const pkg::sync::Context& ctx,
                                                const UnloadPublisherRequest& req) = 0;
};

// The descriptions: "pluginrpc.Controller" (Ping, Kill), "pluginrpc.Collector" (Load, Unload,
// Info; stream Collect, server streams) and "pluginrpc.Publisher" (Load, Unload, Info; stream
// Publish, client streams), each from "plugin_v2.proto".
const grpchan::ServiceDesc& Controller_ServiceDesc();
const grpchan::ServiceDesc& Collector_ServiceDesc();
const grpchan::ServiceDesc& Publisher_ServiceDesc();

Result<> RegisterHandlerController(grpchan::ServiceRegistry& registry,
                                   std::shared_ptr<ControllerServer> srv);
Result<> RegisterHandlerCollector(grpchan::ServiceRegistry& registry,
                                  std::shared_ptr<CollectorServer> srv);
Result<> RegisterHandlerPublisher(grpchan::ServiceRegistry& registry,
                                  std::shared_ptr<PublisherServer> srv);

// The handler entries of the descriptions, called by the registry that holds them.
using UnaryReply = Result<std::unique_ptr<grpchan::Message>>;
UnaryReply Controller_Ping_Handler(void* srv, const pkg::sync::Context& ctx,
                                   const grpchan::Decoder& dec,
                                   const grpchan::UnaryServerInterceptor* interceptor);
UnaryReply Controller_Kill_Handler(void* srv, const pkg::sync::Context& ctx,
                                   const grpchan::Decoder& dec,
                                   const grpchan::UnaryServerInterceptor* interceptor);
UnaryReply Collector_Load_Handler(void* srv, const pkg::sync::Context& ctx,
                                  const grpchan::Decoder& dec,
                                  const grpchan::UnaryServerInterceptor* interceptor);
UnaryReply Collector_Unload_Handler(void* srv, const pkg::sync::Context& ctx,
                                    const grpchan::Decoder& dec,
                                    const grpchan::UnaryServerInterceptor* interceptor);
UnaryReply Collector_Info_Handler(void* srv, const pkg::sync::Context& ctx,
                                  const grpchan::Decoder& dec,
                                  const grpchan::UnaryServerInterceptor* interceptor);
Result<> Collector_Collect_Handler(void* srv, grpchan::ServerStream& stream);
UnaryReply Publisher_Load_Handler(void* srv, const pkg::sync::Context& ctx,
                                  const grpchan::Decoder& dec,
                                  const grpchan::UnaryServerInterceptor* interceptor);
UnaryReply Publisher_Unload_Handler(void* srv, const pkg::sync::Context& ctx,
                                    const grpchan::Decoder& dec,
                                    const grpchan::UnaryServerInterceptor* interceptor);
UnaryReply Publisher_Info_Handler(void* srv, const pkg::sync::Context& ctx,
                                  const grpchan::Decoder& dec,
                                  const grpchan::UnaryServerInterceptor* interceptor);
Result<> Publisher_Publish_Handler(void* srv, grpchan::ServerStream& stream);

// ---- client side ----

using grpchan::CallOptionList;

class ControllerClient {
 public:
  virtual ~ControllerClient() = default;
  virtual Result<KillResponse> Kill(const pkg::sync::Context& ctx, const KillRequest& in,
                                    const CallOptionList& opts) = 0;
  virtual Result<PingResponse> Ping(const pkg::sync::Context& ctx, const PingRequest& in,
                                    const CallOptionList& opts) = 0;
};

class Collector_CollectClient : public grpchan::ClientStream {
 public:
  // The next chunk; grpchan::Eof() at the end of the stream.
  virtual Result<CollectResponse> Recv() = 0;
  // The same, with the payload that came beside the chunk, or null.
  Result<CollectResponse> RecvLocal(std::unique_ptr<grpchan::LocalPayload>* local) {
    CollectResponse m;
    if (auto got = RecvMsgLocal(&m, local); !got) return Fail(got.error());
    return m;
  }
};

class CollectorClient {
 public:
  virtual ~CollectorClient() = default;
  // Sends the request and closes the sending side; the chunks come from the stream's Recv.
  virtual Result<std::unique_ptr<Collector_CollectClient>> Collect(const pkg::sync::Context& ctx,
                                                                   const CollectRequest& in,
                                                                   const CallOptionList& opts) = 0;
  virtual Result<InfoResponse> Info(const pkg::sync::Context& ctx, const InfoRequest& in,
                                    const CallOptionList& opts) = 0;
  virtual Result<LoadCollectorResponse> Load(const pkg::sync::Context& ctx,
                                             const LoadCollectorRequest& in,
                                             const CallOptionList& opts) = 0;
  virtual Result<UnloadCollectorResponse> Unload(const pkg::sync::Context& ctx,
                                                 const UnloadCollectorRequest& in,
                                                 const CallOptionList& opts) = 0;
};

class Publisher_PublishClient : public grpchan::ClientStream {
 public:
  virtual Result<> Send(const PublishRequest& m) = 0;
  // Sends a chunk the caller gives up; the in-process channel then passes it on without a copy.
  virtual Result<> Send(PublishRequest&& m) = 0;
  // Sends a chunk with records of this process beside it; only where LocalPayloads().
  Result<> SendLocal(PublishRequest&& m, std::unique_ptr<grpchan::LocalPayload> local) {
    return SendMsgLocal(std::make_unique<PublishRequest>(std::move(m)), std::move(local));
  }
  // Closes the sending side and returns the plugin's one response.
  virtual Result<PublishResponse> CloseAndRecv() = 0;
};

class PublisherClient {
 public:
  virtual ~PublisherClient() = default;
  virtual Result<InfoResponse> Info(const pkg::sync::Context& ctx, const InfoRequest& in,
                                    const CallOptionList& opts) = 0;
  virtual Result<LoadPublisherResponse> Load(const pkg::sync::Context& ctx,
                                             const LoadPublisherRequest& in,
                                             const CallOptionList& opts) = 0;
  // Opens the stream; nothing is sent yet.
  virtual Result<std::unique_ptr<Publisher_PublishClient>> Publish(const pkg::sync::Context& ctx,
                                                                   const CallOptionList& opts) = 0;
  virtual Result<UnloadPublisherResponse> Unload(const pkg::sync::Context& ctx,
                                                 const UnloadPublisherRequest& in,
                                                 const CallOptionList& opts) = 0;
};

// Clients that hold the channel and nothing else; making one opens nothing and cannot fail. One
// client serves calls from several threads at once.
std::unique_ptr<ControllerClient> NewControllerChannelClient(std::shared_ptr<grpchan::Channel> ch);
std::unique_ptr<CollectorClient> NewCollectorChannelClient(std::shared_ptr<grpchan::Channel> ch);
std::unique_ptr<PublisherClient> NewPublisherChannelClient(std::shared_ptr<grpchan::Channel> ch);

}  // namespace zelk::plugin_lib::v2::pluginrpc
