/*
 * Binds three plugin services to a message transport in both directions. On the serving side, a
 * registration hands the registry a static description, whose cast and handler entries turn an
 * untyped service pointer back into the typed server and run its method. Unary calls all pass
 * through one decode-and-dispatch template, while the two streaming calls wrap the transport's
 * stream in a typed adapter for the length of the call. On the calling side, stubs hold a shared
 * channel and either invoke a unary path or open a stream described by the same descriptions.
 * Method paths are written out in the handlers and stubs, so they have to agree with the service
 * and method names in the descriptions.
 */
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

#include <string_view>
#include <utility>

#include "grpchan/status.h"

namespace zelk::plugin_lib::v2::pluginrpc {

namespace {

using grpchan::Message;
using SyncContext = pkg::sync::Context;

// Shared by the three descriptions, so their metadata always names the same file.
constexpr std::string_view kProtoFile = "plugin_v2.proto";

// The unary handler entry of every unary method: decode, then call the implementation directly or
// through the interceptor.
template <typename Server, typename Req, typename Resp>
UnaryReply HandleUnary(void* srv, const SyncContext& ctx, const grpchan::Decoder& dec,
                       const grpchan::UnaryServerInterceptor* interceptor,
                       std::string_view full_method,
                       Reply<Resp> (Server::*op)(const SyncContext&, const Req&)) {
  // The request lives on this stack frame, so an implementation that needs it after returning has
  // to copy it.
  Req req;
  // Decoding comes first, so a request that fails to decode reaches neither the interceptor nor
  // the implementation.
  if (auto decoded = dec(&req); !decoded) return Fail(decoded.error());
  // Valid only because srv came from a Server pointer: a void* carries no type, so this cast
  // cannot adjust the address. CastTo with the same Server type produces the matching pointer.
  auto* server = static_cast<Server*>(srv);
  // The last step of both paths, direct and intercepted. It takes context and request as
  // parameters because an interceptor may pass on others than the ones that came in.
  const auto call = [server, op](const SyncContext& c, const Req& r) -> UnaryReply {
    auto out = (server->*op)(c, r);
    if (!out) return Fail(std::move(out.error()));
    // Widens the typed response to the base message by moving ownership, without copying. A null
    // response stays null here and is passed on as a success holding null.
    return std::unique_ptr<Message>(std::move(*out));
  };
  // Without an interceptor the type check below is not needed, since the request is the local one
  // of the right type.
  if (interceptor == nullptr) return call(ctx, req);
  const grpchan::UnaryServerInfo info{.server = srv, .full_method = full_method};
  // Captures call by reference, and call is a local of this function. The interceptor must
  // therefore run the handler before it returns and must not store it for later.
  const grpchan::UnaryHandlerFunc handler = [&call, full_method](const SyncContext& c,
                                                                 const Message& m) -> UnaryReply {
    // An interceptor sees only the base message type and may substitute another message, so the
    // concrete type is checked before the implementation gets it.
    const auto* typed = dynamic_cast<const Req*>(&m);
    if (typed == nullptr) {
      // For example, a KillRequest passed on for Ping yields "/pluginrpc.Controller/Ping: request
      // of type pluginrpc.KillRequest given, pluginrpc.PingRequest expected", and the
      // implementation is not called.
      return Fail(grpchan::StatusErrorf(
          grpchan::Code::kInternal, "{}: request of type {} given, {} expected", full_method,
          m.GetDescriptor()->full_name(), Req::descriptor()->full_name()));
    }
    return call(c, *typed);
  };
  // The interceptor's result is the result of the call. If it returns without running the handler,
  // the implementation is not run at all.
  return (*interceptor)(ctx, req, info, handler);
}

// Finds the Server part of an implementation and returns its address untyped, or null if the
// object does not implement Server. The cast has to be dynamic because Service is a virtual base,
// from which static_cast cannot go down. In an object that implements both ControllerServer and
// CollectorServer the two parts have different addresses, so each description needs its own
// instantiation, matching the type its handlers cast back to.
template <typename Server>
void* CastTo(grpchan::Service* impl) {
  return dynamic_cast<Server*>(impl);
}

// ---- server stream wrappers ----

// What every server stream wrapper hands to the transport's stream as it is.
template <typename Stream>
class forwardingServerStream : public Stream {
 public:
  // Borrows the stream. The wrapper is made on the handler entry's stack, so an implementation
  // must not keep a reference to it past its return.
  explicit forwardingServerStream(grpchan::ServerStream& stream) : stream_(stream) {}

