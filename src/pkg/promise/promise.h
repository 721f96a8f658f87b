// Promise: a one-shot completion that carries a list of errors. The work manager hands one out
// for every submitted job; the worker completes it, the submitter waits on it.
//
//   auto p = NewPromise();
//   ...  p->Complete({});                 // on the worker
//   auto errs = p->AwaitUntil(30s);       // on the submitter; empty: success
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"

namespace zelk::pkg::promise {

using Errors = std::vector<Error>;

class Promise : public std::enable_shared_from_this<Promise> {
 public:
  using Callback = std::function<void(Errors)>;

  // As AndThenUntil with no time limit.
  void AndThen(Callback callback);
  // Starts a thread that waits as AwaitUntil(timeout) does and then calls `callback` with the
  // list that came back. The thread shares ownership of the promise and owns the callback.
  void AndThenUntil(std::chrono::nanoseconds timeout, Callback callback);

  // As AwaitUntil with no time limit.
  Errors Await() const;
  // Waits for completion and returns the completed list. When `timeout` is above zero and passes
  // first, returns the single error "Await timed out for promise after [<timeout>]"; zero or
  // less waits without a limit.
  Errors AwaitUntil(std::chrono::nanoseconds timeout) const;

  // The first call sets the list and releases every waiter; later calls do nothing.
  void Complete(Errors errors);
  bool IsComplete() const;
  // Completed with at least one error.
  bool IsError() const;

 private:
  friend std::shared_ptr<Promise> NewPromise();
  Promise() = default;

  mutable std::mutex mu_;
  bool complete_ = false;
  Errors errors_;
  sync::Signal complete_chan_;
};

std::shared_ptr<Promise> NewPromise();

}  // namespace zelk::pkg::promise
