/*
 * Carries grpchan calls over a gRPC channel with gRPC's blocking client API. A call first gets its
 * credentials applied to the context, then StartCall turns that context into a gRPC one and posts
 * a watcher to the handler pool. A unary call blocks until the status is in, while a stream keeps
 * the state in an adapter that reads raw bytes and parses them itself. The watcher shares
 * ownership of the call state, so each path must close the over signal to release it.
 */
#include "grpchan/grpcadapter/client.h"

#include <chrono>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "grpchan/grpcadapter/convert.h"
#include "grpchan/handler_pool.h"
#include "grpchan/status.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"

namespace zelk::grpchan::grpcadapter {

namespace {

namespace sync = pkg::sync;
using ::google::protobuf::Message;

// "pkg.Svc/Do" becomes "/pkg.Svc/Do", and a name that already starts with a slash is kept as it
// is.
std::string FullMethod(std::string_view method) {
  std::string full;
  full.reserve(method.size() + 1);
  if (!method.starts_with('/')) full.push_back('/');
  full.append(method);
  return full;
}

// One call's gRPC context and the watcher that cancels it when the caller's context ends.
struct CallState {
  ::grpc::ClientContext cc;
  sync::Context ctx;
  // Closed when the call is over; ends the watcher.
  sync::Signal over;
};

// Prepares the gRPC context of a call: metadata, deadline, and a watcher for cancellation.
std::shared_ptr<CallState> StartCall(const sync::Context& ctx) {
  auto state = std::make_shared<CallState>();
  state->ctx = ctx;
  // gRPC reads metadata and deadline when the call starts, so both must be set before the context
  // is handed to a call.
  if (const Metadata* md = FromOutgoingContext(ctx)) {
    for (const auto& [k, values] : *md) {
      for (const auto& v : values) state->cc.AddMetadata(k, v);
    }
  }
  if (auto deadline = ctx.Deadline()) state->cc.set_deadline(ToSystemTime(*deadline));
  if (ctx.IsDone()) {
    state->cc.TryCancel();
  } else {
    // The task owns a reference to the state, so the state cannot be freed while the watcher
    // waits; it goes once over is closed or the caller's context ends.
    HandlerPool::Default().Run([state] {
      if (sync::Select().Closed(state->over).Done(state->ctx).Run() == 1) state->cc.TryCancel();
    });
  }
  return state;
}

// The error of a failed call: the caller's context error when that ended it, else the status.
Error CallError(const CallState& state, const ::grpc::Status& status) {
  // A cancel by the watcher reaches here as gRPC's own status, so the context is asked first to
  // give the caller its reason.
  if (auto err = state.ctx.Err()) return TranslateContextError(*err);
  // gRPC's own timer for the caller's deadline can fire a moment before the context's does;
  // the caller then still gets the context's error, as on the in-process channel.
  if (status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED && state.ctx.Deadline() &&
      state.ctx.WaitFor(std::chrono::milliseconds(50))) {
    if (auto err = state.ctx.Err()) return TranslateContextError(*err);
  }
  // FromGrpcStatus gives no error for an OK status, so callers must pass a failed one; both test
  // status.ok() first.
  return *FromGrpcStatus(status);
}

Error Unmarshal(const Error& err) {
  return StatusErrorf(Code::kInternal, "grpc: failed to unmarshal the received message: {}",
                      err.Text());
}

// Parses a received message: Internal (13) when it does not parse.
Result<> Parse(::grpc::ByteBuffer* buf, Message* m) {
  if (auto st = ::grpc::SerializationTraits<Message>::Deserialize(buf, m); !st.ok()) {
    return Fail(Unmarshal(Error(st.error_message())));
  }
  if (auto checked = CheckWireTypes(*m); !checked) return Fail(Unmarshal(checked.error()));
  return {};
}

void FillOptions(CallState& state, const CallOptions& copts) {
  if (!copts.headers.empty())
    copts.SetHeaders(FromGrpcMetadata(state.cc.GetServerInitialMetadata()));
  if (!copts.trailers.empty()) {
    copts.SetTrailers(FromGrpcMetadata(state.cc.GetServerTrailingMetadata()));
  }
  if (!copts.peer.empty()) copts.SetPeer(Peer{.addr = FromGrpcPeer(state.cc.peer())});
}

// The two directions have separate locks, so one thread can send while another is blocked in a
// read. Once final_ is set, Finish has been called and the response side does not touch rw_ again.
class ClientStreamAdapter final : public ClientStream {
 public:
  ClientStreamAdapter(std::shared_ptr<CallState> state, std::string method, CallOptions copts,
                      bool response_stream, const std::shared_ptr<::grpc::Channel>& conn)
      : state_(std::move(state)),
        method_(std::move(method)),
        copts_(std::move(copts)),
        response_stream_(response_stream) {
    rw_.reset(::grpc::internal::ClientReaderWriterFactory<Message, ::grpc::ByteBuffer>::Create(
        conn.get(),
        ::grpc::internal::RpcMethod(method_.c_str(), ::grpc::internal::RpcMethod::BIDI_STREAMING),
        &state_->cc));
  }

