// BatchQueue<T>: a bounded queue that hands items over in batches, for the paths where items flow
// between threads (lines, messages, datagrams, metrics).
//
// Senders append to the open batch; the receiver takes the whole batch at once. A receiver that
// waits is woken by the first item that arrives, and what arrives while it wakes and works joins
// the next batch, which it then takes without waiting: a busy path costs one wake-up per batch,
// not per item. The bound is in items and in bytes: a send waits while the queue holds either
// many, so a slow receiver slows its senders instead of growing memory. A send that finds room
// appends all it carries, so the queue holds at most its bound plus one send's items.
//
// Close wakes every waiting sender and receiver; after it, sends fail and receives drain what is
// queued and then report the end with std::nullopt. Select waits on a batch queue with RecvBatch
// and SendBatch (with a context's Done, say). BatchQueue is a handle: copies share one queue; a
// default-constructed one is nil (sends fail, receives report the end, Select never fires on it).
//
//   BatchQueue<std::string> lines({.items = 4096, .bytes = 4 << 20});
//   std::jthread reader([lines] { ... lines.SendAll(std::move(read), bytes); ... lines.Close(); });
//   while (auto batch = lines.Recv()) for (auto& line : *batch) Handle(line);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/sync/channel.h"
#include "pkg/sync/waiter.h"

namespace zelk::pkg::sync {

class Select;

namespace internal {

template <typename T>
struct BatchQueuePeer;

// What a waiting send carries: the items (moved from only once they went) and their bytes.
template <typename T>
struct BatchSend {
  std::vector<T>* items = nullptr;
  size_t bytes = 0;
};

template <typename T>
class BatchQueueState final : public Source {
 public:
  BatchQueueState(size_t max_items, size_t max_bytes)
      : max_items_(max_items == 0 ? 1 : max_items), max_bytes_(max_bytes == 0 ? 1 : max_bytes) {}

  bool TryLocked(Waiter& w) override {
    if (w.op == Op::kRecv) {
      auto* out = static_cast<std::optional<std::vector<T>>*>(w.slot);
      if (!TryRecvLocked(*out)) return false;
      w.ok = out->has_value();
      return true;
    }
    return TrySendLocked(*static_cast<BatchSend<T>*>(w.slot), &w.ok);
  }
  void EnqueueLocked(Waiter& w) override { Queue(w).PushBack(&w); }
  void DequeueLocked(Waiter& w) override { Queue(w).Remove(&w); }

  // True when the receive is decided: the whole batch in `out`, or the end (out empty).
  bool TryRecvLocked(std::optional<std::vector<T>>& out) {
    if (!items_.empty()) {
      out.emplace(std::move(items_));
      items_ = std::vector<T>();
      bytes_ = 0;
      // Room again: waiting senders append in the order they came, while it lasts.
      while (!FullLocked()) {
        Waiter* s = sendq_.PopClaimed();
        if (s == nullptr) break;
        AppendLocked(*static_cast<BatchSend<T>*>(s->slot));
        s->ok = true;
        s->sel->Wake();
      }
      return true;
    }
    if (closed_) {
      out.reset();
      return true;
    }
    return false;
  }

  // True when the send is decided: *ok tells whether the items went (false: closed). The items
  // are moved from only when they went.
  bool TrySendLocked(BatchSend<T>& s, bool* ok) {
    if (closed_) {
      *ok = false;
      return true;
    }
    if (s.items->empty()) {
      *ok = true;
      return true;
    }
    // A receiver waits only on an empty queue: the items are the whole batch it gets.
    if (Waiter* r = recvq_.PopClaimed()) {
      static_cast<std::optional<std::vector<T>>*>(r->slot)->emplace(std::move(*s.items));
      s.items->clear();
      r->ok = true;
      ++receiver_wakeups_;
      r->sel->Wake();
      *ok = true;
      return true;
    }
    if (FullLocked()) return false;
    AppendLocked(s);
    *ok = true;
    return true;
  }

  // Send of one item without a vector of its own: decided unless the queue is full.
  bool TrySendOneLocked(T& item, size_t bytes, bool* ok) {
    if (closed_) {
      *ok = false;
      return true;
    }
    if (Waiter* r = recvq_.PopClaimed()) {
      auto* out = static_cast<std::optional<std::vector<T>>*>(r->slot);
      out->emplace();
      (*out)->push_back(std::move(item));
      r->ok = true;
      ++receiver_wakeups_;
      r->sel->Wake();
      *ok = true;
      return true;
    }
    if (FullLocked()) return false;
    items_.push_back(std::move(item));
    bytes_ += bytes;
    *ok = true;
    return true;
  }

