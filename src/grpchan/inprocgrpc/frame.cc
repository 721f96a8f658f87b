/*
 * Moves frames between the two sides of a call through a one-slot queue. Writing and reading
 * follow the same path: try for a short spin, then sleep in a select on the queue and the
 * contexts, and finally turn the recorded flags into a result. Process-wide counters record the
 * frames passed and the sleeps taken.
 */
#include "grpchan/inprocgrpc/frame.h"

#include <atomic>
#include <utility>

#include <google/protobuf/message.h>

#include "grpchan/spin.h"
#include "grpchan/status.h"
#include "pkg/sync/select.h"

namespace zelk::grpchan::inprocgrpc {

namespace {

namespace sync = pkg::sync;

static_assert(std::is_nothrow_move_constructible_v<Frame>);

std::atomic<uint64_t> frames_written{0};
std::atomic<uint64_t> frames_read{0};
std::atomic<uint64_t> sleeps{0};

void Count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// The keys h1 with a, and h2 with b and c, give "map[h1:[a] h2:[b c]]"; empty metadata gives
// "map[]".
std::string MetadataText(const Metadata& md) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, values] : md) {
    if (!first) out += ' ';
    first = false;
    out += k + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      out += values[i];
    }
    out += ']';
  }
  return out + "]";
}

}  // namespace

// The first member set wins, so a frame with both headers and trailers counts as headers.
Frame::Kind Frame::kind() const {
  if (headers) return Kind::kHeaders;
  if (data) return Kind::kData;
  if (trailers) return Kind::kTrailers;
  if (err) return Kind::kError;
  return Kind::kEmpty;
}

std::string Frame::String() const {
  switch (kind()) {
    case Kind::kHeaders:
      return "headers:" + MetadataText(*headers);
    case Kind::kData:
      return "data:" + data->ShortDebugString();
    case Kind::kTrailers:
      return "trailers:" + MetadataText(*trailers);
    case Kind::kError:
      return "error:" + err->Text();
    case Kind::kEmpty:
      break;
  }
  return "?unknown?";
}

// With one slot, a writer can leave a frame and go on, but the next write waits until that frame
// is taken.
FrameQueue NewFrameQueue() { return FrameQueue(1); }

Result<> WriteFrame(const sync::Context& own, const sync::Context* peer, const FrameQueue& queue,
                    Frame frame) {
  bool sent = false;
  bool peer_done = false;
  bool closed = false;
  const auto attempt = [&] {
    // Relies on a failed TrySend leaving the frame intact, as later attempts and the Select send
    // the same object.
    if (queue.TrySend(std::move(frame))) {
      sent = true;
      return true;
    }
    if (own.IsDone()) return true;
    if (peer != nullptr && peer->IsDone()) {
      peer_done = true;
      return true;
    }
    if (queue.IsClosed()) {
      closed = true;
      return true;
    }
    return false;
  };
  // A reader of local payloads works through a whole chunk of records before it takes the next
  // frame, far longer than a spin lasts: a writer that finds the queue full sleeps at once.
  const auto budget = frame.local != nullptr ? std::chrono::nanoseconds(0) : kSpinBudget;
  if (!SpinUntil(attempt, budget)) {
    Count(sleeps);
    sync::Select sel;
    sel.Send(queue, std::move(frame), &sent).Done(own);
    if (peer != nullptr) sel.Done(*peer, [&] { peer_done = true; });
    const int fired = sel.Run();
    // Case 0 is the send; if it fires with nothing sent, the queue was closed.
    closed = fired == 0 && !sent;
  }
  if (sent) Count(frames_written);
  if (peer_done && !sent) return Fail(Eof());
  // Also checked after a successful send, so the frame may be queued although the caller gets an
  // error.
  if (auto err = own.Err()) return Fail(*err);
  if (closed) return Fail(Eof());
  return {};
}

Result<Frame> ReadFrame(const sync::Context& ctx, const FrameQueue& queue, AdaptiveSpin* spin) {
  std::optional<Frame> got;
  bool closed = false;
  const auto attempt = [&] {
    // Checked first, so an ended context wins over a frame that is waiting.
    if (ctx.IsDone()) return true;
    sync::RecvStatus status;
    got = queue.TryRecv(&status);
    if (status == sync::RecvStatus::kClosed) closed = true;
    return status != sync::RecvStatus::kEmpty;
  };
  const auto budget = spin != nullptr ? spin->budget() : kSpinBudget;
  if (!SpinUntil(attempt, budget)) {
    Count(sleeps);
    const auto slept = spin != nullptr ? std::chrono::steady_clock::now()
                                       : std::chrono::steady_clock::time_point();
    if (spin != nullptr && budget.count() > 0) spin->Missed(budget);
    std::optional<Frame> value;
    if (sync::Select().Recv(queue, &value).Done(ctx).Run() == 0) {
      if (value) {
        got = std::move(value);
      } else {
        closed = true;
      }
    }
    // Reports the spin and the sleep together: a budget of 20us and a sleep of 80us count as
    // 100us.
    if (spin != nullptr) spin->Waited(budget + (std::chrono::steady_clock::now() - slept));
  }
  if (got) Count(frames_read);
  // A frame received just as the context ends is dropped here, though already counted as read.
  if (auto err = ctx.Err()) return Fail(*err);
  if (closed || !got) return Fail(Eof());
  return std::move(*got);
}

// The three loads are separate, so under load the numbers need not belong to one moment.
HandOverCounts CountedHandOvers() {
  return HandOverCounts{.frames_written = frames_written.load(std::memory_order_relaxed),
                        .frames_read = frames_read.load(std::memory_order_relaxed),
                        .sleeps = sleeps.load(std::memory_order_relaxed)};
}

void CountSleep() { Count(sleeps); }

}  // namespace zelk::grpchan::inprocgrpc