  Result<> SetHeader(const grpchan::Metadata& md) override { return stream_.SetHeader(md); }
  Result<> SendHeader(const grpchan::Metadata& md) override { return stream_.SendHeader(md); }
  void SetTrailer(const grpchan::Metadata& md) override { stream_.SetTrailer(md); }
  const SyncContext& Context() const override { return stream_.Context(); }
  Result<> SendMsg(const Message* m) override { return stream_.SendMsg(m); }
  Result<> SendMsgOwned(std::unique_ptr<Message> m) override {
    return stream_.SendMsgOwned(std::move(m));
  }
  Result<> RecvMsg(Message* m) override { return stream_.RecvMsg(m); }
  // Has to give the transport's own answer, because implementations check it before they use
  // SendLocal, which ends up in SendMsgLocal below.
  bool LocalPayloads() const override { return stream_.LocalPayloads(); }
  Result<> SendMsgLocal(std::unique_ptr<Message> m,
                        std::unique_ptr<grpchan::LocalPayload> local) override {
    return stream_.SendMsgLocal(std::move(m), std::move(local));
  }
  Result<> RecvMsgLocal(Message* m, std::unique_ptr<grpchan::LocalPayload>* local) override {
    return stream_.RecvMsgLocal(m, local);
  }

 protected:
  // Protected so that the typed wrappers can reach the transport's stream directly.
  grpchan::ServerStream& stream_;
};

// Adds the typed sends for Collect; everything else, including the local payload calls, goes
// through the base.
class collectorCollectServer final : public forwardingServerStream<Collector_CollectServer> {
 public:
  using forwardingServerStream::forwardingServerStream;

  // Lends the message by address, so the caller keeps it and may reuse it for the next chunk.
  Result<> Send(const CollectResponse& m) override { return stream_.SendMsg(&m); }
  // Moves the contents into a message on the heap, since the transport takes ownership through a
  // unique_ptr. The caller's object is left in a moved-from state and has to be refilled before
  // reuse.
  Result<> Send(CollectResponse&& m) override {
    return stream_.SendMsgOwned(std::make_unique<CollectResponse>(std::move(m)));
  }
};

class publisherPublishServer final : public forwardingServerStream<Publisher_PublishServer> {
 public:
  using forwardingServerStream::forwardingServerStream;

  Result<PublishRequest> Recv() override {
    PublishRequest m;
    // The end of the stream arrives here as an error too, so a read loop has to tell
    // grpchan::Eof() from a real failure.
    if (auto got = stream_.RecvMsg(&m); !got) return Fail(got.error());
    return m;
  }
  // Sends the response and nothing more; the implementation still has to return from Publish to
  // finish the call.
  Result<> SendAndClose(const PublishResponse& m) override { return stream_.SendMsg(&m); }
};

// ---- client stream wrappers ----

class collectorCollectClient final : public Collector_CollectClient {
 public:
  // Takes ownership of the transport's stream, which is released together with this wrapper.
  explicit collectorCollectClient(std::unique_ptr<grpchan::ClientStream> stream)
      : stream_(std::move(stream)) {}

  Result<CollectResponse> Recv() override {
    CollectResponse m;
    // On failure the partly filled message is dropped and only the error goes back, grpchan::Eof()
    // included.
    if (auto got = stream_->RecvMsg(&m); !got) return Fail(got.error());
    return m;
  }

