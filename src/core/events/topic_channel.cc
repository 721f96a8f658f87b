/*
 * Fans messages out to per-subscriber queues kept in a map by topic. Subscribe stores one handle
 * of a new queue and returns another to the reader, and Publish offers copies without blocking and
 * prunes queues that their readers have closed. One mutex guards the map and the closed flag; once
 * Close has set the flag, it is not cleared again.
 */
#include "core/events/topic_channel.h"

#include <uuid/uuid.h>

#include <utility>

namespace zelk::core::events {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // The text form has 36 characters, 32 digits and 4 hyphens, plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

ChannelMessage ChannelMessage::New(std::string payload) {
  ChannelMessage m;
  m.UUID = NewUUID();
  m.Payload = std::move(payload);
  return m;
}

TopicChannel::TopicChannel(size_t output_buffer, pkg::log::Entry lg)
    : output_buffer_(output_buffer), log_(std::move(lg)) {}

// Ends the queues that readers may still hold, so none of them waits for a channel that is gone.
TopicChannel::~TopicChannel() { (void)Close(); }

Result<pkg::sync::Channel<ChannelMessage>> TopicChannel::Subscribe(std::string_view topic) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("pub/sub is closed");
  pkg::sync::Channel<ChannelMessage> queue(output_buffer_);
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end())
    it = subscribers_.emplace(std::string(topic), decltype(it->second){}).first;
  it->second.push_back(queue);
  return queue;
}

Result<void> TopicChannel::Publish(std::string_view topic,
                                   const std::vector<ChannelMessage>& messages) {
  // The lock is held for the whole list, so lists from concurrent publishers do not interleave and
  // the subscribers of a topic see the same order.
  std::lock_guard lock(mu_);
  if (closed_) return Fail("pub/sub is closed");
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) return {};
  auto& queues = it->second;
  for (const ChannelMessage& m : messages) {
    for (auto q = queues.begin(); q != queues.end();) {
      ChannelMessage copy = m;
      copy.acked_ = pkg::sync::Signal();  // each subscriber acknowledges its own copy
      if (q->TrySend(std::move(copy))) {
        ++q;
        continue;
      }
      // TrySend fails for a closed queue as well as for a full one, so this check separates a
      // departed reader from a slow one. A closed queue stays in the map until the next message on
      // its topic.
      if (q->IsClosed()) {
        // The subscriber closed its queue: it is gone.
        q = queues.erase(q);
        continue;
      }
      log_.With("topic", std::string(topic))
          .With("uuid", m.UUID)
          .Error("Subscriber's buffer is full, message dropped");
      ++q;
    }
  }
  // Pruning may have removed the last queue; dropping the entry keeps abandoned topics from piling
  // up.
  if (queues.empty()) subscribers_.erase(it);
  return {};
}

Result<void> TopicChannel::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  for (auto& [topic, queues] : subscribers_) {
    for (auto& q : queues) q.Close();
  }
  subscribers_.clear();
  return {};
}

bool TopicChannel::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zelk::core::events
