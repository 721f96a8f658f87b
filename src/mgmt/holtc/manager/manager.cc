#include "mgmt/holtc/manager/manager.h"

#include <fmt/core.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "mgmt/holtc/log/log.h"
#include "mgmt/holtc/manager/task/apply.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"

namespace zelk::mgmt::holtc::manager {
namespace {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
namespace events = ::zelk::core::events;

constexpr char kSyncConfiguration[] = "sync-configuration";

std::string WithoutLineBreaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  return text;
}

// The template data comes from the client's tokens, endpoint and certificates.
class ClientSource final : public task::TemplateSource {
 public:
  explicit ClientSource(client::Client& client) : client_(client) {}
  Result<std::string> GetKETKEN() override { return client_.GetKETKEN(); }
  Result<std::string> GetJWT() override { return client_.GetJWT(); }
  std::string Endpoint() const override { return client_.Endpoint(); }
  ::zelk::holt_plugin_lib::pkg::credentials::CertificateData Certs() const override {
    return client_.Certs();
  }

 private:
  client::Client& client_;
};

// The renderer a worker's attempt uses: the manager's, with a failure logged for the record.
class LoggedRenderer final : public task::TemplateRenderer {
 public:
  LoggedRenderer(const task::TemplateRenderer& inner, zlog::Entry log)
      : inner_(inner), log_(std::move(log)) {}
  Result<std::string> RenderConfigTemplate(std::string_view payload,
                                           task::TemplateSource& source) const override {
    auto rendered = inner_.RenderConfigTemplate(payload, source);
    if (!rendered)
      log_.WithError(rendered.error()).Error("failed to render configuration template");
    return rendered;
  }

 private:
  const task::TemplateRenderer& inner_;
  const zlog::Entry log_;
};

}  // namespace

std::string RecordKind(const std::string& type) { return type.substr(0, type.find('/')); }

Manager::Manager(zsync::Context ctx, config::Config config, std::shared_ptr<client::Client> client,
                 std::shared_ptr<task::taskManager> tasks,
                 std::shared_ptr<zelk::ZelkManager> zelk_manager,
                 std::shared_ptr<const task::TemplateRenderer> renderer)
    : ctx_(std::move(ctx)),
      config_(std::move(config)),
      client_(std::move(client)),
      taskManager_(std::move(tasks)),
      zelkManager_(std::move(zelk_manager)),
      configTemplater_(std::move(renderer)),
      reporter_(client_,
                [tasks = std::weak_ptr<task::taskManager>(taskManager_)](
                    std::string_view task_id) -> std::optional<RecordInfo> {
                  auto tm = tasks.lock();
                  if (!tm) return std::nullopt;
                  task::RecordOfTask found = tm->getRecordInfo(task_id);
                  if (found.key.empty() && found.rType.empty()) return std::nullopt;
                  return RecordInfo{.Key = found.key, .Type = found.rType};
                }),
      recordWorkers_(ctx_, {.retry = config_.ApplyRecordRetryInterval}, log(),
                     [this](const client::ConfigurationRecord& record, int64_t attempt) {
                       return attemptRecord(record, attempt);
                     }) {}

Manager::~Manager() { Join(); }

zlog::Entry Manager::log() const { return log::FromCtx(ctx_).With("block", "manager"); }

void Manager::BindEventsChannel(std::shared_ptr<events::PubSubChannel> channel) {
  reporter_.SetEventsChannel(std::move(channel));
}

void Manager::report(const std::string& key, const std::string& type, int64_t revision,
                     const Error& err) {
  reporter_.ReportError(ctx_, key, type, revision, err);
}

Result<void> Manager::Run() {
  Result<void> out;
  std::call_once(once_, [&] {
    {
      std::lock_guard lock(threadsMu_);
      errorLoop_ =
          pkg::recovery::Go("holtc errors", log(), [this] { reporter_.catchErrorsLoop(ctx_); });
      mainLoop_ = pkg::recovery::Go("holtc main", log(), [this] { mainLoop(); });
    }
    if (auto r = client_->Connect(ctx_); !r) {
      out = Unexpected(Wrapf(r.error(), "can't connect to HOLTC client: {}"));
      return;
    }
    std::lock_guard lock(threadsMu_);
    // A stop that came while connecting leaves the two loops unstarted.
    if (joined_) return;
    messageLoop_ = pkg::recovery::Go("holtc messages", log(), [this] { messageLoop(); });
    syncLoop_ = pkg::recovery::Go("holtc sync", log(), [this] { syncLoop(); });
  });
  return out;
}

void Manager::Join() {
  std::vector<std::jthread> loops;
  {
    std::lock_guard lock(threadsMu_);
    joined_ = true;
    loops.push_back(std::move(errorLoop_));
    loops.push_back(std::move(mainLoop_));
    loops.push_back(std::move(messageLoop_));
    loops.push_back(std::move(syncLoop_));
  }
  for (auto& t : loops) {
    if (t.joinable()) t.join();
  }
  // The main loop, which hands the workers their records, has ended.
  recordWorkers_.Join();
}

void Manager::requestSync() { syncConfigurationRequestCh_.TrySend(true); }

