// Test-only views into the waiting machinery.
#pragma once

#include <cstddef>
#include <mutex>

#include "pkg/sync/batch_queue.h"
#include "pkg/sync/channel.h"

namespace zelk::pkg::sync::internal {

template <typename T>
struct ChannelPeer {
  // Waiters queued on the channel (a Select that already fired elsewhere may still be counted
  // until it leaves).
  static size_t Receivers(const Channel<T>& ch) {
    std::lock_guard lock(ch.state_->mu);
    return ch.state_->recvq().size();
  }
  static size_t Senders(const Channel<T>& ch) {
    std::lock_guard lock(ch.state_->mu);
    return ch.state_->sendq().size();
  }
};

template <typename T>
struct BatchQueuePeer {
  static size_t Receivers(const BatchQueue<T>& q) {
    std::lock_guard lock(q.state_->mu);
    return q.state_->recvq().size();
  }
  static size_t Senders(const BatchQueue<T>& q) {
    std::lock_guard lock(q.state_->mu);
    return q.state_->sendq().size();
  }
};

}  // namespace zelk::pkg::sync::internal
