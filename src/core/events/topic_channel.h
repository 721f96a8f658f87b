// The in-process topic channel: publishers hand lists of messages to a topic and every current
// subscriber of exactly that topic gets its own copy in its own queue.
//
// Nothing is kept for later: a message published while a topic has no subscriber is gone. A
// publisher never waits: each subscriber's queue buffers up to 1000 messages, and a message for
// a subscriber whose queue is full is dropped for that subscriber with an error log line, so one
// stalled reader can slow nobody down. Safe for any number of publishing and subscribing threads.
//
//   TopicChannel ch;
//   auto queue = ch.Subscribe("error.scheduler.newTask").value();
//   ch.Publish("error.scheduler.newTask", {ChannelMessage::New(payload)});
//   while (auto m = queue.Recv()) { m->Ack(); ... }   // ends once the channel is closed
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"

namespace zelk::core::events {

// The unit the channel carries.
struct ChannelMessage {
  std::string UUID;  // random (version 4), fresh for every message
  std::map<std::string, std::string> Metadata;
  std::string Payload;

  // A message with a new UUID, no metadata and `payload`.
  static ChannelMessage New(std::string payload);

  // The receiver acknowledges each message it takes; true for the call that did it.
  bool Ack() const { return acked_.Close(); }
  // Closed once the message was acknowledged.
  const pkg::sync::Signal& Acked() const { return acked_; }

 private:
  friend class TopicChannel;
  pkg::sync::Signal acked_;
};

// A new random (version 4) UUID in its lower-case text form.
std::string NewUUID();

class TopicChannel {
 public:
  static constexpr size_t kOutputBuffer = 1000;

  // `output_buffer`: the queue size of each subscriber. Diagnostics (dropped messages) go to
  // `lg`.
  explicit TopicChannel(size_t output_buffer = kOutputBuffer, pkg::log::Entry lg = {});
  ~TopicChannel();
  TopicChannel(const TopicChannel&) = delete;
  TopicChannel& operator=(const TopicChannel&) = delete;

  // A new queue that receives what is published on `topic` from now on. Fails with
  // "pub/sub is closed" after Close.
  Result<pkg::sync::Channel<ChannelMessage>> Subscribe(std::string_view topic);

  // Offers each message, in order, to every current subscriber of `topic`; never waits. Fails
  // with "pub/sub is closed" after Close.
  Result<void> Publish(std::string_view topic, const std::vector<ChannelMessage>& messages);

  // Closes every subscriber's queue (readers drain what is buffered, then see the end); later
  // calls fail. Closing again does nothing.
  Result<void> Close();

  bool IsClosed() const;

 private:
  const size_t output_buffer_;
  pkg::log::Entry log_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::vector<pkg::sync::Channel<ChannelMessage>>, std::less<>> subscribers_;
};

}  // namespace zelk::core::events
