/*
 * Passes collect chunks from a request to its reader through one state that both ends share: an
 * unbuffered channel carries the chunks, and a separate signal tells the request that the reader
 * has left. The request ends the sequence by closing the channel; the reader leaves by closing the
 * signal, which also runs the request's callback. Since each end holds the state by shared
 * pointer, either may be destroyed first.
 */
#include "zelk-plugin-lib/v2/internal/service/proxy.h"

#include <mutex>
#include <utility>

#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"

namespace zelk::plugin_lib::v2::internal::service {

struct ChunkQueueState {
  // A chunk travels by shared pointer so that a send that gives up still holds it.
  pkg::sync::Channel<std::shared_ptr<CollectChunk>> chunks{0};
  pkg::sync::Signal readerGone;
  std::mutex mu;
  std::function<void()> onGone;
};

std::pair<ChunkSender, ChunkQueue> NewChunkQueue() {
  auto state = std::make_shared<ChunkQueueState>();
  return {ChunkSender(state), ChunkQueue(state)};
}

ChunkQueue::ChunkQueue() : state_(std::make_shared<ChunkQueueState>()) { state_->chunks.Close(); }

ChunkQueue::ChunkQueue(std::shared_ptr<ChunkQueueState> state) : state_(std::move(state)) {}

ChunkQueue::~ChunkQueue() { Close(); }

ChunkQueue& ChunkQueue::operator=(ChunkQueue&& other) noexcept {
  if (this != &other) {
    // Assigning over a live queue counts as leaving it, so its request is released before the
    // state is replaced.
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

namespace {

std::optional<CollectChunk> Unpack(std::optional<std::shared_ptr<CollectChunk>> got) {
  if (!got) return std::nullopt;
  return std::move(**got);
}

}  // namespace

std::optional<CollectChunk> ChunkQueue::Recv() {
  if (!state_) return std::nullopt;
  return Unpack(state_->chunks.Recv());
}

Result<std::optional<CollectChunk>> ChunkQueue::Recv(const pkg::sync::Context& ctx) {
  if (!state_) return std::optional<CollectChunk>();
  std::optional<std::shared_ptr<CollectChunk>> got;
  // Cases count from 0 in the order they were added: 0 is a chunk or the closed channel, 1 the
  // ended context.
  if (pkg::sync::Select().Recv(state_->chunks, &got).Done(ctx).Run() == 1) {
    return Unexpected(ctx.Err().value_or(pkg::sync::Canceled()));
  }
  return Unpack(std::move(got));
}

void ChunkQueue::Close() {
  // Only the call that closes the signal goes on, so explicit Close plus destructor still runs the
  // callback once.
  if (!state_ || !state_->readerGone.Close()) return;
  std::function<void()> on_gone;
  {
    std::lock_guard lock(state_->mu);
    on_gone = std::exchange(state_->onGone, nullptr);
  }
  // Runs outside the lock, because a callback that calls OnReaderGone would otherwise deadlock on
  // `mu`.
  if (on_gone) on_gone();
}

ChunkSender::ChunkSender(std::shared_ptr<ChunkQueueState> state) : state_(std::move(state)) {}

ChunkSender::Sent ChunkSender::Send(CollectChunk& chunk, const pkg::sync::Context* ctx) const {
  auto held = std::make_shared<CollectChunk>(std::move(chunk));
  bool taken = false;
  pkg::sync::Select select;
  select.Send(state_->chunks, held, &taken).Closed(state_->readerGone);
  if (ctx != nullptr) select.Done(*ctx);
  switch (select.Run()) {
    case 0:
      return taken ? Sent::kTaken : Sent::kReaderGone;
    case 1:
      return Sent::kReaderGone;
    default:
      // Only this path gives the chunk back; after kReaderGone the caller's object stays
      // moved-from.
      chunk = std::move(*held);
      return Sent::kCancelled;
  }
}

void ChunkSender::Close() const { state_->chunks.Close(); }

void ChunkSender::OnReaderGone(std::function<void()> on_gone) const {
  {
    std::lock_guard lock(state_->mu);
    // Close sets the signal before it takes `mu`. If the signal is still open here, that Close has
    // yet to take the lock and will find the callback stored below; if not, the callback runs
    // directly.
    if (!state_->readerGone.IsClosed()) {
      state_->onGone = std::move(on_gone);
      return;
    }
  }
  on_gone();
}

}  // namespace zelk::plugin_lib::v2::internal::service
