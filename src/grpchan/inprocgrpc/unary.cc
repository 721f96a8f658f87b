/*
 * Runs a unary call by handing the request to a pool thread and letting the caller wait for the
 * answer or the end of its context. RunUnary and ServeUnary meet in a shared UnaryCall: the
 * handler thread fills it and closes `done`, and the caller then passes headers, response and
 * trailers on. The request itself is borrowed from the caller, so reads of it go through a mutex.
 * The transport stream collects metadata while the handler runs and refuses more once it counts as
 * sent.
 */
#include "grpchan/inprocgrpc/unary.h"

#include <google/protobuf/message.h>

#include <optional>
#include <utility>

#include "grpchan/handler_pool.h"
#include "grpchan/inprocgrpc/frame.h"
#include "grpchan/spin.h"
#include "grpchan/status.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"

namespace zelk::grpchan::inprocgrpc {

namespace {

namespace sync = pkg::sync;

// What the caller and the handler thread of one unary call share.
struct UnaryCall {
  // Guards `request`, which the caller clears when it returns: the decoder never reads a request
  // whose owner has left.
  std::mutex mu;
  const Message* request = nullptr;
  sync::Context caller_ctx;

  // Written by the handler thread before `done` closes, read by the caller after.
  Metadata headers;
  Metadata trailers;
  // Once `done` closes, exactly one of `response` and `err` is set.
  std::unique_ptr<Message> response;
  std::optional<Error> err;
  sync::Signal done;
};

void ServeUnary(const std::shared_ptr<UnaryCall>& call, const UnaryCallSpec& spec,
                const sync::Context& derived) {
  auto ts = std::make_shared<UnaryServerTransportStream>(spec.full_method);
  const sync::Context ctx = NewContextWithServerTransportStream(MakeServerContext(derived), ts);
  const Cloner& cloner = *spec.cloner;
  const Decoder decode = [&call, &cloner](Message* into) -> Result<> {
    std::lock_guard lock(call->mu);
    if (call->request == nullptr) {
      // The caller clears the request before it cancels, so the context may not have an error yet;
      // Canceled fills that gap.
      return Fail(call->caller_ctx.Err().value_or(sync::Canceled()));
    }
    return cloner.Copy(into, call->request);
  };
  Result<std::unique_ptr<Message>> out = nullptr;
  // An exception becomes an ordinary error here, so `done` still closes and the caller is not left
  // waiting for its context to end.
  try {
    out = spec.handler(spec.entry.impl, ctx, decode, spec.interceptor.get());
  } catch (...) {
    out = Fail(HandlerCrash(spec.full_method, std::current_exception()));
  }
  call->headers = ts->GetHeaders();
  if (!out) {
    call->err = std::move(out.error());
  } else if (*out == nullptr) {
    call->err = StatusError(Code::kInternal, "handler returned neither error nor response message");
  } else {
    call->response = std::move(*out);
  }
  call->trailers = ts->GetTrailers();
  ts->Finish();
  // Closing comes last: it publishes the fields written above, which the caller reads without the
  // mutex.
  call->done.Close();
}

}  // namespace

Result<> UnaryServerTransportStream::SetHeader(const Metadata& md) {
  std::lock_guard lock(mu_);
  if (hdrs_sent_) return Fail("headers already sent");
  hdrs_.Join(md);
  return {};
}

Result<> UnaryServerTransportStream::SendHeader(const Metadata& md) {
  std::lock_guard lock(mu_);
  if (hdrs_sent_) return Fail("headers already sent");
  hdrs_.Join(md);
  hdrs_sent_ = true;
  return {};
}

Result<> UnaryServerTransportStream::SetTrailer(const Metadata& md) {
  std::lock_guard lock(mu_);
  if (tlrs_sent_) return Fail("trailers already sent");
  tlrs_.Join(md);
  return {};
}

Metadata UnaryServerTransportStream::GetHeaders() const {
  std::lock_guard lock(mu_);
  return hdrs_;
}

Metadata UnaryServerTransportStream::GetTrailers() const {
  std::lock_guard lock(mu_);
  return tlrs_;
}

void UnaryServerTransportStream::Finish() {
  std::lock_guard lock(mu_);
  hdrs_sent_ = true;
  tlrs_sent_ = true;
}

Result<> RunUnary(UnaryCallSpec spec, const CallOptions& copts, const Message* request,
                  Message* response) {
  auto [derived, cancel] = sync::WithCancel(spec.ctx);
  auto call = std::make_shared<UnaryCall>();
  call->request = request;
  call->caller_ctx = derived;
  // On every way out: the handler loses sight of the request and sees the call end.
  struct Leave {
    UnaryCall& call;
    const sync::CancelFunc& cancel;
    ~Leave() {
      {
        // Waits for a copy in progress, so the caller's request outlives each read of it.
        std::lock_guard lock(call.mu);
        call.request = nullptr;
      }
      cancel();
    }
  } leave{*call, cancel};

  // Kept apart because `spec` is moved into the task below, while the response is still to be
  // taken.
  const std::shared_ptr<const Cloner> cloner = spec.cloner;
  HandlerPool::Default().Run(
      [call, spec = std::move(spec), derived]() { ServeUnary(call, spec, derived); });

  const auto ready = [&] { return call->done.IsClosed() || derived.IsDone(); };
  if (!SpinUntil(ready)) {
    CountSleep();
    sync::Select().Closed(call->done).Done(derived).Run();
  }
  // A caller whose context ended gets that end, even when the handler answered meanwhile.
  if (auto err = derived.Err()) return Fail(TranslateContextError(*err));

  // Metadata is delivered for failed calls too, which is why `err` is looked at last. A failed
  // Take returns earlier, after the headers but before the trailers.
  if (!call->headers.empty()) copts.SetHeaders(call->headers);
  if (call->response) {
    if (auto taken = cloner->Take(response, call->response); !taken) return taken;
  }
  if (!call->trailers.empty()) copts.SetTrailers(call->trailers);
  if (call->err) return Fail(*call->err);
  return {};
}

}  // namespace zelk::grpchan::inprocgrpc
