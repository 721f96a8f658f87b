/*
 * Runs one streaming call between a caller and a handler in the same process. StartStream makes
 * two one-frame queues and a chain of contexts, gives the handler and its server end to a pool
 * thread and returns the client end at once. Headers, messages, trailers and a final error all
 * travel as frames; the server end's Finish writes what is left and closes the response queue,
 * which the client end reads as the end. The server end guards its sending state with one mutex,
 * while the client end has one for each direction, so one thread can send while another receives.
 */
#include "grpchan/inprocgrpc/stream.h"

#include <google/protobuf/message.h>

#include <utility>

#include "grpchan/handler_pool.h"
#include "grpchan/inprocgrpc/unary.h"
#include "grpchan/status.h"

namespace zelk::grpchan::inprocgrpc {

namespace {

namespace sync = pkg::sync;

Error NilMessage() { return StatusError(Code::kInternal, "message to send is nil"); }

// Built once and never freed, so the reference stays valid even while the process is tearing down
// its statics.
const Error& SendClosed() {
  static const Error* err = new Error("send closed");
  return *err;
}

Frame DataFrame(std::unique_ptr<Message> m, std::unique_ptr<LocalPayload> local = nullptr) {
  return Frame{.data = std::move(m), .local = std::move(local)};
}

Error LocalRefused() {
  return StatusError(Code::kInternal, "local payload on a stream that does not take them");
}

// Takes a received data frame's message into `m` and its payload into `local`; with no place for
// a payload (`local` null) one that came is refused rather than dropped.
Result<> TakeData(const Cloner& cloner, Message* m, Frame& frame,
                  std::unique_ptr<LocalPayload>* local) {
  // Assigned even when the frame carries no payload, so one left over from an earlier receive is
  // not taken for this message's.
  if (local != nullptr) {
    *local = std::move(frame.local);
  } else if (frame.local != nullptr) {
    // Fails before the message is taken, so the frame still holds both parts. RecvMsgLocked builds
    // on this for a frame kept in `last_`.
    return Fail(LocalRefused());
  }
  return cloner.Take(m, frame.data);
}

}  // namespace

// ---- server end ----

InProcessServerStream::InProcessServerStream(sync::CancelFunc on_done,
                                             std::shared_ptr<const Cloner> cloner,
                                             FrameQueue requests, FrameQueue responses, bool local,
                                             std::shared_ptr<ReadSpins> spins)
    : local_(local),
      on_done_(std::move(on_done)),
      cloner_(std::move(cloner)),
      spins_(std::move(spins)),
      requests_(std::move(requests)),
      responses_(std::move(responses)) {}

// Headers only gather here; they go out with the first message, with SendHeader or in Finish.
Result<> InProcessServerStream::SetHeader(const Metadata& md) {
  std::lock_guard lock(mu_);
  if (state_ != StreamState::kIdle) return Fail("headers already sent");
  headers_.Join(md);
  return {};
}

Result<> InProcessServerStream::SendHeader(const Metadata& md) {
  std::lock_guard lock(mu_);
  if (state_ != StreamState::kIdle) return Fail("headers already sent");
  headers_.Join(md);
  return SendHeadersLocked();
}

// Needs `mu_` held and the state kIdle. Without headers no frame is written, yet the state still
// moves to kStarted, so a later SetHeader is refused all the same.
Result<> InProcessServerStream::SendHeadersLocked() {
  if (!headers_.empty()) {
    // A copy goes: a failed send leaves the headers for a later try.
    if (auto sent = WriteFrame(ctx_, nullptr, responses_, Frame{.headers = headers_}); !sent) {
      return sent;
    }
  }
  headers_ = Metadata();
  state_ = StreamState::kStarted;
  return {};
}

// Trailers wait here until Finish sends them, so they can still be added after messages have gone
// out.
Result<> InProcessServerStream::TrySetTrailer(const Metadata& md) {
  std::lock_guard lock(mu_);
  if (state_ == StreamState::kFinished) return Fail("trailers already sent");
  trailers_.Join(md);
  return {};
}

// Has no result to give, so a refusal after Finish is dropped; the transport stream calls
// TrySetTrailer to report it.
void InProcessServerStream::SetTrailer(const Metadata& md) { (void)TrySetTrailer(md); }

Result<> InProcessServerStream::SendMsg(const Message* m) {
  std::lock_guard lock(mu_);
  return SendLocked(m, nullptr);
}

Result<> InProcessServerStream::SendMsgOwned(std::unique_ptr<Message> m) {
  std::lock_guard lock(mu_);
  // Read out beforehand: inside the call's argument list `m.get()` could be evaluated after the
  // move and give null.
  const Message* from = m.get();
  return SendLocked(from, std::move(m));
}

Result<> InProcessServerStream::SendMsgLocal(std::unique_ptr<Message> m,
                                             std::unique_ptr<LocalPayload> local) {
  // `local_` is const, so this needs no lock. A refused payload neither sends the pending headers
  // nor changes the state.
  if (local != nullptr && !local_) return Fail(LocalRefused());
  std::lock_guard lock(mu_);
  const Message* from = m.get();
  return SendLocked(from, std::move(m), std::move(local));
}

// Needs `mu_` held. The end of the stream is checked before the message, and pending headers go
// out before the message is looked at: a null message on a fresh stream fails, but the headers are
// sent by then.
Result<> InProcessServerStream::SendLocked(const Message* from, std::unique_ptr<Message> m,
                                           std::unique_ptr<LocalPayload> local) {
  // A context that ended before the send reads as Eof(); one that ends while WriteFrame waits
  // gives its own error.
  if (ctx_.IsDone() || state_ == StreamState::kFinished) return Fail(Eof());
  if (state_ == StreamState::kIdle) {
    if (auto sent = SendHeadersLocked(); !sent) return sent;
  }
  if (from == nullptr) return Fail(NilMessage());
  if (m == nullptr) {
    auto clone = cloner_->Clone(from);
    if (!clone) return Fail(clone.error());
    m = std::move(*clone);
  }
  // No peer context is needed: a caller that leaves cancels the client context, which ends `ctx_`
  // through the chain. The wait holds `mu_`, so other sends and header calls wait with it.
  return WriteFrame(ctx_, nullptr, responses_, DataFrame(std::move(m), std::move(local)));
}

Result<> InProcessServerStream::RecvMsg(Message* m) { return RecvMsgLocal(m, nullptr); }

// Takes no lock, as `mu_` covers only the sending side; a handler can receive while another of its
// threads sends. Context errors are passed on as they are, where the client end turns them into a
// status.
Result<> InProcessServerStream::RecvMsgLocal(Message* m, std::unique_ptr<LocalPayload>* local) {
  auto frame = ReadFrame(ctx_, requests_, &spins_->handler);
  if (!frame) return Fail(frame.error());
  if (frame->err) return Fail(*frame->err);
  return TakeData(*cloner_, m, *frame, local);
}

// Must run before the server base context is cancelled, because the frames go out under `ctx_`.
// Trailers precede the error so that the caller has stored them by the time its receive fails.
// Each write may wait for the caller to make room, and gives up once the caller has released its
// end; the results are ignored, as nobody is left to tell.
void InProcessServerStream::Finish(const std::optional<Error>& err) {
  // First, so that a caller waiting in SendMsg gets Eof().
  on_done_();
  std::lock_guard lock(mu_);
  if (state_ == StreamState::kIdle && !headers_.empty()) {
    (void)WriteFrame(ctx_, nullptr, responses_, Frame{.headers = std::move(headers_)});
  }
  if (!trailers_.empty()) {
    (void)WriteFrame(ctx_, nullptr, responses_, Frame{.trailers = std::move(trailers_)});
    trailers_ = Metadata();
  }
  if (err) (void)WriteFrame(ctx_, nullptr, responses_, Frame{.err = *err});
  state_ = StreamState::kFinished;
  // A reader still gets the queued frames and Eof() only after them. After a successful handler no
  // error frame was written, so this close alone marks the normal end.
  responses_.Close();
}

// ---- client end ----

InProcessClientStream::InProcessClientStream(sync::Context ctx, sync::CancelFunc cancel,
                                             std::shared_ptr<const Cloner> cloner,
                                             sync::Context svr_ctx, CallOptions copts,
                                             bool response_stream, FrameQueue requests,
                                             FrameQueue responses, bool local,
                                             std::shared_ptr<ReadSpins> spins)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      cloner_(std::move(cloner)),
      svr_ctx_(std::move(svr_ctx)),
      copts_(std::move(copts)),
      response_stream_(response_stream),
      local_(local),
      spins_(std::move(spins)),
      responses_(std::move(responses)),
      requests_(std::move(requests)) {}

InProcessClientStream::~InProcessClientStream() { cancel_(); }

void InProcessClientStream::StoreHeaders(Metadata md) {
  // Before the move below, which takes the content of `md`.
  copts_.SetHeaders(md);
  headers_ = std::move(md);
}

void InProcessClientStream::StoreTrailers(Metadata md) {
  copts_.SetTrailers(md);
  trailers_ = std::move(md);
}

// In state kIdle this takes one frame, waiting for it with `resp_mu_` held. Headers are written
// ahead of everything else, so another kind of frame means that none were sent and the result is
// empty. A failing stream also gives empty headers here; its error comes with the next receive.
Result<Metadata> InProcessClientStream::Header() {
  std::lock_guard lock(resp_mu_);
  if (state_ == StreamState::kIdle) {
    auto frame = ReadFrame(ctx_, responses_, &spins_->caller);
    if (!frame) {
      if (!frame.error().Is(Eof())) return Fail(frame.error());
      state_ = StreamState::kFinished;
    } else {
      state_ = StreamState::kStarted;
      switch (frame->kind()) {
        case Frame::Kind::kHeaders:
          StoreHeaders(std::move(*frame->headers));
          break;
        case Frame::Kind::kTrailers:
          StoreTrailers(std::move(*frame->trailers));
          break;
        case Frame::Kind::kError:
          state_ = StreamState::kFinished;
          last_ = std::move(*frame);
          break;
        case Frame::Kind::kData:
        case Frame::Kind::kEmpty:
          // Kept for the next receive, which would otherwise miss the first message.
          last_ = std::move(*frame);
          break;
      }
    }
  }
  return headers_.value_or(Metadata());
}

// Empty until Header or a receive has come upon the trailers frame, which follows the last
// message; call it after a receive has reported the end.
Metadata InProcessClientStream::Trailer() {
  std::lock_guard lock(resp_mu_);
  return trailers_.value_or(Metadata());
}

// Waits for a send in progress, since both take `req_mu_`. The flag keeps the queue from being
// closed twice and stops later sends before they reach it.
Result<> InProcessClientStream::CloseSend() {
  std::lock_guard lock(req_mu_);
  if (!send_closed_) {
    requests_.Close();
    send_closed_ = true;
  }
  return {};
}

Result<> InProcessClientStream::SendMsg(const Message* m) {
  std::lock_guard lock(req_mu_);
  if (send_closed_) return Fail(SendClosed());
  if (m == nullptr) return Fail(NilMessage());
  auto clone = cloner_->Clone(m);
  if (!clone) return Fail(clone.error());
  return SendFrameLocked(std::move(*clone), nullptr);
}

Result<> InProcessClientStream::SendMsgOwned(std::unique_ptr<Message> m) {
  return SendMsgLocal(std::move(m), nullptr);
}

Result<> InProcessClientStream::SendMsgLocal(std::unique_ptr<Message> m,
                                             std::unique_ptr<LocalPayload> local) {
  if (local != nullptr && !local_) return Fail(LocalRefused());
  std::lock_guard lock(req_mu_);
  if (send_closed_) return Fail(SendClosed());
  if (m == nullptr) return Fail(NilMessage());
  return SendFrameLocked(std::move(m), std::move(local));
}

// `svr_ctx_` is the peer context, which Finish cancels first. A send waiting on a full queue then
// gets Eof(), not the handler's error; the caller learns that by receiving.
Result<> InProcessClientStream::SendFrameLocked(std::unique_ptr<Message> m,
                                                std::unique_ptr<LocalPayload> local) {
  return WriteFrame(ctx_, &svr_ctx_, requests_, DataFrame(std::move(m), std::move(local)));
}

Result<> InProcessClientStream::RecvMsg(Message* m) {
  std::lock_guard lock(resp_mu_);
  return RecvMsgLocked(m, !response_stream_, nullptr);
}

Result<> InProcessClientStream::RecvMsgLocal(Message* m, std::unique_ptr<LocalPayload>* local) {
  std::lock_guard lock(resp_mu_);
  return RecvMsgLocked(m, !response_stream_, local);
}

// Needs `resp_mu_` held. Serves the frame kept in `last_` first, then reads until a message, an
// error or the end, storing headers and trailers on the way. With `single`, a message counts only
// if the stream then ends normally.
Result<> InProcessClientStream::RecvMsgLocked(Message* m, bool single,
                                              std::unique_ptr<LocalPayload>* local) {
  if (local != nullptr) local->reset();
  if (last_ && last_->kind() == Frame::Kind::kData) {
    // A refused payload leaves `last_` in place, so RecvMsgLocal can still fetch the message.
    if (auto taken = TakeData(*cloner_, m, *last_, local); !taken) return taken;
    // Before EnsureNoMoreLocked, which calls back into this method and would meet the same frame
    // again.
    last_.reset();
    return single ? EnsureNoMoreLocked(m) : Result<>();
  }
  // The error frame stays in `last_`, so later receives repeat the error instead of finding a
  // closed queue and reporting a normal end.
  if (last_ && last_->kind() == Frame::Kind::kError) {
    state_ = StreamState::kFinished;
    return Fail(TranslateContextError(*last_->err));
  }
  // Only an empty frame can be left at this point.
  last_.reset();
  for (;;) {
    auto frame = ReadFrame(ctx_, responses_, &spins_->caller);
    if (!frame) {
      if (frame.error().Is(Eof())) state_ = StreamState::kFinished;
      return Fail(TranslateContextError(frame.error()));
    }
    switch (frame->kind()) {
      case Frame::Kind::kHeaders:
        state_ = StreamState::kStarted;
        StoreHeaders(std::move(*frame->headers));
        continue;
      case Frame::Kind::kTrailers:
        StoreTrailers(std::move(*frame->trailers));
        continue;
      case Frame::Kind::kError: {
        state_ = StreamState::kFinished;
        // Copied before the frame moves into `last_` and takes the error with it.
        Error err = *frame->err;
        last_ = std::move(*frame);
        return Fail(TranslateContextError(err));
      }
      case Frame::Kind::kEmpty:
        continue;
      case Frame::Kind::kData:
        if (auto taken = TakeData(*cloner_, m, *frame, local); !taken) return taken;
        return single ? EnsureNoMoreLocked(m) : Result<>();
    }
  }
}

// Reads on after the one response, and so waits until the handler has ended. `m` only supplies the
// type of the spare message. The inner receive passes `single` false, which stops the recursion.
// If the handler answers and then returns kUnavailable, `m` is filled but the receive fails with
// kUnavailable.
Result<> InProcessClientStream::EnsureNoMoreLocked(Message* m) {
  std::unique_ptr<Message> extra(m->New());
  if (auto more = RecvMsgLocked(extra.get(), false, nullptr); !more) {
    // Only a normal end makes the one response the call's answer; a failing status that ends
    // the stream after it is the call's outcome, as over gRPC.
    if (more.error().Is(Eof())) return {};
    return more;
  }
  Error err =
      StatusError(Code::kInternal, "method should return 1 response message but server sent >1");
  // Stored as if the server had sent it, so each later receive gives the same error without
  // reading the queue.
  last_ = Frame{.err = err};
  state_ = StreamState::kFinished;
  return Fail(err);
}

// ---- transport stream ----

Result<> StreamTransportStream::SetHeader(const Metadata& md) {
  // The server end holds its context, which holds this object; an owning pointer back would be a
  // cycle that is never freed. A context that outlives the call gets the same text as a stream
  // that is past its headers.
  auto stream = stream_.lock();
  if (!stream) return Fail("headers already sent");
  return stream->SetHeader(md);
}

Result<> StreamTransportStream::SendHeader(const Metadata& md) {
  auto stream = stream_.lock();
  if (!stream) return Fail("headers already sent");
  return stream->SendHeader(md);
}

Result<> StreamTransportStream::SetTrailer(const Metadata& md) {
  auto stream = stream_.lock();
  if (!stream) return Fail("trailers already sent");
  return stream->TrySetTrailer(md);
}

// ---- set-up ----

std::unique_ptr<ClientStream> StartStream(StreamCallSpec spec, CallOptions copts,
                                          bool response_stream) {
  // `client_ctx`, `server_base` and `peer_ctx` each derive from the one before. `on_done` ends
  // only the last, so a sending caller learns that the handler is done while `server_base` stays
  // live for Finish's frames.
  auto [client_ctx, client_cancel] = sync::WithCancel(spec.ctx);
  FrameQueue requests = NewFrameQueue();
  FrameQueue responses = NewFrameQueue();
  auto [server_base, server_cancel] = sync::WithCancel(MakeServerContext(client_ctx));
  auto [peer_ctx, on_done] = sync::WithCancel(server_base);

  // Decided once for both ends, and before `copts` and `spec` are moved from below.
  const bool local = copts.local_payloads && !spec.interceptor &&
                     spec.stream->takes_local != nullptr &&
                     spec.stream->takes_local(spec.entry.impl);
  if (!spec.spins) spec.spins = std::make_shared<ReadSpins>();
  auto end = std::make_shared<InProcessServerStream>(on_done, spec.cloner, requests, responses,
                                                     local, spec.spins);
  // Set after construction because the transport stream needs a pointer to the finished server
  // end.
  end->set_ctx(NewContextWithServerTransportStream(
      server_base, std::make_shared<StreamTransportStream>(spec.full_method, end)));

  // Built before Run, whose lambda takes `spec` away.
  auto client = std::make_unique<InProcessClientStream>(client_ctx, client_cancel, spec.cloner,
                                                        peer_ctx, std::move(copts), response_stream,
                                                        requests, responses, local, spec.spins);

  // The lambda shares ownership of the server end, so the handler may outlast the client end.
  // `spec.stream` is a plain pointer: the description it names must outlive the handler.
  HandlerPool::Default().Run([end, spec = std::move(spec), server_cancel]() {
    const StreamDesc& desc = *spec.stream;
    Result<> out;
    // An exception becomes the call's error, so that Finish still runs; without it the caller
    // would wait for a close that never comes.
    try {
      if (spec.interceptor) {
        out = (*spec.interceptor)(spec.entry.impl, *end,
                                  StreamServerInfo{.full_method = spec.full_method,
                                                   .is_client_stream = desc.client_streams,
                                                   .is_server_stream = desc.server_streams},
                                  desc.handler);
      } else {
        out = desc.handler(spec.entry.impl, *end);
      }
    } catch (...) {
      out = Fail(HandlerCrash(spec.full_method, std::current_exception()));
    }
    end->Finish(out ? std::nullopt : std::optional<Error>(out.error()));
    // After Finish, whose writes would give up under a cancelled context and cost the caller its
    // trailers and error.
    server_cancel();
  });
  return client;
}

}  // namespace zelk::grpchan::inprocgrpc
