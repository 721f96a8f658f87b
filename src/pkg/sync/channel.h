// Channel<T>: a queue between threads with Go's semantics.
//
// Capacity 0 is a hand-over: Send returns only once a receiver has taken the value. Capacity N
// buffers up to N values. Close wakes every waiting sender and receiver; after it, Send fails and
// Recv drains what is buffered and then reports the end with std::nullopt.
//
// Channel is a handle: copies share one channel, so it can be captured by value by every thread
// that uses it. A default-constructed Channel is nil: it never becomes ready in a Select, Send on
// it fails and Recv on it reports the end at once.
//
//   Channel<Job> jobs(25);
//   std::jthread worker([jobs] { while (auto job = jobs.Recv()) Run(*job); });
//   jobs.Send(job);  ...  jobs.Close();
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/sync/waiter.h"

namespace zelk::pkg::sync {

class Select;

// What a non-blocking receive found.
enum class RecvStatus { kReceived, kEmpty, kClosed };

namespace internal {

// Lets tests see how many threads wait on a channel.
template <typename T>
struct ChannelPeer;

template <typename T>
class ChannelState final : public Source {
 public:
  // The buffer's slots are made as values fill them, up to `capacity`: a large queue that stays
  // short costs only what it holds.
  explicit ChannelState(size_t capacity) : cap_(capacity) {}

  bool TryLocked(Waiter& w) override {
    if (w.op == Op::kRecv) {
      auto* out = static_cast<std::optional<T>*>(w.slot);
      if (!TryRecvLocked(*out)) return false;
      w.ok = out->has_value();
      return true;
    }
    return TrySendLocked(*static_cast<T*>(w.slot), &w.ok);
  }
  void EnqueueLocked(Waiter& w) override { Queue(w).PushBack(&w); }
  void DequeueLocked(Waiter& w) override { Queue(w).Remove(&w); }

  // True when the receive is decided: a value in `out`, or the end (out empty).
  bool TryRecvLocked(std::optional<T>& out) {
    if (Waiter* s = sendq_.PopClaimed()) {
      T& v = *static_cast<T*>(s->slot);
      if (len_ == 0) {
        out.emplace(std::move(v));
      } else {
        // A sender only waits while the buffer is full: take the oldest value and let the
        // sender's value join the end, keeping the order.
        out.emplace(PopFront());
        PushBack(std::move(v));
      }
      s->ok = true;
      s->sel->Wake();
      return true;
    }
    if (len_ > 0) {
      out.emplace(PopFront());
      return true;
    }
    if (closed_) {
      out.reset();
      return true;
    }
    return false;
  }

  // True when the send is decided: *ok tells whether the value went (false: closed). `v` is moved
  // from only when it went.
  bool TrySendLocked(T& v, bool* ok) {
    if (closed_) {
      *ok = false;
      return true;
    }
    if (Waiter* r = recvq_.PopClaimed()) {
      static_cast<std::optional<T>*>(r->slot)->emplace(std::move(v));
      r->ok = true;
      r->sel->Wake();
      *ok = true;
      return true;
    }
    if (len_ < cap_) {
      PushBack(std::move(v));
      *ok = true;
      return true;
    }
    return false;
  }

  bool CloseLocked() {
    if (closed_) return false;
    closed_ = true;
    while (Waiter* r = recvq_.PopClaimed()) {
      static_cast<std::optional<T>*>(r->slot)->reset();
      r->ok = false;
      r->sel->Wake();
    }
    while (Waiter* s = sendq_.PopClaimed()) {
      s->ok = false;
      s->sel->Wake();
    }
    return true;
  }

  WaitQueue& Queue(const Waiter& w) { return w.op == Op::kRecv ? recvq_ : sendq_; }
  WaitQueue& recvq() { return recvq_; }
  WaitQueue& sendq() { return sendq_; }
  size_t len() const { return len_; }
  size_t cap() const { return cap_; }
  bool closed() const { return closed_; }