  ~ClientStreamAdapter() override {
    {
      std::lock_guard lock(resp_mu_);
      // A stream dropped before its end is cancelled first, because Finish waits for the server's
      // status and could otherwise block for as long as the server keeps the call open.
      if (!final_) {
        state_->cc.TryCancel();
        (void)rw_->Finish();
      }
    }
    // After a stream read to its end this is a second Close; after RecvMsg refused an extra
    // response, or an early drop, it is the first, and the watcher depends on it.
    state_->over.Close();
  }

  Result<Metadata> Header() override {
    std::lock_guard lock(resp_mu_);
    if (!headers_) {
      if (final_ && !final_->ok) return Fail(*final_->err);
      // gRPC permits this wait only while the initial metadata has not been received. ReadLocked
      // fills headers_ when a read brings it, so the test above keeps the wait from coming too
      // late.
      rw_->WaitForInitialMetadata();
      headers_ = FromGrpcMetadata(state_->cc.GetServerInitialMetadata());
      copts_.SetHeaders(*headers_);
    }
    return *headers_;
  }

  Metadata Trailer() override {
    std::lock_guard lock(resp_mu_);
    if (!final_) return Metadata();
    return FromGrpcMetadata(state_->cc.GetServerTrailingMetadata());
  }

  Result<> CloseSend() override {
    std::lock_guard lock(req_mu_);
    if (!send_closed_) {
      send_closed_ = true;
      rw_->WritesDone();
    }
    return {};
  }

  const sync::Context& Context() const override { return state_->ctx; }

  Result<> SendMsg(const Message* m) override {
    std::lock_guard lock(req_mu_);
    if (send_closed_) return Fail("send closed");
    if (m == nullptr) return Fail(StatusError(Code::kInternal, "message to send is nil"));
    // A failed write means the stream ended; its status comes from RecvMsg.
    if (!rw_->Write(*m)) return Fail(Eof());
    return {};
  }

  Result<> RecvMsg(Message* m) override {
    std::lock_guard lock(resp_mu_);
    if (final_) return Final();
    if (!ReadLocked(m)) return Final();
    if (response_stream_) return {};
    // One response only: the next read must find the end.
    std::unique_ptr<Message> extra(m->New());
    // With one response this read finds the end, m is returned now and the next RecvMsg gives end
    // of stream. A second response makes the call fail.
    if (ReadLocked(extra.get())) {
      state_->cc.TryCancel();
      (void)rw_->Finish();
      final_ = Outcome{.ok = false,
                       .err = StatusError(Code::kInternal,
                                          "method should return 1 response message but server "
                                          "sent >1")};
      return Final();
    }
    // A response followed by a failed status is reported as the failure, though m has already been
    // filled.
    return final_->ok ? Result<>() : Final();
  }

 private:
  struct Outcome {
    bool ok = true;
    // Set whenever ok is false; Final dereferences it without a check.
    std::optional<Error> err{};
  };

