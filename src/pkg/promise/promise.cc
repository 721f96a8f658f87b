#include "pkg/promise/promise.h"

#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"

namespace zelk::pkg::promise {

std::shared_ptr<Promise> NewPromise() { return std::shared_ptr<Promise>(new Promise()); }

void Promise::AndThen(Callback callback) {
  AndThenUntil(std::chrono::nanoseconds(0), std::move(callback));
}

void Promise::AndThenUntil(std::chrono::nanoseconds timeout, Callback callback) {
  // Nobody waits for this thread; it keeps the promise and the callback alive itself.
  recovery::GoDetached("promise then", log::Entry(),
                       [self = shared_from_this(), timeout, callback = std::move(callback)] {
                         callback(self->AwaitUntil(timeout));
                       });
}

Errors Promise::Await() const { return AwaitUntil(std::chrono::nanoseconds(0)); }

Errors Promise::AwaitUntil(std::chrono::nanoseconds timeout) const {
  if (timeout > std::chrono::nanoseconds(0)) {
    if (!complete_chan_.WaitFor(timeout)) {
      return {Errorf("Await timed out for promise after [{}]", duration::Format(timeout))};
    }
  } else {
    complete_chan_.Wait();
  }
  std::lock_guard lock(mu_);
  return errors_;
}

void Promise::Complete(Errors errors) {
  std::lock_guard lock(mu_);
  if (complete_) return;
  complete_ = true;
  errors_ = std::move(errors);
  complete_chan_.Close();
}

bool Promise::IsComplete() const {
  std::lock_guard lock(mu_);
  return complete_;
}

bool Promise::IsError() const {
  std::lock_guard lock(mu_);
  return complete_ && !errors_.empty();
}

}  // namespace zelk::pkg::promise