 private:
  T PopFront() {
    T v = std::move(*ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --len_;
    return v;
  }
  void PushBack(T&& v) {
    if (len_ == ring_.size()) Grow();
    ring_[(head_ + len_) % ring_.size()].emplace(std::move(v));
    ++len_;
  }
  // Doubles the slots (at least 8, at most the capacity), the values moved over in order.
  void Grow() {
    const size_t size = std::min(cap_, std::max<size_t>(8, ring_.size() * 2));
    std::vector<std::optional<T>> grown(size);
    for (size_t i = 0; i < len_; ++i) {
      grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    }
    ring_ = std::move(grown);
    head_ = 0;
  }

  const size_t cap_;
  std::vector<std::optional<T>> ring_;
  size_t head_ = 0;
  size_t len_ = 0;
  bool closed_ = false;
  WaitQueue recvq_;
  WaitQueue sendq_;
};

}  // namespace internal

// g++ 12 at -O3 warns that the payload of an empty std::optional<T> may be read uninitialized when
// it is copied out of Recv; the copy of a disengaged optional never looks at its payload.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

template <typename T>
class Channel {
  // Values move while a lock is held and a peer has been committed to; a throwing move would
  // leave both sides stuck.
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "channel values must move without throwing");

 public:
  Channel() = default;
  explicit Channel(size_t capacity)
      : state_(std::make_shared<internal::ChannelState<T>>(capacity)) {}

  // Blocks until the value is taken (capacity 0) or buffered. False when the channel is closed
  // (before or while waiting) or nil; the value is then dropped.
  bool Send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    bool ok = false;
    if (state_->TrySendLocked(value, &ok)) return ok;
    internal::Selector sel;
    internal::Waiter w{.sel = &sel, .index = 0, .op = internal::Op::kSend, .slot = &value};
    state_->sendq().PushBack(&w);
    lock.unlock();
    // Only a receiver or Close can complete this wait, and both take the waiter off the queue.
    sel.Wait();
    return w.ok;
  }

  // Blocks until a value arrives. std::nullopt when the channel is closed and drained, or nil.
  std::optional<T> Recv() const {
    std::optional<T> out;
    if (!state_) return out;
    std::unique_lock lock(state_->mu);
    if (state_->TryRecvLocked(out)) return out;
    internal::Selector sel;
    internal::Waiter w{.sel = &sel, .index = 0, .op = internal::Op::kRecv, .slot = &out};
    state_->recvq().PushBack(&w);
    lock.unlock();
    sel.Wait();
    return out;
  }

  // Sends without waiting: true when a receiver took the value or it was buffered. `value` is
  // moved from only on success.
  bool TrySend(T&& value) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->closed()) return false;
    bool ok = false;
    return state_->TrySendLocked(value, &ok) && ok;
  }
  bool TrySend(const T& value) const {
    T copy(value);
    return TrySend(std::move(copy));
  }

  // Receives without waiting; `status` (optional) tells an empty channel from a closed one.
  std::optional<T> TryRecv(RecvStatus* status = nullptr) const {
    std::optional<T> out;
    RecvStatus st = RecvStatus::kClosed;
    if (state_) {
      std::lock_guard lock(state_->mu);
      if (state_->TryRecvLocked(out)) {
        st = out ? RecvStatus::kReceived : RecvStatus::kClosed;
      } else {
        st = RecvStatus::kEmpty;
      }
    }
    if (status != nullptr) *status = st;
    return out;
  }

  // Closes the channel and wakes every waiter. True for the call that closed it; closing again
  // (or closing nil) does nothing and gives false.
  bool Close() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->CloseLocked();
  }

  bool IsClosed() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->closed();
  }
  // Values waiting in the buffer (always 0 for capacity 0).
  size_t Len() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->len();
  }
  size_t Cap() const { return state_ ? state_->cap() : 0; }

  bool IsNil() const { return state_ == nullptr; }
  friend bool operator==(const Channel& a, const Channel& b) { return a.state_ == b.state_; }

 private:
  friend class Select;
  friend struct internal::ChannelPeer<T>;
  internal::Source* source() const { return state_.get(); }

  std::shared_ptr<internal::ChannelState<T>> state_;
};

#pragma GCC diagnostic pop

// A new channel of `capacity` (0: hand-over).
template <typename T>
Channel<T> MakeChannel(size_t capacity = 0) {
  return Channel<T>(capacity);
}

}  // namespace zelk::pkg::sync
