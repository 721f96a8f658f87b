/*
 * Turns a set of errors into channel messages that differ in error text but repeat the same
 * severity, task id, plugin key and time. The builder functions normalise their input to plain
 * errors and hand it to one constructor; the setters then adjust the shared fields, which are read
 * only when ToMessages renders each error through MessageFor and MarshalJSON. Setters must
 * therefore run before the set is published.
 */
#include "core/events/error/messages.h"

#include <utility>

#include "pkg/chrono/chrono.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"

namespace zelk::core::events::error {

std::string_view String(Severity s) {
  switch (s) {
    case Severity::kError:
      return "Error";
    case Severity::kWarning:
      return "Warning";
    default:
      return "";
  }
}

Result<std::string> Message::MarshalJSON() const {
  pkg::json::Writer w;
  w.BeginObject()
      .Field("Error", Error)
      .Field("Code", Code)
      .Field("Severity", Severity)
      .Field("TaskID", TaskID)
      .Field("PluginKey", PluginKey)
      .Field("Timestamp", Timestamp)
      .EndObject();
  return std::move(w).Finish();
}

// The time is taken here rather than in ToMessages, so converting the set later, or twice, repeats
// the same timestamp.
Messages::Messages(std::vector<::zelk::Error> errors)
    : errors_(std::move(errors)), timestamp_(pkg::chrono::Now()) {}

// Returns the set itself, not a copy. A chain that starts on a temporary, as with FromStrings, is
// valid only until the end of the full expression.
Messages& Messages::WithTaskID(std::string task_id) {
  task_id_ = std::move(task_id);
  return *this;
}

Messages& Messages::WithSeverity(error::Severity severity) {
  severity_ = severity;
  return *this;
}

Messages& Messages::WithPluginKey(plugin::PluginKey key) {
  plugin_key_ = std::move(key);
  return *this;
}

Messages& Messages::WithTimestamp(pkg::timefmt::TimePoint timestamp) {
  timestamp_ = timestamp;
  return *this;
}

Message Messages::MessageFor(const ::zelk::Error& err) const {
  Message m;
  m.Error = err.Text();
  m.Code = code_;
  m.Severity = std::string(String(severity_));
  m.TaskID = task_id_;
  m.PluginKey = plugin_key_.String();
  // The local zone decides the offset in the text, so the same instant reads differently on hosts
  // in different zones.
  m.Timestamp = pkg::timefmt::FormatRFC3339Nano(timestamp_, pkg::timefmt::Zone::kLocal);
  return m;
}

std::vector<ChannelMessage> Messages::ToMessages() const {
  std::vector<ChannelMessage> out;
  out.reserve(errors_.size());
  for (const ::zelk::Error& err : errors_) {
    Result<std::string> payload = MessageFor(err).MarshalJSON();
    if (!payload) {
      // A failed payload does not end the loop: message i still belongs to error i.
      pkg::log::Entry().WithError(payload.error()).Error("Failed to marshal message payload");
    }
    out.push_back(ChannelMessage::New(payload ? std::move(*payload) : std::string()));
  }
  return out;
}

Messages FromStrings(const std::vector<std::string>& texts) {
  std::vector<::zelk::Error> errors;
  errors.reserve(texts.size());
  for (const std::string& t : texts) errors.emplace_back(t);
  return Messages(std::move(errors));
}

Messages FromZelkErrors(const serror::ZelkErrors& errors) {
  std::vector<::zelk::Error> plain;
  plain.reserve(errors.size());
  for (const serror::ZelkErrorPtr& e : errors) {
    // A null pointer still yields a message with a fixed text, so no entry vanishes from the
    // count.
    plain.push_back(e ? e->AsError() : ::zelk::Error("no error provided"));
  }
  return Messages(std::move(plain));
}

Messages FromErrors(std::vector<::zelk::Error> errors) { return Messages(std::move(errors)); }

}  // namespace zelk::core::events::error
