// holtc's error reports: every failure of the configuration the holt service pushed goes back to
// it as one jex message, {"message": <error text>} with the headers
// "qv-vornclient-plugin-configuration-type" and "qv-vornclient-plugin-configuration-record-id"
// naming the record (both always there, empty when no record is known). The errors come from the
// manager and the record workers (ReportError) and from the daemon's publish/subscribe channel,
// where plugin control v2 and the scheduler publish them under the 13 error topics
// (catchErrorsLoop).
//
//   ErrorReporter reports(client, lookup);
//   reports.SetEventsChannel(channel);             // before the loop starts
//   std::jthread loop([&] { reports.catchErrorsLoop(module_ctx); });
//   reports.ReportError(ctx, key, type, revision, err);
//
// catchErrorsLoop ends with its context, after which it has closed the events channel and joined
// its forwarder. Sending is best effort: a failure is logged and the message dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/events/pubsub_channel.h"
#include "jex/jex.h"
#include "mgmt/holtc/client/client.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"

namespace zelk::mgmt::holtc::manager {

// The record whose tasks include a task id.
struct RecordInfo {
  std::string Key;
  std::string Type;
};
// Finds the record that created a task (the task manager's record table); none when no record
// holds the task id. May wait for the table's lock.
using RecordLookup = std::function<std::optional<RecordInfo>(std::string_view task_id)>;

// The size of the queue between the forwarder and the error loop.
inline constexpr size_t kErrorQueueSize = 10000;

// "error.control.LoadPlugin", "error.control.ActOnPlugins.<action>" for load, collect, unload,
// health-check, info, kill, publish, reload, run and stream, "error.scheduler.newTask" and
// "error.scheduler.StartTask", in this order.
const std::vector<std::string>& ErrorTopics();

// One jex message per channel message whose payload is an event error message, in order. An
// empty `key` or `type` is taken from the record of the first message whose task a record
// created, and kept for the messages after it. `revision` is not carried. Payloads that do not
// decode are logged ("Failed to unmarshal error message") and skipped.
std::vector<jex::JexMessage> TaskErrorMessages(
    const RecordLookup& lookup, std::string key, std::string type, int64_t revision,
    const std::vector<::zelk::core::events::ChannelMessage>& messages);

// The 13 subscriptions and the thread that moves what they deliver onto one queue.
class ErrorSubscription {
 public:
  ErrorSubscription(const ErrorSubscription&) = delete;
  ErrorSubscription& operator=(const ErrorSubscription&) = delete;
  // Ends the forwarder (if its context has not) and joins it.
  ~ErrorSubscription();

  // Copies of the messages published under the error topics, each acknowledged before it is
  // queued; closed when the context given to SubscribeErrors ends.
  const ::zelk::pkg::sync::Channel<::zelk::core::events::ChannelMessage>& queue() const {
    return queue_;
  }

 private:
  friend std::unique_ptr<ErrorSubscription> SubscribeErrors(
      const ::zelk::pkg::sync::Context& ctx, ::zelk::core::events::PubSubChannel& channel);
  ErrorSubscription() = default;

  ::zelk::pkg::sync::Channel<::zelk::core::events::ChannelMessage> queue_{kErrorQueueSize};
  ::zelk::pkg::sync::CancelFunc cancel_;
  std::jthread forwarder_;
};

// Subscribes to ErrorTopics() on `channel` and starts the forwarder, which ends with `ctx`.
std::unique_ptr<ErrorSubscription> SubscribeErrors(const ::zelk::pkg::sync::Context& ctx,
                                                   ::zelk::core::events::PubSubChannel& channel);

// The manager's part that sends error reports.
class ErrorReporter {
 public:
  ErrorReporter(std::shared_ptr<client::Client> client, RecordLookup lookup);

  // The daemon's publish/subscribe channel; the do-nothing channel until set.
  void SetEventsChannel(std::shared_ptr<::zelk::core::events::PubSubChannel> channel);

  // Reports `err` for the record (key, type, revision; empty when none) as an error of severity
  // "Error" stamped now.
  void ReportError(const ::zelk::pkg::sync::Context& ctx, const std::string& key,
                   const std::string& type, int64_t revision, const Error& err);

  // Turns what the error topics deliver into reports until `ctx` ends, then closes the events
  // channel.
  void catchErrorsLoop(const ::zelk::pkg::sync::Context& ctx);

  // Sends each message with the client's SendMessage; a failure is logged ("Failed to send JEX
  // error message") and the next one sent.
  void sendMessages(const ::zelk::pkg::sync::Context& ctx,
                    const std::vector<jex::JexMessage>& messages);

 private:
  std::shared_ptr<::zelk::core::events::PubSubChannel> eventsChannel() const;

  const std::shared_ptr<client::Client> client_;
  const RecordLookup lookup_;
  mutable std::mutex mu_;
  std::shared_ptr<::zelk::core::events::PubSubChannel> events_;  // guarded by mu_
};

}  // namespace zelk::mgmt::holtc::manager