  Result<grpchan::Metadata> Header() override { return stream_->Header(); }
  grpchan::Metadata Trailer() override { return stream_->Trailer(); }
  Result<> CloseSend() override { return stream_->CloseSend(); }
  const SyncContext& Context() const override { return stream_->Context(); }
  Result<> SendMsg(const Message* m) override { return stream_->SendMsg(m); }
  Result<> SendMsgOwned(std::unique_ptr<Message> m) override {
    return stream_->SendMsgOwned(std::move(m));
  }
  Result<> RecvMsg(Message* m) override { return stream_->RecvMsg(m); }
  bool LocalPayloads() const override { return stream_->LocalPayloads(); }
  Result<> SendMsgLocal(std::unique_ptr<Message> m,
                        std::unique_ptr<grpchan::LocalPayload> local) override {
    return stream_->SendMsgLocal(std::move(m), std::move(local));
  }
  Result<> RecvMsgLocal(Message* m, std::unique_ptr<grpchan::LocalPayload>* local) override {
    return stream_->RecvMsgLocal(m, local);
  }

 private:
  std::unique_ptr<grpchan::ClientStream> stream_;
};

// The sending counterpart of the Collect wrapper: chunks go out through Send, and CloseAndRecv
// finishes the exchange.
class publisherPublishClient final : public Publisher_PublishClient {
 public:
  explicit publisherPublishClient(std::unique_ptr<grpchan::ClientStream> stream)
      : stream_(std::move(stream)) {}

  Result<> Send(const PublishRequest& m) override { return stream_->SendMsg(&m); }
  // Same split as on the server: this overload gives the message away, the one above only lends
  // it.
  Result<> Send(PublishRequest&& m) override {
    return stream_->SendMsgOwned(std::make_unique<PublishRequest>(std::move(m)));
  }
  Result<PublishResponse> CloseAndRecv() override {
    // Closing comes before receiving: a plugin that reads chunks until grpchan::Eof() answers only
    // after that, so waiting first would leave both sides waiting for each other. If closing
    // fails, no response is read.
    if (auto closed = stream_->CloseSend(); !closed) return Fail(closed.error());
    PublishResponse m;
    if (auto got = stream_->RecvMsg(&m); !got) return Fail(got.error());
    return m;
  }

  Result<grpchan::Metadata> Header() override { return stream_->Header(); }
  grpchan::Metadata Trailer() override { return stream_->Trailer(); }
  Result<> CloseSend() override { return stream_->CloseSend(); }
  const SyncContext& Context() const override { return stream_->Context(); }
  Result<> SendMsg(const Message* m) override { return stream_->SendMsg(m); }
  Result<> SendMsgOwned(std::unique_ptr<Message> m) override {
    return stream_->SendMsgOwned(std::move(m));
  }
  Result<> RecvMsg(Message* m) override { return stream_->RecvMsg(m); }
  bool LocalPayloads() const override { return stream_->LocalPayloads(); }
  Result<> SendMsgLocal(std::unique_ptr<Message> m,
                        std::unique_ptr<grpchan::LocalPayload> local) override {
    return stream_->SendMsgLocal(std::move(m), std::move(local));
  }
  Result<> RecvMsgLocal(Message* m, std::unique_ptr<grpchan::LocalPayload>* local) override {
    return stream_->RecvMsgLocal(m, local);
  }

 private:
  std::unique_ptr<grpchan::ClientStream> stream_;
};

// ---- clients ----

template <typename Resp, typename Req>
Result<Resp> InvokeUnary(grpchan::Channel& ch, const SyncContext& ctx, std::string_view method,
                         const Req& in, const CallOptionList& opts) {
  // Resp cannot be deduced from the arguments, so it is the first template parameter and callers
  // name it, while Req follows from the request. The response is returned only on success;
  // whatever a failed call left in it is dropped.
  Resp out;
  if (auto done = ch.Invoke(ctx, method, &in, &out, opts); !done) return Fail(done.error());
  return out;
}

// Keeps no state between calls, so calls do not affect each other within the stub.
class controllerChannelClient final : public ControllerClient {
 public:
  explicit controllerChannelClient(std::shared_ptr<grpchan::Channel> ch) : ch(std::move(ch)) {}

  Result<KillResponse> Kill(const SyncContext& ctx, const KillRequest& in,
                            const CallOptionList& opts) override {
    return InvokeUnary<KillResponse>(*ch, ctx, "/pluginrpc.Controller/Kill", in, opts);
  }
  Result<PingResponse> Ping(const SyncContext& ctx, const PingRequest& in,
                            const CallOptionList& opts) override {
    return InvokeUnary<PingResponse>(*ch, ctx, "/pluginrpc.Controller/Ping", in, opts);
  }

