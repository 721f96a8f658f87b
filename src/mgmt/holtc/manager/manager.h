// holtc's manager: keeps the daemon's tasks in step with the configuration records the holt
// service holds. After connecting it syncs the records changed since the last one it handed on (at
// once, every max_sync_interval and on a "sync-configuration" message), hands every record to the
// record workers, which apply it through the task manager and retry until it succeeds or a newer
// record for the same key and type replaces it, keeps the service's message stream open and sends
// every failure back as an error report.
//
//   auto m = New(module_ctx, cfg, client, tasks, zelk_manager, renderer);  // null: one missing
//   m->BindEventsChannel(channel);                                       // before Run
//   if (auto r = m->Run(); !r) ...  // "can't connect to HOLTC client: ..."
//   cancel_module_ctx();
//   m->Join();                      // every loop and worker has ended
//
// Threads: the main, sync, message and error loops and a few record workers that every record
// shares (record_workers.h), all owned by the manager. A record waiting for its retry holds no
// thread, and a flood of records makes the main loop wait for the workers rather than start more.
// Every wait (a retry, a hand-over between loops, the stream's reopening) ends with the module's
// context, so Join after the context ended returns once the scheduler calls in progress have.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/events/pubsub_channel.h"
#include "jex/jex.h"
#include "mgmt/holtc/client/client.h"
#include "mgmt/holtc/config/config.h"
#include "mgmt/holtc/manager/error_reports.h"
#include "mgmt/holtc/manager/record_workers.h"
#include "mgmt/holtc/manager/task/task_manager.h"
#include "mgmt/holtc/manager/task/template.h"
#include "mgmt/holtc/manager/zelk/zelk.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"

namespace zelk::mgmt::holtc::manager {

// The kind of a record type: the part before the first "/", the whole type when it has none.
std::string RecordKind(const std::string& type);

class Manager {
 public:
  Manager(::zelk::pkg::sync::Context ctx, config::Config config,
          std::shared_ptr<client::Client> client, std::shared_ptr<task::taskManager> tasks,
          std::shared_ptr<zelk::ZelkManager> zelk_manager,
          std::shared_ptr<const task::TemplateRenderer> renderer);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Joins what runs; the module's context must have ended (or Run never been called).
  ~Manager();

  // Starts the error and main loops, connects, then starts the message and sync loops. Runs once:
  // later calls return no error and do nothing.
  Result<void> Run();

  // The daemon's publish/subscribe channel, which the error loop subscribes on and closes at the
  // end; set it before Run.
  void BindEventsChannel(std::shared_ptr<::zelk::core::events::PubSubChannel> channel);

  // Waits for every loop and worker; call after the module's context ended.
  void Join();

  // The revision of the last record handed to a worker; 0 before the first.
  int64_t lastRevision() const { return lastRevision_.load(); }

  // The record workers' threads and the records they hold, for tests.
  const RecordWorkers& recordWorkers() const { return recordWorkers_; }

 private:
  ::zelk::pkg::log::Entry log() const;
  void report(const std::string& key, const std::string& type, int64_t revision, const Error& err);

  void mainLoop();
  void syncLoop();
  void messageLoop();
  // Asks for a sync; one already waiting is enough, so the request is dropped then.
  void requestSync();
  void processRecords(const client::ConfigurationRecords& result);
  // One attempt of a record worker at `record`; false when it failed (logged and reported).
  bool attemptRecord(const client::ConfigurationRecord& record, int64_t attempt);
  Result<void> apply(const client::ConfigurationRecord& record);

  const ::zelk::pkg::sync::Context ctx_;
  const config::Config config_;
  const std::shared_ptr<client::Client> client_;
  const std::shared_ptr<task::taskManager> taskManager_;
  const std::shared_ptr<zelk::ZelkManager> zelkManager_;
  const std::shared_ptr<const task::TemplateRenderer> configTemplater_;
  ErrorReporter reporter_;

  std::atomic<int64_t> lastRevision_{0};
  std::once_flag once_;
  const ::zelk::pkg::sync::Channel<client::ConfigurationRecords> syncConfigurationCh_{0};
  const ::zelk::pkg::sync::Channel<jex::JexMessage> getMessageCh_{0};
  const ::zelk::pkg::sync::Channel<bool> syncConfigurationRequestCh_{1};

  RecordWorkers recordWorkers_;

  std::mutex threadsMu_;
  std::jthread errorLoop_, mainLoop_, messageLoop_, syncLoop_;  // guarded by threadsMu_
  bool joined_ = false;                                         // guarded by threadsMu_
};

// A manager, or null when any of the six is missing. The events channel drops everything until
// bound.
std::shared_ptr<Manager> New(::zelk::pkg::sync::Context ctx, const config::Config* config,
                             std::shared_ptr<client::Client> client,
                             std::shared_ptr<task::taskManager> tasks,
                             std::shared_ptr<zelk::ZelkManager> zelk_manager,
                             std::shared_ptr<const task::TemplateRenderer> renderer);

}  // namespace zelk::mgmt::holtc::manager
