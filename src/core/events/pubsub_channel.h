// The publish/subscribe channel the daemon's modules share: plugin control v2 and the scheduler
// publish their failures on it as event error messages (core/events/error) and the holtc module
// subscribes to them. Start-up creates one over an in-process TopicChannel and binds it to every
// module; until then each module holds the do-nothing channel.
//
// Neither side ever sees a failure: publishing and subscribing problems are logged here.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/events/topic_channel.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"

namespace zelk::core::events {

// Anything that turns into channel messages.
class Messageable {
 public:
  virtual ~Messageable() = default;
  virtual std::vector<ChannelMessage> ToMessages() const = 0;
};

class PubSubChannel {
 public:
  virtual ~PubSubChannel() = default;

  virtual Result<void> Close() = 0;
  // Publishes every message of `m` under `topic`; never waits for subscribers.
  virtual void Publish(std::string_view topic, const Messageable& m) = 0;
  // The queue of what is published under exactly `topic` from now on. When subscribing fails
  // the queue never delivers anything (its holder may close it to end a wait on it).
  virtual pkg::sync::Channel<ChannelMessage> Subscribe(std::string_view topic) = 0;
};

// The channel over `topic_channel`, logging with "module" = "pubsub-channel" on `lg`.
//
// With no topic channel, the do-nothing channel that every module holds until start-up binds
// the shared one: Publish drops the messages and Subscribe hands out a queue that never
// delivers, each logging "A noop messages channel!" at warning level on `lg`; Close succeeds.
std::shared_ptr<PubSubChannel> NewPubSubChannel(std::shared_ptr<TopicChannel> topic_channel,
                                                pkg::log::Entry lg);

}  // namespace zelk::core::events
