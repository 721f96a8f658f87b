// Streams of the in-process channel: the caller's client end, the handler's server end, and the
// transport stream a stream handler reaches through its context. Internal to the channel.
//
// One queue of one frame runs in each direction. Cancellation runs down one chain: the client call
// context (cancelled when the caller releases its end) ends the server base context, which ends
// the peer context; the handler's end cancels the peer context first (so that a caller waiting to
// send gets Eof()) and the server base context last.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "grpchan/channel.h"
#include "grpchan/inprocgrpc/channel.h"
#include "grpchan/inprocgrpc/cloner.h"
#include "grpchan/inprocgrpc/frame.h"
#include "grpchan/spin.h"
#include "grpchan/transport_stream.h"

namespace zelk::grpchan::inprocgrpc {

// How long the readers of one channel's streams check for their next frame before they sleep:
// one budget for the callers' ends, one for the handlers'. The channel keeps them across its
// calls, so that what the last calls' waits taught holds for the next call.
struct ReadSpins {
  AdaptiveSpin caller;
  AdaptiveSpin handler;
};

// 0 nothing yet; 1 headers sent (server end), or headers received or a frame read by Header
// (client end); 2 finished.
enum class StreamState { kIdle = 0, kStarted = 1, kFinished = 2 };

class InProcessServerStream final : public ServerStream {
 public:
  InProcessServerStream(pkg::sync::CancelFunc on_done, std::shared_ptr<const Cloner> cloner,
                        FrameQueue requests, FrameQueue responses, bool local,
                        std::shared_ptr<ReadSpins> spins);
  // Set once, before the handler runs: the server base context carrying the transport stream.
  void set_ctx(pkg::sync::Context ctx) { ctx_ = std::move(ctx); }

  Result<> SetHeader(const Metadata& md) override;
  Result<> SendHeader(const Metadata& md) override;
  void SetTrailer(const Metadata& md) override;
  Result<> TrySetTrailer(const Metadata& md);
  const pkg::sync::Context& Context() const override { return ctx_; }
  Result<> SendMsg(const Message* m) override;
  // Sends the message itself, with no clone.
  Result<> SendMsgOwned(std::unique_ptr<Message> m) override;
  Result<> RecvMsg(Message* m) override;
  bool LocalPayloads() const override { return local_; }
  Result<> SendMsgLocal(std::unique_ptr<Message> m, std::unique_ptr<LocalPayload> local) override;
  Result<> RecvMsgLocal(Message* m, std::unique_ptr<LocalPayload>* local) override;

  // Ends the stream after the handler returned `err`: headers not yet sent, trailers, the error.
  void Finish(const std::optional<Error>& err);

 private:
  Result<> SendHeadersLocked();
  // The checks of SendMsg, then `m` (and `local`) as a data frame; `m` null means "clone `from`".
  Result<> SendLocked(const Message* from, std::unique_ptr<Message> m,
                      std::unique_ptr<LocalPayload> local = nullptr);

  pkg::sync::Context ctx_;
  const bool local_;
  pkg::sync::CancelFunc on_done_;
  std::shared_ptr<const Cloner> cloner_;
  const std::shared_ptr<ReadSpins> spins_;
  FrameQueue requests_;
  // Held through every operation that sends.
  std::mutex mu_;
  Metadata headers_;
  Metadata trailers_;
  StreamState state_ = StreamState::kIdle;
  FrameQueue responses_;
};

class InProcessClientStream final : public ClientStream {
 public:
  InProcessClientStream(pkg::sync::Context ctx, pkg::sync::CancelFunc cancel,
                        std::shared_ptr<const Cloner> cloner, pkg::sync::Context svr_ctx,
                        CallOptions copts, bool response_stream, FrameQueue requests,
                        FrameQueue responses, bool local, std::shared_ptr<ReadSpins> spins);
  // Cancels the client call context, which ends a handler still waiting on the stream.
  ~InProcessClientStream() override;

  Result<Metadata> Header() override;
  Metadata Trailer() override;
  Result<> CloseSend() override;
  const pkg::sync::Context& Context() const override { return ctx_; }
  Result<> SendMsg(const Message* m) override;
  // Sends the message itself, with no clone.
  Result<> SendMsgOwned(std::unique_ptr<Message> m) override;
  Result<> RecvMsg(Message* m) override;
  bool LocalPayloads() const override { return local_; }
  Result<> SendMsgLocal(std::unique_ptr<Message> m, std::unique_ptr<LocalPayload> local) override;
  Result<> RecvMsgLocal(Message* m, std::unique_ptr<LocalPayload>* local) override;

 private:
  Result<> SendFrameLocked(std::unique_ptr<Message> m, std::unique_ptr<LocalPayload> local);
  void StoreHeaders(Metadata md);
  void StoreTrailers(Metadata md);
  // `local` null: a frame that carries a payload is refused, since the payload would be lost.
  Result<> RecvMsgLocked(Message* m, bool single, std::unique_ptr<LocalPayload>* local);
  Result<> EnsureNoMoreLocked(Message* m);

  const pkg::sync::Context ctx_;
  const pkg::sync::CancelFunc cancel_;
  const std::shared_ptr<const Cloner> cloner_;
  const pkg::sync::Context svr_ctx_;
  const CallOptions copts_;
  const bool response_stream_;
  const bool local_;
  const std::shared_ptr<ReadSpins> spins_;

  std::mutex resp_mu_;
  FrameQueue responses_;
  StreamState state_ = StreamState::kIdle;
  std::optional<Frame> last_;
  std::optional<Metadata> headers_;
  std::optional<Metadata> trailers_;

  std::mutex req_mu_;
  bool send_closed_ = false;
  FrameQueue requests_;
};

// What a stream handler reaches through its context; it forwards to the server end while the
// stream lives.
class StreamTransportStream final : public ServerTransportStream {
 public:
  StreamTransportStream(std::string name, std::weak_ptr<InProcessServerStream> stream)
      : name_(std::move(name)), stream_(std::move(stream)) {}

  std::string_view Method() const override { return name_; }
  Result<> SetHeader(const Metadata& md) override;
  Result<> SendHeader(const Metadata& md) override;
  Result<> SetTrailer(const Metadata& md) override;

 private:
  const std::string name_;
  const std::weak_ptr<InProcessServerStream> stream_;
};

struct StreamCallSpec {
  pkg::sync::Context ctx{};
  std::string full_method{};
  HandlerEntry entry{};
  const StreamDesc* stream = nullptr;
  std::shared_ptr<const StreamServerInterceptor> interceptor{};
  std::shared_ptr<const Cloner> cloner{};
  std::shared_ptr<ReadSpins> spins{};
};

// Sets the stream up, starts its handler on a pool thread and returns the caller's end. Both ends
// carry local payloads when the caller asked for them, the handler takes them and no interceptor
// stands between (an interceptor may wrap the stream in one that knows nothing of them).
std::unique_ptr<ClientStream> StartStream(StreamCallSpec spec, CallOptions copts,
                                          bool response_stream);

}  // namespace zelk::grpchan::inprocgrpc
