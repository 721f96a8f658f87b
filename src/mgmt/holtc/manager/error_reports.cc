#include "mgmt/holtc/manager/error_reports.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/events/error/messages.h"
#include "mgmt/holtc/log/log.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"

namespace zelk::mgmt::holtc::manager {
namespace {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
namespace events = ::zelk::core::events;

std::string WithoutLineBreaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  return text;
}

std::string KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// The fields of an event error message that a report needs. The keys match without regard to
// case; each field must have its type (or be null); other keys are ignored.
struct EventError {
  std::string Error;
  std::string TaskID;
};

Result<EventError> DecodeEventError(std::string_view payload) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return Failf("invalid error message: {}", e.what());
  }
  EventError out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Failf("cannot read a JSON {} as an error message", KindOf(doc));
  for (const auto& [k, v] : doc.items()) {
    std::string key = k;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool text = key == "error" || key == "severity" || key == "taskid" ||
                      key == "pluginkey" || key == "timestamp";
    if (v.is_null() || (!text && key != "code")) continue;
    if (text && !v.is_string()) {
      return Failf("cannot read a JSON {} as the text of the error message's {}", KindOf(v), k);
    }
    if (key == "code" && !v.is_number_integer()) {
      return Failf("cannot read a JSON {} as the number of the error message's {}", KindOf(v), k);
    }
    if (key == "error") out.Error = v.get<std::string>();
    if (key == "taskid") out.TaskID = v.get<std::string>();
  }
  return out;
}

// {"message": text}, the key left out when the text is empty.
Result<std::string> PluginConfigurationError(std::string_view message) {
  pkg::json::Writer w;
  w.BeginObject().FieldOmitEmpty("message", std::string(message)).EndObject();
  return std::move(w).Finish();
}

zlog::Entry ManagerLogger(const zsync::Context& ctx, std::string_view function) {
  return log::FromCtx(ctx).With("block", "manager").With("function", std::string(function));
}

}  // namespace

const std::vector<std::string>& ErrorTopics() {
  static const std::vector<std::string> kTopics = [] {
    std::vector<std::string> t = {"error.control.LoadPlugin"};
    for (const char* action : {"load", "collect", "unload", "health-check", "info", "kill",
                               "publish", "reload", "run", "stream"}) {
      t.push_back(fmt::format("{}.{}", "error.control.ActOnPlugins", action));
    }
    t.push_back("error.scheduler.newTask");
    t.push_back("error.scheduler.StartTask");
    return t;
  }();
  return kTopics;
}

std::vector<jex::JexMessage> TaskErrorMessages(
    const RecordLookup& lookup, std::string key, std::string type, int64_t /*revision*/,
    const std::vector<events::ChannelMessage>& messages) {
  const zlog::Entry lg =
      zlog::Entry().With("module", "holtc-task-manager").With("function", "TaskErrorMessages");
  std::vector<jex::JexMessage> out;
  for (const events::ChannelMessage& m : messages) {
    auto event = DecodeEventError(m.Payload);
    if (!event) {
      lg.With("error", WithoutLineBreaks(event.error().Text()))
          .Error("Failed to unmarshal error message");
      continue;
    }
    if (lookup && (type.empty() || key.empty())) {
      if (std::optional<RecordInfo> record = lookup(event->TaskID)) {
        if (type.empty()) type = record->Type;
        if (key.empty()) key = record->Key;
      }
    }
    auto payload = PluginConfigurationError(event->Error);
    if (!payload) {
      lg.WithError(payload.error()).Error("Failed to marshal error message");
      continue;
    }
    auto headers = jex::NewEmptyHeaders();
    headers->AppendValue(jex::kHeaderPluginConfigurationType, type);
    headers->AppendValue(jex::kHeaderPluginConfigurationRecordID, key);
    out.push_back(jex::NewJexMessage(std::move(headers), std::move(*payload)));
  }
  return out;
}

ErrorSubscription::~ErrorSubscription() {
  if (cancel_) cancel_();
  if (forwarder_.joinable()) forwarder_.join();
}