  bool CloseLocked() {
    if (closed_) return false;
    closed_ = true;
    while (Waiter* r = recvq_.PopClaimed()) {
      static_cast<std::optional<std::vector<T>>*>(r->slot)->reset();
      r->ok = false;
      r->sel->Wake();
    }
    while (Waiter* s = sendq_.PopClaimed()) {
      s->ok = false;
      s->sel->Wake();
    }
    return true;
  }

  WaitQueue& recvq() { return recvq_; }
  WaitQueue& sendq() { return sendq_; }
  size_t len() const { return items_.size(); }
  size_t bytes() const { return bytes_; }
  bool closed() const { return closed_; }
  uint64_t receiver_wakeups() const { return receiver_wakeups_; }

 private:
  bool FullLocked() const { return items_.size() >= max_items_ || bytes_ >= max_bytes_; }
  void AppendLocked(BatchSend<T>& s) {
    if (items_.empty()) {
      items_ = std::move(*s.items);
    } else {
      items_.reserve(items_.size() + s.items->size());
      for (T& item : *s.items) items_.push_back(std::move(item));
    }
    s.items->clear();
    bytes_ += s.bytes;
  }
  WaitQueue& Queue(const Waiter& w) { return w.op == Op::kRecv ? recvq_ : sendq_; }

  const size_t max_items_;
  const size_t max_bytes_;
  std::vector<T> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  uint64_t receiver_wakeups_ = 0;
  WaitQueue recvq_;
  WaitQueue sendq_;
};

}  // namespace internal

template <typename T>
class BatchQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "batch queue items must move without throwing");

 public:
  // The bound: a send waits while the queue holds `items` items or `bytes` bytes (as the senders
  // count them). Zero counts as one.
  struct Limits {
    size_t items = 1024;
    size_t bytes = size_t{1} << 20;
  };

  BatchQueue() = default;
  explicit BatchQueue(Limits limits)
      : state_(std::make_shared<internal::BatchQueueState<T>>(limits.items, limits.bytes)) {}

  // Appends `item`, counted as `bytes`, waiting while the queue is full. False when the queue is
  // closed (before or while waiting) or nil; the item is then dropped.
  bool Send(T item, size_t bytes = 0) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      bool ok = false;
      if (state_->TrySendOneLocked(item, bytes, &ok)) return ok;
    }
    std::vector<T> items;
    items.push_back(std::move(item));
    return SendAll(std::move(items), bytes);
  }

  // Appends all of `items`, counted together as `bytes`, waiting while the queue is full.
  bool SendAll(std::vector<T> items, size_t bytes) const {
    if (!state_) return false;
    internal::BatchSend<T> send{&items, bytes};
    std::unique_lock lock(state_->mu);
    bool ok = false;
    if (state_->TrySendLocked(send, &ok)) return ok;
    internal::Selector sel;
    internal::Waiter w{.sel = &sel, .index = 0, .op = internal::Op::kSend, .slot = &send};
    state_->sendq().PushBack(&w);
    lock.unlock();
    // Only a receiver or Close can complete this wait, and both take the waiter off the queue.
    sel.Wait();
    return w.ok;
  }

  // Appends `items` without waiting: true when they went (they are then moved from).
  bool TrySendAll(std::vector<T>& items, size_t bytes) const {
    if (!state_) return false;
    internal::BatchSend<T> send{&items, bytes};
    std::lock_guard lock(state_->mu);
    if (state_->closed()) return false;
    bool ok = false;
    return state_->TrySendLocked(send, &ok) && ok;
  }

  // Waits for items and takes all of them, in the order they were sent. std::nullopt when the
  // queue is closed and drained, or nil.
  std::optional<std::vector<T>> Recv() const {
    std::optional<std::vector<T>> out;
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

  // Takes what is queued without waiting; `status` (optional) tells an empty queue from a closed
  // one.
  std::optional<std::vector<T>> TryRecv(RecvStatus* status = nullptr) const {
    std::optional<std::vector<T>> out;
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

  // Closes the queue and wakes every waiter. True for the call that closed it.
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
  // Items and bytes waiting.
  size_t Len() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->len();
  }
  size_t Bytes() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->bytes();
  }
  // How many times a waiting receiver was woken with items (for tests and benchmarks).
  uint64_t ReceiverWakeups() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->receiver_wakeups();
  }

  bool IsNil() const { return state_ == nullptr; }
  friend bool operator==(const BatchQueue& a, const BatchQueue& b) { return a.state_ == b.state_; }

 private:
  friend class Select;
  friend struct internal::BatchQueuePeer<T>;
  internal::Source* source() const { return state_.get(); }

  std::shared_ptr<internal::BatchQueueState<T>> state_;
};

}  // namespace zelk::pkg::sync
