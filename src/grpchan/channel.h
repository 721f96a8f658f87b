// The contracts that let one set of generated stubs and handlers run over any transport.
//
// A service is described once (`ServiceDesc`: its unary methods and streams with their handler
// entries). The serving side registers an implementation under that description on a
// `ServiceRegistry`; the calling side makes typed stubs over a `Channel`. Two transports offer
// both contracts: the in-process channel (grpchan/inprocgrpc), which copies messages between two
// threads of one process, and the adapters to a gRPC connection and server (grpchan/grpcadapter).
//
//   // serving side
//   pluginrpc::RegisterHandlerController(registry, std::make_shared<MyController>());
//   // calling side
//   auto client = pluginrpc::NewControllerChannelClient(channel);
//   Result<pluginrpc::PingResponse> pong = client->Ping(ctx, {}, {});
//
// Every operation returns its failure as a value; status failures carry a code (grpchan/status.h)
// and the end of a stream is Eof().
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "grpchan/call_options.h"
#include "grpchan/metadata.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zelk::grpchan {

using Message = ::google::protobuf::Message;

// The base every service implementation derives from (virtually, so that one object may serve
// several services).
class Service {
 public:
  virtual ~Service() = default;
};

// Fills a request message that a unary handler entry made.
using Decoder = std::function<Result<>(Message* request)>;

struct UnaryServerInfo {
  // The implementation, as the service's handler type.
  void* server = nullptr;
  std::string_view full_method;
};
using UnaryHandlerFunc =
    std::function<Result<std::unique_ptr<Message>>(const pkg::sync::Context&, const Message&)>;
// Wraps every unary handler of a server: called with the request and the handler to run.
using UnaryServerInterceptor = std::function<Result<std::unique_ptr<Message>>(
    const pkg::sync::Context&, const Message& request, const UnaryServerInfo&,
    const UnaryHandlerFunc& handler)>;

// A unary handler entry: given the implementation (as the service's handler type), the call's
// context, the request's decoder and an interceptor or null, returns the response or an error.
// A null response with no error is a handler's fault that the transport reports.
using UnaryHandler = Result<std::unique_ptr<Message>> (*)(
    void* impl, const pkg::sync::Context& ctx, const Decoder& decode,
    const UnaryServerInterceptor* interceptor);

class ServerStream;
class ClientStream;

// A stream handler entry; the stream ends when it returns.
using StreamHandler = Result<> (*)(void* impl, ServerStream& stream);

struct StreamServerInfo {
  std::string_view full_method;
  bool is_client_stream = false;
  bool is_server_stream = false;
};
using StreamServerInterceptor = std::function<Result<>(
    void* impl, ServerStream& stream, const StreamServerInfo& info, StreamHandler handler)>;

struct MethodDesc {
  std::string_view method_name;
  UnaryHandler handler = nullptr;
};

// Objects of the process itself that travel beside a stream's messages where both ends of the
// stream live in one process and both take them (ClientStream::LocalPayloads): records handed over
// as they are where a message would carry a copy of every text. Each kind of stream defines its
// payloads; a receiver finds its own by their type. No transport between processes carries one.
class LocalPayload {
 public:
  virtual ~LocalPayload() = default;
};

// A stream of a service; also what a caller passes to open it.
struct StreamDesc {
  std::string_view stream_name;
  StreamHandler handler = nullptr;
  bool server_streams = false;
  bool client_streams = false;
  // Whether the implementation (as the service's handler type) takes and sends local payloads on
  // this stream; null for never.
  bool (*takes_local)(void* impl) = nullptr;
};

// The interface an implementation must satisfy: its name, and the cast that finds it in an
// implementation (null when the implementation does not satisfy it).
struct HandlerType {
  std::string_view name;
  void* (*cast)(Service* impl) = nullptr;
};

struct ServiceDesc {
  std::string_view service_name;
  HandlerType handler_type{};
  std::vector<MethodDesc> methods{};
  std::vector<StreamDesc> streams{};
  // The protocol file the service comes from.
  std::string_view metadata;
};

// Where services are registered: the in-process channel or a network server.
class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // Makes `impl` callable under `desc`. Fails with "service %s: handler of type %v does not
  // satisfy %v" or "service %s: handler already registered"; the description must outlive the
  // registry.
  virtual Result<> RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) = 0;
};

// The caller's end of a stream. Destroying it cancels the stream's context, which ends a handler
// that still waits on it.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // The response headers; waits for the handler's first frame. Empty when the stream began with
  // something else.
  virtual Result<Metadata> Header() = 0;
  // The trailers received so far.
  virtual Metadata Trailer() = 0;
  // Ends the request direction; a second call does nothing.
  virtual Result<> CloseSend() = 0;
  virtual const pkg::sync::Context& Context() const = 0;
  virtual Result<> SendMsg(const Message* m) = 0;
  // Sends a message the caller gives up: a transport that would copy it may take it over
  // instead. By default SendMsg.
  virtual Result<> SendMsgOwned(std::unique_ptr<Message> m);
  // Fills `m` with the next response; Eof() at the end of the stream.
  virtual Result<> RecvMsg(Message* m) = 0;

  // Whether both ends take local payloads: the caller asked for them (LocalPayloadsOption) and
  // the handler takes them, over a transport that can carry them. By default false.
  virtual bool LocalPayloads() const { return false; }
  // Sends `m` with `local` beside it (null for none), only where LocalPayloads(); elsewhere a
  // payload is refused with Internal (13). By default SendMsgOwned.
  virtual Result<> SendMsgLocal(std::unique_ptr<Message> m, std::unique_ptr<LocalPayload> local);
  // Fills `m` with the next response and `local` with the payload beside it, or null. By default
  // RecvMsg.
  virtual Result<> RecvMsgLocal(Message* m, std::unique_ptr<LocalPayload>* local);
};

// The handler's end of a stream.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual Result<> SetHeader(const Metadata& md) = 0;
  virtual Result<> SendHeader(const Metadata& md) = 0;
  virtual void SetTrailer(const Metadata& md) = 0;
  virtual const pkg::sync::Context& Context() const = 0;
  virtual Result<> SendMsg(const Message* m) = 0;
  // Sends a message the handler gives up; see ClientStream::SendMsgOwned.
  virtual Result<> SendMsgOwned(std::unique_ptr<Message> m);
  // Fills `m` with the next request; Eof() once the caller closed its direction.
  virtual Result<> RecvMsg(Message* m) = 0;

  // The same three as ClientStream's for the handler's end.
  virtual bool LocalPayloads() const { return false; }
  virtual Result<> SendMsgLocal(std::unique_ptr<Message> m, std::unique_ptr<LocalPayload> local);
  virtual Result<> RecvMsgLocal(Message* m, std::unique_ptr<LocalPayload>* local);
};

// The client side of a connection: what generated stubs call.
class Channel {
 public:
  virtual ~Channel() = default;
  // One unary call to `method` ("/<service>/<method>"); `response` is filled on success.
  virtual Result<> Invoke(const pkg::sync::Context& ctx, std::string_view method,
                          const Message* request, Message* response,
                          const CallOptionList& opts) = 0;
  // Opens a stream described by `desc` to `method`.
  virtual Result<std::unique_ptr<ClientStream>> NewStream(const pkg::sync::Context& ctx,
                                                          const StreamDesc& desc,
                                                          std::string_view method,
                                                          const CallOptionList& opts) = 0;
};

}  // namespace zelk::grpchan
