/*
 * Contexts are chains of nodes, and what can end is kept apart in a CancelState that several nodes
 * may share. Ending a state records its error and cause, closes its signal and then passes the end
 * down to its children; a single timer thread does this for deadlines. Children hold their parent
 * strongly and parents hold children weakly. A CancelState may call the timers while holding its
 * own lock, so the timer thread must release its lock before it calls a CancelState.
 */
#include "pkg/sync/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"

namespace zelk::pkg::sync {

// The object is never destroyed, so the reference stays valid while the process exits.
const Error& Canceled() {
  static const Error* err = new Error("context canceled");
  return *err;
}

const Error& DeadlineExceeded() {
  static const Error* err = new Error("context deadline exceeded");
  return *err;
}

namespace internal {

// The part of a context that can end. Parents know their children only weakly; a child removes
// itself from its parent when it ends or when the last reference to it goes.
class CancelState {
 public:
  ~CancelState();

  // Registers `child` so that it ends when this ends; ends it at once when this has ended.
  static void Attach(const std::shared_ptr<CancelState>& parent,
                     const std::shared_ptr<CancelState>& child);
  // Only the first call has an effect. `detach` is false when the parent passes its own end down,
  // since it has already emptied its child map.
  void Cancel(bool detach, const Error& err, const Error& cause);
  void ArmTimer(Context::TimePoint deadline, const std::shared_ptr<CancelState>& self);

  std::optional<Error> err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::optional<Error> cause() const {
    std::lock_guard lock(mu_);
    return cause_;
  }
  const Signal& done() const { return done_; }
  size_t child_count() const {
    std::lock_guard lock(mu_);
    return children_.size();
  }

 private:
  // Erasing an absent child is harmless, which happens when this state has ended and given up its
  // map.
  void RemoveChild(CancelState* child) {
    std::lock_guard lock(mu_);
    children_.erase(child);
  }

  Signal done_;
  // Guards err_, cause_, children_ and timer_id_. parent_ is set in Attach under the parent's lock
  // and does not change afterwards.
  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::optional<Error> cause_;
  std::shared_ptr<CancelState> parent_;
  // Keyed by raw pointer so that a child can still be erased from its destructor, when its
  // weak_ptr no longer locks.
  std::unordered_map<CancelState*, std::weak_ptr<CancelState>> children_;
  // 0 means no timer; the ids given out start at 1.
  uint64_t timer_id_ = 0;
  Context::TimePoint timer_deadline_;
};

// A null `cancel` means the context never ends. `deadline` is the one in force, own or inherited,
// so reading it needs no walk up the chain.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;
  std::optional<Context::TimePoint> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

namespace {

// Ends deadline contexts on time. One thread for the whole process, started on first use; the
// service is never destroyed, so contexts stay usable while the process exits.
class DeadlineTimers {
 public:
  static DeadlineTimers& Get() {
    static DeadlineTimers* timers = new DeadlineTimers();
    return *timers;
  }

  uint64_t Add(Context::TimePoint when, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = ++last_id_;
    // Worked out before the insertion, which could change begin(). A thread asleep until second 10
    // must be woken for an entry at second 5, but not for one at second 20.
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    // The id in the key keeps contexts with equal deadlines apart.
    entries_.emplace(Key{when, id}, std::move(state));
    if (earliest) cv_.notify_one();
    return id;
  }

