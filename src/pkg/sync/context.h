// Context: cancellation, deadlines and request-scoped values that flow down a call tree, with
// Go's semantics.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(10));
//   ...  Select().Recv(results, &r).Done(ctx).Run();
//   if (auto err = ctx.Err()) return Fail(*err);   // "context deadline exceeded"
//   cancel();
//
// Cancelling a context cancels every context derived from it. A derived context registers with
// its parent only until it ends, or until nothing refers to it any more, so long-lived parents
// collect no garbage. Context is a cheap handle; a default-constructed one is Background().
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"

namespace zelk::pkg::sync {

class Select;

// The errors of an ended context; test with err.Is(Canceled()).
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// The identity of one value stored in contexts; its address is the key, its name is for reading.
//   inline const ContextKey<std::string> kTaskIdKey{"task-id"};
template <typename T>
class ContextKey {
 public:
  explicit ContextKey(std::string name) : name_(std::move(name)) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

namespace internal {
class CancelState;
struct ContextNode;
}  // namespace internal

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Context() = default;
  static Context Background() { return Context(); }

  // Closed when the context ends. The background context's signal never closes.
  Signal Done() const;
  bool IsDone() const;
  // std::nullopt while the context runs; then Canceled() or DeadlineExceeded().
  std::optional<Error> Err() const;
  // Why the context ended: the cause given to a WithCancelCause cancel function, otherwise the
  // same as Err().
  std::optional<Error> Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;

  // The value stored under `key` by this context or the nearest ancestor; nullptr when none.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(Lookup(&key));
  }

  // Waits for the context to end; WaitFor gives false when the time passed first.
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  friend class Select;
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const void* Lookup(const void* key) const;
  // The state that ends this context; nullptr for a context that never ends.
  internal::CancelState* cancel_state() const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// Ends the context it was made with (and its descendants) with Canceled(). Calling it again, or
// after the context ended otherwise, does nothing. Safe to call from any thread.
using CancelFunc = std::function<void()>;
// Ends the context with Canceled() and records `cause` (Canceled() when std::nullopt).
using CancelCauseFunc = std::function<void(std::optional<Error> cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// Ends with DeadlineExceeded() at `deadline` (at once when it has passed); a parent deadline that
// comes first is kept.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

namespace internal {
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
// For tests: the contexts registered below `ctx`, and the deadline timers armed in the process.
size_t ChildCountForTest(const Context& ctx);
size_t PendingDeadlinesForTest();
}  // namespace internal

// A context that ends with `parent` and has its deadline, but finds none of its values: what a
// call hands to code that must not see the caller's request-scoped data.
Context WithoutValues(const Context& parent);

// A context that carries `value` under `key` and otherwise behaves as `parent`.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return internal::WithValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace zelk::pkg::sync
