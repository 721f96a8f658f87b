/*
 * Makes a gRPC client context that follows a caller's context, copying its deadline and, while it
 * is still live, posting a pool task that waits for whichever ends first, the call or the caller's
 * context.
 */
#include "grpchan/grpcadapter/bound_call.h"

#include "grpchan/grpcadapter/convert.h"
#include "grpchan/handler_pool.h"
#include "pkg/sync/select.h"

namespace zelk::grpchan::grpcadapter {

namespace sync = ::zelk::pkg::sync;

std::shared_ptr<BoundCall> BindCall(const sync::Context& ctx) {
  auto call = std::make_shared<BoundCall>();
  call->ctx = ctx;
  if (auto deadline = ctx.Deadline()) call->cc.set_deadline(ToSystemTime(*deadline));
  if (ctx.IsDone()) {
    call->cc.TryCancel();
  } else {
    std::weak_ptr<BoundCall> weak = call;
    sync::Signal over = call->over;
    HandlerPool::Default().Run([weak, over, ctx] {
      if (sync::Select().Closed(over).Done(ctx).Run() == 1) {
        if (auto c = weak.lock()) c->cc.TryCancel();
      }
    });
  }
  return call;
}

}  // namespace zelk::grpchan::grpcadapter