  // No notification is needed: the thread may wake at the removed time, but it then looks at the
  // map afresh.
  void Remove(Context::TimePoint when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  using Key = std::pair<Context::TimePoint, uint64_t>;

  DeadlineTimers() {
    thread_ = recovery::Go("ctx-deadlines", log::Entry(), [this] { Loop(); });
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while this thread waits.
      const Context::TimePoint when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<CancelState> due = std::move(first->second);
      entries_.erase(first);
      // Cancel calls Remove, which takes mu_, so holding it here would deadlock. The temporary
      // reference to the state also ends before the lock is retaken, as its destructor may call
      // Remove too.
      lock.unlock();
      if (auto state = due.lock()) state->Cancel(true, DeadlineExceeded(), DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> entries_;
  uint64_t last_id_ = 0;
  std::jthread thread_;
};

}  // namespace

// timer_id_ is still set only if the state never ended, because Cancel resets it to 0.
CancelState::~CancelState() {
  if (parent_) parent_->RemoveChild(this);
  if (timer_id_ != 0) DeadlineTimers::Get().Remove(timer_deadline_, timer_id_);
}

void CancelState::Attach(const std::shared_ptr<CancelState>& parent,
                         const std::shared_ptr<CancelState>& child) {
  if (!parent) return;
  std::optional<Error> err, cause;
  {
    std::lock_guard lock(parent->mu_);
    // Checking and registering under one lock leaves no gap: a concurrent Cancel of the parent
    // either finds the child in the map or is seen here.
    if (!parent->err_) {
      parent->children_.emplace(child.get(), child);
      child->parent_ = parent;
      return;
    }
    err = parent->err_;
    cause = parent->cause_;
  }
  // The child was never registered and has no parent_, so there is nothing to detach from.
  child->Cancel(false, *err, *cause);
}

void CancelState::ArmTimer(Context::TimePoint deadline, const std::shared_ptr<CancelState>& self) {
  std::lock_guard lock(mu_);
  // The parent may have ended this state between Attach and this call; a timer would then be
  // pointless.
  if (err_) return;
  // Held under mu_ so that Cancel, which removes the entry, sees the id.
  timer_id_ = DeadlineTimers::Get().Add(deadline, self);
  timer_deadline_ = deadline;
}

void CancelState::Cancel(bool detach, const Error& err, const Error& cause) {
  std::unordered_map<CancelState*, std::weak_ptr<CancelState>> children;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err;
    cause_ = cause;
    children.swap(children_);
    std::swap(timer_id, timer_id_);
  }
  // The error is stored first, so whoever wakes on the signal finds Err() set.
  done_.Close();
  // Readable without the lock: once err_ is set, ArmTimer no longer writes the deadline.
  if (timer_id != 0) DeadlineTimers::Get().Remove(timer_deadline_, timer_id);
  // Runs without mu_, because a child released here locks it through RemoveChild.
  for (auto& [ptr, weak] : children) {
    if (auto child = weak.lock()) child->Cancel(false, err, cause);
  }
  if (detach && parent_) parent_->RemoveChild(this);
}

size_t PendingDeadlinesForTest() { return DeadlineTimers::Get().size(); }

}  // namespace internal

struct ContextAccess {
  static const std::shared_ptr<const internal::ContextNode>& Node(const Context& c) {
    return c.node_;
  }
  static Context Make(std::shared_ptr<const internal::ContextNode> node) {
    return Context(std::move(node));
  }
};

namespace {

// Shared by all contexts that cannot end, so callers can wait on Done() without a special case.
Signal& NeverSignal() {
  static Signal* never = new Signal();
  return *never;
}

// A new context below `parent` that can end, with `deadline` as its own deadline.
std::pair<Context, std::shared_ptr<internal::CancelState>> NewCancelable(
    const Context& parent, std::optional<Context::TimePoint> deadline) {
  const auto& pnode = ContextAccess::Node(parent);
  auto state = std::make_shared<internal::CancelState>();
  auto node = std::make_shared<internal::ContextNode>();
  node->parent = pnode;
  node->cancel = state;
  // A missing deadline is inherited from the parent; a given one is taken as is, so the caller
  // must make sure it is the earlier.
  node->deadline = deadline ? deadline : (pnode ? pnode->deadline : std::nullopt);
  internal::CancelState::Attach(pnode ? pnode->cancel : nullptr, state);
  return {ContextAccess::Make(std::move(node)), std::move(state)};
}

// Holds the state weakly: a kept function does not prolong the context's life, and calling it
// after the state is gone does nothing.
CancelFunc CancelFor(const std::shared_ptr<internal::CancelState>& state) {
  return [weak = std::weak_ptr(state)] {
    if (auto s = weak.lock()) s->Cancel(true, Canceled(), Canceled());
  };
}

}  // namespace

internal::CancelState* Context::cancel_state() const {
  return node_ ? node_->cancel.get() : nullptr;
}

Signal Context::Done() const {
  auto* state = cancel_state();
  return state != nullptr ? state->done() : NeverSignal();
}

bool Context::IsDone() const {
  auto* state = cancel_state();
  return state != nullptr && state->done().IsClosed();
}

// May be set an instant before IsDone() turns true, since Cancel stores the error before closing
// the signal.
std::optional<Error> Context::Err() const {
  auto* state = cancel_state();
  return state != nullptr ? state->err() : std::nullopt;
}

std::optional<Error> Context::Cause() const {
  auto* state = cancel_state();
  return state != nullptr ? state->cause() : std::nullopt;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

// Keys are compared by address and the nearest node wins, so an inner value hides an outer one.
// The node owns the result, which is valid only while the chain lives.
const void* Context::Lookup(const void* key) const {
  for (const internal::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

void Context::Wait() const { Done().Wait(); }

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (cancel_state() == nullptr) {
    // Never ends: just let the time pass.
    Select().After(timeout).Run();
    return false;
  }
  return Done().WaitFor(timeout);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, state] = NewCancelable(parent, std::nullopt);
  return {std::move(ctx), CancelFor(state)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, state] = NewCancelable(parent, std::nullopt);
  CancelCauseFunc cancel = [weak = std::weak_ptr(state)](std::optional<Error> cause) {
    // Err() gives the cancellation error even when a cause was passed; the cause shows only in
    // Cause(), here and in all contexts below.
    if (auto s = weak.lock()) s->Cancel(true, Canceled(), cause ? *cause : Canceled());
  };
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  // With the parent due in 5 seconds and 8 asked for, the parent's end arrives first, so no timer
  // is added and Deadline() reports the parent's.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, state] = NewCancelable(parent, deadline);
  if (deadline <= std::chrono::steady_clock::now()) {
    state->Cancel(true, DeadlineExceeded(), DeadlineExceeded());
  } else {
    state->ArmTimer(deadline, state);
  }
  return {std::move(ctx), CancelFor(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  // A zero or negative timeout yields a context that has already ended when it is returned.
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context internal::WithValue(const Context& parent, const void* key,
                            std::shared_ptr<const void> value) {
  const auto& pnode = ContextAccess::Node(parent);
  auto node = std::make_shared<internal::ContextNode>();
  node->parent = pnode;
  if (pnode) {
    // Sharing the parent's state means a value node is not a child of its own and ends exactly
    // when the parent does.
    node->cancel = pnode->cancel;
    node->deadline = pnode->deadline;
  }
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

Context WithoutValues(const Context& parent) {
  const auto& pnode = ContextAccess::Node(parent);
  if (!pnode) return parent;
  // No parent link: lookups end here, while cancellation and the deadline are shared.
  auto node = std::make_shared<internal::ContextNode>();
  node->cancel = pnode->cancel;
  node->deadline = pnode->deadline;
  return ContextAccess::Make(std::move(node));
}

// Counts direct children that have a state of their own; contexts that only add a value do not
// show up.
size_t internal::ChildCountForTest(const Context& ctx) {
  const auto& node = ContextAccess::Node(ctx);
  return node && node->cancel ? node->cancel->child_count() : 0;
}

}  // namespace zelk::pkg::sync