 private:
  // The pointer is const and set once in the constructor, so concurrent calls only read it.
  const std::shared_ptr<grpchan::Channel> ch;
};

class collectorChannelClient final : public CollectorClient {
 public:
  explicit collectorChannelClient(std::shared_ptr<grpchan::Channel> ch) : ch(std::move(ch)) {}

  Result<std::unique_ptr<Collector_CollectClient>> Collect(const SyncContext& ctx,
                                                           const CollectRequest& in,
                                                           const CallOptionList& opts) override {
    // Index 0 is Collect's position in the description's stream list. The path is passed
    // separately, so putting another stream ahead of Collect would pair this path with the wrong
    // stream description.
    auto stream = ch->NewStream(ctx, Collector_ServiceDesc().streams[0],
                                "/pluginrpc.Collector/Collect", opts);
    if (!stream) return Fail(stream.error());
    // From here on the wrapper owns the stream, so the early returns below release it as well.
    auto wrapped = std::make_unique<collectorCollectClient>(std::move(*stream));
    // The request is lent, not moved, because it belongs to the caller.
    if (auto sent = wrapped->SendMsg(&in); !sent) return Fail(sent.error());
    // Collect takes exactly one request, so the sending side is closed at once and the caller is
    // left with receiving only.
    if (auto closed = wrapped->CloseSend(); !closed) return Fail(closed.error());
    return wrapped;
  }
  Result<InfoResponse> Info(const SyncContext& ctx, const InfoRequest& in,
                            const CallOptionList& opts) override {
    return InvokeUnary<InfoResponse>(*ch, ctx, "/pluginrpc.Collector/Info", in, opts);
  }
  Result<LoadCollectorResponse> Load(const SyncContext& ctx, const LoadCollectorRequest& in,
                                     const CallOptionList& opts) override {
    return InvokeUnary<LoadCollectorResponse>(*ch, ctx, "/pluginrpc.Collector/Load", in, opts);
  }
  Result<UnloadCollectorResponse> Unload(const SyncContext& ctx, const UnloadCollectorRequest& in,
                                         const CallOptionList& opts) override {
    return InvokeUnary<UnloadCollectorResponse>(*ch, ctx, "/pluginrpc.Collector/Unload", in, opts);
  }

 private:
  const std::shared_ptr<grpchan::Channel> ch;
};

class publisherChannelClient final : public PublisherClient {
 public:
  explicit publisherChannelClient(std::shared_ptr<grpchan::Channel> ch) : ch(std::move(ch)) {}

  Result<InfoResponse> Info(const SyncContext& ctx, const InfoRequest& in,
                            const CallOptionList& opts) override {
    return InvokeUnary<InfoResponse>(*ch, ctx, "/pluginrpc.Publisher/Info", in, opts);
  }
  Result<LoadPublisherResponse> Load(const SyncContext& ctx, const LoadPublisherRequest& in,
                                     const CallOptionList& opts) override {
    return InvokeUnary<LoadPublisherResponse>(*ch, ctx, "/pluginrpc.Publisher/Load", in, opts);
  }
  Result<std::unique_ptr<Publisher_PublishClient>> Publish(const SyncContext& ctx,
                                                           const CallOptionList& opts) override {
    // Relies on Publish being the first stream of its description, as Collect does in its own.
    // Unlike Collect, the sending side stays open, and the caller ends it with CloseAndRecv or
    // CloseSend.
    auto stream = ch->NewStream(ctx, Publisher_ServiceDesc().streams[0],
                                "/pluginrpc.Publisher/Publish", opts);
    if (!stream) return Fail(stream.error());
    return std::make_unique<publisherPublishClient>(std::move(*stream));
  }
  Result<UnloadPublisherResponse> Unload(const SyncContext& ctx, const UnloadPublisherRequest& in,
                                         const CallOptionList& opts) override {
    return InvokeUnary<UnloadPublisherResponse>(*ch, ctx, "/pluginrpc.Publisher/Unload", in, opts);
  }

