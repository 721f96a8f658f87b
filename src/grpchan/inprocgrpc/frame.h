// The unit that travels between the two ends of an in-process stream, the one-frame queues it
// travels through, and the two waits on them. Internal to the in-process channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "grpchan/channel.h"
#include "grpchan/metadata.h"
#include "grpchan/spin.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"

namespace zelk::grpchan::inprocgrpc {

// Exactly one member is filled by its sender. A data frame owns a clone of the message sent (or
// the message itself), and may carry a local payload beside it.
struct Frame {
  enum class Kind { kEmpty, kHeaders, kData, kTrailers, kError };

  std::unique_ptr<Message> data{};
  std::unique_ptr<LocalPayload> local{};
  std::optional<Metadata> headers{};
  std::optional<Metadata> trailers{};
  std::optional<Error> err{};

  // The first member present in the order headers, data, trailers, error.
  Kind kind() const;
  // "headers:%v", "data:%v", "trailers:%v", "error:%v" or "?unknown?".
  std::string String() const;
};

// Holds one frame: a sender may run one frame ahead of its receiver.
using FrameQueue = pkg::sync::Channel<Frame>;
FrameQueue NewFrameQueue();

// Hands `frame` over, waiting for whichever comes first: the queue takes it, `own` ends, `peer`
// (when given) ends. Eof() when the peer ended first; otherwise `own`'s error at that moment,
// which is none when the frame was taken and `own` is live.
Result<> WriteFrame(const pkg::sync::Context& own, const pkg::sync::Context* peer,
                    const FrameQueue& queue, Frame frame);

// The next frame, or the transport error: `ctx`'s error when it ends (also when it ended while
// the frame arrived), Eof() once the queue is closed and drained. With `spin`, a wait checks for
// the frame only as long as that budget says before it sleeps, and teaches it how long it lasted.
Result<Frame> ReadFrame(const pkg::sync::Context& ctx, const FrameQueue& queue,
                        AdaptiveSpin* spin = nullptr);

// What every in-process call of the process has handed over since it started: frames written
// and read, and the waits that slept (a writer on a full queue, a reader on an empty one, a unary
// caller on its answer), each of which the other side had to wake. For tests and benchmarks that
// count a call's hand-overs.
struct HandOverCounts {
  uint64_t frames_written = 0;
  uint64_t frames_read = 0;
  uint64_t sleeps = 0;

  HandOverCounts operator-(const HandOverCounts& before) const {
    return HandOverCounts{.frames_written = frames_written - before.frames_written,
                          .frames_read = frames_read - before.frames_read,
                          .sleeps = sleeps - before.sleeps};
  }
};
HandOverCounts CountedHandOvers();
// Counts a wait that slept outside the frame queues (the unary caller's).
void CountSleep();

}  // namespace zelk::grpchan::inprocgrpc