std::unique_ptr<ErrorSubscription> SubscribeErrors(const zsync::Context& ctx,
                                                   events::PubSubChannel& channel) {
  std::unique_ptr<ErrorSubscription> sub(new ErrorSubscription());
  auto [forwarder_ctx, cancel] = zsync::WithCancel(ctx);
  sub->cancel_ = cancel;
  std::vector<zsync::Channel<events::ChannelMessage>> subscriptions;
  for (const std::string& topic : ErrorTopics()) subscriptions.push_back(channel.Subscribe(topic));

  const zlog::Entry lg = ManagerLogger(ctx, "SubscribeErrors");
  sub->forwarder_ = pkg::recovery::Go(
      "holtc-errors", lg,
      [subscriptions = std::move(subscriptions), queue = sub->queue_, fctx = forwarder_ctx,
       lg]() mutable {
        for (;;) {
          std::optional<events::ChannelMessage> got;
          size_t from = 0;
          bool done = false;
          zsync::Select s;
          for (size_t i = 0; i < subscriptions.size(); ++i) {
            s.Recv(subscriptions[i], [&, i](std::optional<events::ChannelMessage> m) {
              got = std::move(m);
              from = i;
            });
          }
          s.Done(fctx, [&] { done = true; });
          if (s.Run() < 0 || done) break;
          if (!got) {
            // A closed subscription would be ready for ever; it is left out from now on.
            subscriptions[from] = zsync::Channel<events::ChannelMessage>();
            continue;
          }
          if (lg.Enabled(zlog::Level::kTrace)) {
            lg.With("message", got->Payload).Trace("Received error message");
          }
          got->Ack();
          events::ChannelMessage copy;
          copy.UUID = got->UUID;
          copy.Metadata = got->Metadata;
          copy.Payload = got->Payload;
          bool stopped = false;
          zsync::Select().Send(queue, std::move(copy)).Done(fctx, [&] { stopped = true; }).Run();
          if (stopped) break;
        }
        queue.Close();
      });
  return sub;
}

ErrorReporter::ErrorReporter(std::shared_ptr<client::Client> client, RecordLookup lookup)
    : client_(std::move(client)),
      lookup_(std::move(lookup)),
      events_(events::NewPubSubChannel(nullptr, zlog::Entry())) {}

void ErrorReporter::SetEventsChannel(std::shared_ptr<events::PubSubChannel> channel) {
  std::lock_guard lock(mu_);
  events_ = std::move(channel);
}

std::shared_ptr<events::PubSubChannel> ErrorReporter::eventsChannel() const {
  std::lock_guard lock(mu_);
  return events_;
}

void ErrorReporter::ReportError(const zsync::Context& ctx, const std::string& key,
                                const std::string& type, int64_t revision, const Error& err) {
  const std::vector<events::ChannelMessage> messages =
      events::error::FromErrors({err}).WithSeverity(events::error::Severity::kError).ToMessages();
  sendMessages(ctx, TaskErrorMessages(lookup_, key, type, revision, messages));
}

void ErrorReporter::catchErrorsLoop(const zsync::Context& ctx) {
  const std::shared_ptr<events::PubSubChannel> channel = eventsChannel();
  {
    std::unique_ptr<ErrorSubscription> sub = SubscribeErrors(ctx, *channel);
    for (;;) {
      std::optional<events::ChannelMessage> m;
      bool done = false;
      zsync::Select().Recv(sub->queue(), &m).Done(ctx, [&] { done = true; }).Run();
      if (done) break;
      if (!m) {
        // The queue closes only as the context ends.
        ctx.Wait();
        break;
      }
      sendMessages(ctx, TaskErrorMessages(lookup_, "", "", 0, {*m}));
    }
  }
  if (auto r = channel->Close(); !r) {
    ManagerLogger(ctx, "catchErrorsLoop").WithError(r.error()).Error("Failed to close channel");
  }
}

void ErrorReporter::sendMessages(const zsync::Context& ctx,
                                 const std::vector<jex::JexMessage>& messages) {
  for (const jex::JexMessage& m : messages) {
    if (auto r = client_->SendMessage(m); !r) {
      ManagerLogger(ctx, "sendMessages")
          .WithError(r.error())
          .Error("Failed to send JEX error message");
    }
  }
}

}  // namespace zelk::mgmt::holtc::manager