 private:
  const std::shared_ptr<grpchan::Channel> ch;
};

}  // namespace

// ---- handler entries ----

UnaryReply Controller_Ping_Handler(void* srv, const SyncContext& ctx, const grpchan::Decoder& dec,
                                   const grpchan::UnaryServerInterceptor* interceptor) {
  // The member pointer alone fixes the server, request and response types of the template. The
  // path given here is what interceptors see and what the type mismatch error names.
  return HandleUnary(srv, ctx, dec, interceptor, "/pluginrpc.Controller/Ping",
                     &ControllerServer::Ping);
}

UnaryReply Controller_Kill_Handler(void* srv, const SyncContext& ctx, const grpchan::Decoder& dec,
                                   const grpchan::UnaryServerInterceptor* interceptor) {
  return HandleUnary(srv, ctx, dec, interceptor, "/pluginrpc.Controller/Kill",
                     &ControllerServer::Kill);
}

UnaryReply Collector_Load_Handler(void* srv, const SyncContext& ctx, const grpchan::Decoder& dec,
                                  const grpchan::UnaryServerInterceptor* interceptor) {
  return HandleUnary(srv, ctx, dec, interceptor, "/pluginrpc.Collector/Load",
                     &CollectorServer::Load);
}

UnaryReply Collector_Unload_Handler(void* srv, const SyncContext& ctx, const grpchan::Decoder& dec,
                                    const grpchan::UnaryServerInterceptor* interceptor) {
  return HandleUnary(srv, ctx, dec, interceptor, "/pluginrpc.Collector/Unload",
                     &CollectorServer::Unload);
}

UnaryReply Collector_Info_Handler(void* srv, const SyncContext& ctx, const grpchan::Decoder& dec,
                                  const grpchan::UnaryServerInterceptor* interceptor) {
  return HandleUnary(srv, ctx, dec, interceptor, "/pluginrpc.Collector/Info",
                     &CollectorServer::Info);
}

// Reads the single request before calling the implementation, which therefore gets it complete, as
// in a unary call. If that read fails, its error ends the call and Collect is not run.
Result<> Collector_Collect_Handler(void* srv, grpchan::ServerStream& stream) {
  CollectRequest req;
  if (auto got = stream.RecvMsg(&req); !got) return got;
  collectorCollectServer wrapped(stream);
  // The wrapper and the request both live until Collect returns, and its result becomes the result
  // of the stream.
  return static_cast<CollectorServer*>(srv)->Collect(req, wrapped);
}

UnaryReply Publisher_Load_Handler(void* srv, const SyncContext& ctx, const grpchan::Decoder& dec,
                                  const grpchan::UnaryServerInterceptor* interceptor) {
  return HandleUnary(srv, ctx, dec, interceptor, "/pluginrpc.Publisher/Load",
                     &PublisherServer::Load);
}

UnaryReply Publisher_Unload_Handler(void* srv, const SyncContext& ctx, const grpchan::Decoder& dec,
                                    const grpchan::UnaryServerInterceptor* interceptor) {
  return HandleUnary(srv, ctx, dec, interceptor, "/pluginrpc.Publisher/Unload",
                     &PublisherServer::Unload);
}

UnaryReply Publisher_Info_Handler(void* srv, const SyncContext& ctx, const grpchan::Decoder& dec,
                                  const grpchan::UnaryServerInterceptor* interceptor) {
  return HandleUnary(srv, ctx, dec, interceptor, "/pluginrpc.Publisher/Info",
                     &PublisherServer::Info);
}

// Reads nothing itself: the implementation pulls the chunks through the wrapper, so it also
// decides how to treat a stream that closes without any.
Result<> Publisher_Publish_Handler(void* srv, grpchan::ServerStream& stream) {
  publisherPublishServer wrapped(stream);
  return static_cast<PublisherServer*>(srv)->Publish(wrapped);
}

// ---- descriptions and registration ----

namespace {

// Lets the description ask the implementation through an untyped pointer. As in the handlers, srv
// has to be the CollectorServer address from CastTo.
bool CollectorTakesLocal(void* srv) {
  return static_cast<CollectorServer*>(srv)->TakesLocalRecords();
}

bool PublisherTakesLocal(void* srv) {
  return static_cast<PublisherServer*>(srv)->TakesLocalRecords();
}

}  // namespace

// Built on the first call, which the language makes thread-safe, and never destroyed, so the
// reference stays valid even while other static objects are torn down at exit. A path is a slash,
// the service name, a slash and the method name: "pluginrpc.Controller" and "Ping" give
// "/pluginrpc.Controller/Ping".
const grpchan::ServiceDesc& Controller_ServiceDesc() {
  static const auto* desc = new grpchan::ServiceDesc{
      .service_name = "pluginrpc.Controller",
      .handler_type = {.name = "pluginrpc.ControllerServer", .cast = &CastTo<ControllerServer>},
      .methods = {{"Ping", &Controller_Ping_Handler}, {"Kill", &Controller_Kill_Handler}},
      .streams = {},
      .metadata = kProtoFile};
  return *desc;
}

// The stream flags say one request in and many chunks out, which is what the handler's single read
// and the stub's immediate close rely on. New streams belong after Collect, because the stub picks
// it by index 0.
const grpchan::ServiceDesc& Collector_ServiceDesc() {
  static const auto* desc = new grpchan::ServiceDesc{
      .service_name = "pluginrpc.Collector",
      .handler_type = {.name = "pluginrpc.CollectorServer", .cast = &CastTo<CollectorServer>},
      .methods = {{"Load", &Collector_Load_Handler},
                  {"Unload", &Collector_Unload_Handler},
                  {"Info", &Collector_Info_Handler}},
      .streams = {{.stream_name = "Collect",
                   .handler = &Collector_Collect_Handler,
                   .server_streams = true,
                   .client_streams = false,
                   .takes_local = &CollectorTakesLocal}},
      .metadata = kProtoFile};
  return *desc;
}

// The flags are the reverse of Collect's: many chunks in, one response out. The cast, the handlers
// and the local records query all have to name PublisherServer, since they pass the same untyped
// pointer along.
const grpchan::ServiceDesc& Publisher_ServiceDesc() {
  static const auto* desc = new grpchan::ServiceDesc{
      .service_name = "pluginrpc.Publisher",
      .handler_type = {.name = "pluginrpc.PublisherServer", .cast = &CastTo<PublisherServer>},
      .methods = {{"Load", &Publisher_Load_Handler},
                  {"Unload", &Publisher_Unload_Handler},
                  {"Info", &Publisher_Info_Handler}},
      .streams = {{.stream_name = "Publish",
                   .handler = &Publisher_Publish_Handler,
                   .server_streams = false,
                   .client_streams = true,
                   .takes_local = &PublisherTakesLocal}},
      .metadata = kProtoFile};
  return *desc;
}

// The typed parameter makes the compiler reject an object that does not implement this service,
// before the description's cast is ever used. One object may be registered for several services by
// passing copies of its shared_ptr.
Result<> RegisterHandlerController(grpchan::ServiceRegistry& registry,
                                   std::shared_ptr<ControllerServer> srv) {
  return registry.RegisterService(Controller_ServiceDesc(), std::move(srv));
}

Result<> RegisterHandlerCollector(grpchan::ServiceRegistry& registry,
                                  std::shared_ptr<CollectorServer> srv) {
  return registry.RegisterService(Collector_ServiceDesc(), std::move(srv));
}

Result<> RegisterHandlerPublisher(grpchan::ServiceRegistry& registry,
                                  std::shared_ptr<PublisherServer> srv) {
  return registry.RegisterService(Publisher_ServiceDesc(), std::move(srv));
}

// The channel is taken by value and moved in, so the stub holds its own share. Passing copies of
// one pointer lets several stubs use one channel, which then lives at least as long as the last of
// them.
std::unique_ptr<ControllerClient> NewControllerChannelClient(std::shared_ptr<grpchan::Channel> ch) {
  return std::make_unique<controllerChannelClient>(std::move(ch));
}

std::unique_ptr<CollectorClient> NewCollectorChannelClient(std::shared_ptr<grpchan::Channel> ch) {
  return std::make_unique<collectorChannelClient>(std::move(ch));
}

std::unique_ptr<PublisherClient> NewPublisherChannelClient(std::shared_ptr<grpchan::Channel> ch) {
  return std::make_unique<publisherChannelClient>(std::move(ch));
}

}  // namespace zelk::plugin_lib::v2::pluginrpc