void Manager::mainLoop() {
  for (;;) {
    std::optional<client::ConfigurationRecords> result;
    std::optional<jex::JexMessage> message;
    const int fired = zsync::Select()
                          .Done(ctx_)
                          .Recv(syncConfigurationCh_, &result)
                          .Recv(getMessageCh_, &message)
                          .Run();
    if (fired == 0) return;
    if (fired == 1 && result) {
      if (result->ShouldCleanUpZelk) {
        if (auto r = zelkManager_->CleanupZelk(); !r) {
          log().WithError(r.error()).Error("clean up zelk problem");
          report("", "", 0, r.error());
          continue;
        }
      }
      processRecords(*result);
    } else if (fired == 2 && message) {
      auto type = message->Headers->GetValue(jex::kHeaderContentType);
      if (type && *type == kSyncConfiguration) requestSync();
    }
  }
}

void Manager::processRecords(const client::ConfigurationRecords& result) {
  for (const client::ConfigurationRecord& record : result.Records) {
    log()
        .With("record-key", record.Key)
        .With("record-type", record.Type)
        .With("revision", record.Revision)
        .Debug("Processing configuration record");
    // Waits while the workers have enough to do; false only when the module stops.
    if (!recordWorkers_.Submit(record)) return;
    lastRevision_.store(record.Revision);
  }
}

Result<void> Manager::apply(const client::ConfigurationRecord& record) {
  const std::string kind = RecordKind(record.Type);
  if (kind != "task" && kind != "main") return Failf("unknown record type: {}", record.Type);
  ClientSource source(*client_);
  LoggedRenderer renderer(*configTemplater_,
                          log().With("record-key", record.Key).With("revision", record.Revision));
  if (kind == "task") {
    // Rendered afresh at every attempt, so a failed render is retried with renewed tokens; only an
    // empty record payload reaches the task manager as a removal.
    return task::ApplyTaskRecord(renderer, source, *taskManager_, record.Key, record.Type,
                                 record.Revision, record.Payload);
  }
  auto rendered = renderer.RenderConfigTemplate(record.Payload, source);
  if (!rendered) return Unexpected(rendered.error());
  return zelkManager_->ConfigureZelk(*rendered);
}

bool Manager::attemptRecord(const client::ConfigurationRecord& record, int64_t attempt) {
  if (attempt == 1) {
    log()
        .With("record-key", record.Key)
        .With("revision", record.Revision)
        .Info("Processing configuration record");
  }
  log().With("attempt", attempt).Debug("Handling configuration record");
  const Result<void> applied = apply(record);
  if (applied) return true;
  log()
      .With("error", WithoutLineBreaks(applied.error().Text()))
      .With("attempt", attempt)
      .Error("invalid configuration record");
  report(record.Key, record.Type, record.Revision, applied.error());
  return false;
}

void Manager::syncLoop() {
  requestSync();
  const auto interval = config_.MaxSyncInterval;
  auto next_tick = std::chrono::steady_clock::now() + interval;
  for (;;) {
    const int fired =
        zsync::Select().Done(ctx_).Until(next_tick).Recv(syncConfigurationRequestCh_).Run();
    if (fired == 0) return;
    if (fired == 1) {
      // Ticks missed while a sync ran are dropped, as a ticker does.
      const auto now = std::chrono::steady_clock::now();
      while (next_tick <= now) next_tick += interval;
      requestSync();
      continue;
    }
    auto result = client_->SyncConfiguration(ctx_, lastRevision_.load());
    if (!result) {
      if (ctx_.IsDone()) return;
      log().WithError(result.error()).Error("SyncConfiguration request failed");
      report("", "", 0, result.error());
      continue;
    }
    if (zsync::Select().Done(ctx_).Send(syncConfigurationCh_, std::move(*result)).Run() == 0) {
      return;
    }
  }
}

void Manager::messageLoop() {
  const auto retry = [&] {
    zsync::Select().Done(ctx_).After(config_.GetMessagesRetryInterval).Run();
  };
  while (!ctx_.IsDone()) {
    auto queue = client_->GetMessages(ctx_);
    if (!queue) {
      log().WithError(queue.error()).Error("GetMessages request failed");
      report("", "", 0, queue.error());
      retry();
      continue;
    }
    for (;;) {
      std::optional<jex::JexMessage> message;
      if (zsync::Select().Done(ctx_).Recv(*queue, &message).Run() == 0) return;
      if (!message) break;
      if (zsync::Select().Done(ctx_).Send(getMessageCh_, std::move(*message)).Run() == 0) return;
    }
    // The stream ends with the module too; that is no failure.
    if (ctx_.IsDone()) return;
    const Error closed("channel closed");
    log().WithError(closed).Error("GetMessages stream ended");
    report("", "", 0, closed);
    retry();
  }
}

std::shared_ptr<Manager> New(zsync::Context ctx, const config::Config* config,
                             std::shared_ptr<client::Client> client,
                             std::shared_ptr<task::taskManager> tasks,
                             std::shared_ptr<zelk::ZelkManager> zelk_manager,
                             std::shared_ptr<const task::TemplateRenderer> renderer) {
  if (!config || !client || !tasks || !zelk_manager || !renderer) return nullptr;
  return std::make_shared<Manager>(std::move(ctx), *config, std::move(client), std::move(tasks),
                                   std::move(zelk_manager), std::move(renderer));
}

}  // namespace zelk::mgmt::holtc::manager
