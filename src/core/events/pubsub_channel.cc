/*
 * Gives modules a channel whose publish and subscribe calls cannot fail visibly. The factory picks
 * one of two implementations: one that only warns, or one that converts the messages, passes them
 * to a shared TopicChannel and turns its errors into log lines. A subscriber always gets a usable
 * queue object, if need be one that stays silent.
 */
#include "core/events/pubsub_channel.h"

#include <string>
#include <utility>

#include "pkg/stringutils/stringutils.h"

namespace zelk::core::events {
namespace {

using pkg::stringutils::SanitizeError;

// A queue nobody ever sends on.
pkg::sync::Channel<ChannelMessage> SilentQueue() { return pkg::sync::Channel<ChannelMessage>(0); }

class NoopChannel final : public PubSubChannel {
 public:
  explicit NoopChannel(pkg::log::Entry lg) : log_(std::move(lg)) {}

  Result<void> Close() override { return {}; }
  void Publish(std::string_view, const Messageable&) override {
    log_.Warn("A noop messages channel!");
  }
  pkg::sync::Channel<ChannelMessage> Subscribe(std::string_view) override {
    log_.Warn("A noop messages channel!");
    return SilentQueue();
  }

 private:
  pkg::log::Entry log_;
};

class TopicPubSubChannel final : public PubSubChannel {
 public:
  TopicPubSubChannel(std::shared_ptr<TopicChannel> channel, pkg::log::Entry lg)
      : channel_(std::move(channel)), log_(lg.With("module", "pubsub-channel")) {}

  // Closes the underlying topic channel, so everyone else who shares it is cut off too.
  Result<void> Close() override {
    log_.Debug("Close");
    return channel_->Close();
  }

  void Publish(std::string_view topic, const Messageable& m) override {
    // The level is checked first so that the topic is not copied into a log field when tracing is
    // off.
    if (log_.Enabled(pkg::log::Level::kTrace)) {
      log_.With("namespace", std::string(topic)).Trace("Publish");
    }
    // The conversion finishes before the topic channel is entered, so its lock is not held while
    // payloads are built. It runs even when the topic has no subscribers.
    if (Result<void> r = channel_->Publish(topic, m.ToMessages()); !r) {
      log_.WithError(SanitizeError(r.error())).Error("Failed to publish");
    }
  }

  pkg::sync::Channel<ChannelMessage> Subscribe(std::string_view topic) override {
    if (log_.Enabled(pkg::log::Level::kTrace)) {
      log_.With("namespace", std::string(topic)).Trace("Subscribe");
    }
    auto queue = channel_->Subscribe(topic);
    if (!queue) {
      log_.WithError(SanitizeError(queue.error())).Error("Failed to subscribe");
      // An open queue without a sender looks the same to the reader as a topic on which nothing
      // happens; a blocking read waits until the holder closes the queue.
      return SilentQueue();
    }
    return std::move(*queue);
  }

 private:
  std::shared_ptr<TopicChannel> channel_;
  pkg::log::Entry log_;
};

}  // namespace

std::shared_ptr<PubSubChannel> NewPubSubChannel(std::shared_ptr<TopicChannel> topic_channel,
                                                pkg::log::Entry lg) {
  if (!topic_channel) return std::make_shared<NoopChannel>(std::move(lg));
  return std::make_shared<TopicPubSubChannel>(std::move(topic_channel), std::move(lg));
}

}  // namespace zelk::core::events
