// Event error messages: the failures that the agent-management client must see (a plugin that
// cannot be loaded, a plugin action that failed, a task that cannot be created or started),
// published on the shared publish/subscribe channel, one channel message per error with a JSON
// payload:
//
//   {"Error":"plugin not found","Code":0,"Severity":"Error","TaskID":"t1",
//    "PluginKey":"collector/cpu/local/1.2.0","Timestamp":"2024-05-01T10:00:00.123+02:00"}
//
//   channel->Publish("error.control.LoadPlugin",
//                    FromStrings({"plugin not found"}).WithSeverity(Severity::kError));
//
// A set is built and converted by one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/events/pubsub_channel.h"
#include "core/plugin/key.h"
#include "core/serror/serror.h"
#include "pkg/errors/errors.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::core::events::error {

enum class Severity : int {
  kNone = 0,  // not set; the scheduler never sets it
  kError = 1,
  kWarning = 2,
};

// "Error", "Warning"; the empty text for any other value.
std::string_view String(Severity s);

// The error code of a message. Nothing in the daemon sets one, so every message carries 0.
using Code = int;

// The JSON payload of one channel message; keys equal the field names, in this order.
struct Message {
  std::string Error;
  int Code = 0;
  std::string Severity;  // "Error", "Warning" or empty
  std::string TaskID;
  std::string PluginKey;  // the four-part key text
  std::string Timestamp;  // RFC 3339 with nanoseconds (zero digits dropped) and the zone offset

  Result<std::string> MarshalJSON() const;
};

// A set of errors that share a code, severity, task id, plugin key and time.
class Messages final : public Messageable {
 public:
  explicit Messages(std::vector<::zelk::Error> errors);

  Messages& WithTaskID(std::string task_id);
  Messages& WithSeverity(error::Severity severity);
  Messages& WithPluginKey(plugin::PluginKey key);
  Messages& WithTimestamp(pkg::timefmt::TimePoint timestamp);

  const std::vector<::zelk::Error>& Errors() const { return errors_; }
  error::Code Code() const { return code_; }
  error::Severity Severity() const { return severity_; }
  const std::string& TaskID() const { return task_id_; }
  const plugin::PluginKey& PluginKey() const { return plugin_key_; }
  pkg::timefmt::TimePoint Timestamp() const { return timestamp_; }

  // One channel message per error, in order, each with a fresh UUID, no metadata and the JSON
  // of its Message. A payload that cannot be written is logged ("Failed to marshal message
  // payload") and left empty.
  std::vector<ChannelMessage> ToMessages() const override;

 private:
  Message MessageFor(const ::zelk::Error& err) const;

  std::vector<::zelk::Error> errors_;
  error::Code code_ = 0;
  error::Severity severity_ = error::Severity::kNone;
  std::string task_id_;
  plugin::PluginKey plugin_key_;       // the zero key until set: collector//local/0.0.0
  pkg::timefmt::TimePoint timestamp_;  // the moment the set was made, until set
};

// One plain error per text, stamped with the daemon clock's time.
Messages FromStrings(const std::vector<std::string>& texts);
// The errors with their full texts (", details: ..." with their fields), stamped with the time.
Messages FromZelkErrors(const serror::ZelkErrors& errors);
// The errors as they are, stamped with the time.
Messages FromErrors(std::vector<::zelk::Error> errors);

}  // namespace zelk::core::events::error