  // Reads one message; on the end of the stream records its outcome and gives false.
  bool ReadLocked(Message* m) {
    std::optional<Error> bad;
    ::grpc::ByteBuffer buf;
    if (rw_->Read(&buf)) {
      if (!headers_) {
        headers_ = FromGrpcMetadata(state_->cc.GetServerInitialMetadata());
        copts_.SetHeaders(*headers_);
      }
      auto parsed = Parse(&buf, m);
      if (parsed) return true;
      // The parse error is kept because the cancel that follows would otherwise make the call look
      // merely cancelled; it wins over the status below.
      bad = parsed.error();
      state_->cc.TryCancel();
    }
    const ::grpc::Status status = rw_->Finish();
    state_->over.Close();
    if (!headers_) {
      headers_ = FromGrpcMetadata(state_->cc.GetServerInitialMetadata());
      copts_.SetHeaders(*headers_);
    }
    copts_.SetTrailers(FromGrpcMetadata(state_->cc.GetServerTrailingMetadata()));
    if (bad) {
      final_ = Outcome{.ok = false, .err = bad};
    } else if (status.ok()) {
      final_ = Outcome{};
    } else {
      final_ = Outcome{.ok = false, .err = CallError(*state_, status)};
    }
    return false;
  }

  // Needs final_ set. A clean end is also an error value, end of stream, and later reads repeat
  // the same answer.
  Result<> Final() const {
    if (final_->ok) return Fail(Eof());
    return Fail(*final_->err);
  }

  // Declared before rw_, so destroyed after it: the gRPC context must outlive the stream that uses
  // it.
  const std::shared_ptr<CallState> state_;
  const std::string method_;
  const CallOptions copts_;
  const bool response_stream_;
  // Responses arrive as bytes and are parsed here, so that a message that does not parse fails
  // the call instead of looking like the end of the stream.
  std::unique_ptr<::grpc::ClientReaderWriter<Message, ::grpc::ByteBuffer>> rw_;

  std::mutex resp_mu_;
  std::optional<Metadata> headers_;
  std::optional<Outcome> final_;

  std::mutex req_mu_;
  bool send_closed_ = false;
};

class ClientConn final : public Channel {
 public:
  ClientConn(std::shared_ptr<::grpc::Channel> conn, bool secure)
      : conn_(std::move(conn)), secure_(secure) {}

  Result<> Invoke(const sync::Context& ctx, std::string_view method, const Message* request,
                  Message* response, const CallOptionList& opts) override {
    const CallOptions copts = GetCallOptions(opts);
    if (request == nullptr) return Fail(StatusError(Code::kInternal, "request message is nil"));
    if (response == nullptr) {
      return Fail(StatusError(Code::kInternal, "response message is nil"));
    }
    const std::string full = FullMethod(method);
    // This comes before StartCall so that a refusal leaves no watcher behind, and so that the
    // context it gives is the one whose metadata is sent.
    auto call_ctx = ApplyPerRPCCreds(ctx, copts, full, secure_);
    if (!call_ctx) return Fail(call_ctx.error());
    auto state = StartCall(*call_ctx);
    ::grpc::ByteBuffer buf;
    const ::grpc::Status status = ::grpc::internal::BlockingUnaryCall<Message, ::grpc::ByteBuffer,
                                                                      Message, ::grpc::ByteBuffer>(
        conn_.get(),
        ::grpc::internal::RpcMethod(full.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC),
        &state->cc, *request, &buf);
    state->over.Close();
    // Filled before the status is tested, so a failed call still hands over headers, trailers and
    // peer.
    FillOptions(*state, copts);
    if (!status.ok()) return Fail(CallError(*state, status));
    return Parse(&buf, response);
  }

  Result<std::unique_ptr<ClientStream>> NewStream(const sync::Context& ctx, const StreamDesc& desc,
                                                  std::string_view method,
                                                  const CallOptionList& opts) override {
    CallOptions copts = GetCallOptions(opts);
    std::string full = FullMethod(method);
    auto call_ctx = ApplyPerRPCCreds(ctx, copts, full, secure_);
    if (!call_ctx) return Fail(call_ctx.error());
    auto state = StartCall(*call_ctx);
    // The peer is known once the call is under way (gRPC names the target until it connects).
    const std::vector<Peer*> peers = copts.peer;
    auto stream = std::make_unique<ClientStreamAdapter>(state, std::move(full), std::move(copts),
                                                        desc.server_streams, conn_);
    for (Peer* p : peers) *p = Peer{.addr = FromGrpcPeer(state->cc.peer())};
    return stream;
  }

 private:
  const std::shared_ptr<::grpc::Channel> conn_;
  const bool secure_;
};

}  // namespace

std::shared_ptr<Channel> NewClientConn(std::shared_ptr<::grpc::Channel> conn, bool secure) {
  return std::make_shared<ClientConn>(std::move(conn), secure);
}

}  // namespace zelk::grpchan::grpcadapter
