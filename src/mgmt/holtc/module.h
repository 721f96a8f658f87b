// The holtc module: the daemon's core module for the local holt agent-management service. It
// exists only when the holtc section (or the holtc-port flag) gives a port other than 0; it owns
// the manager, which connects through the holtc client, turns the configuration records the
// service pushes into scheduler tasks and sends task and plugin errors back.
//
//   auto m = NewModule(cfg.HOLTC, scheduler);  // "Could not set up HOLTC core module"
//   (*m)->BindEventsChannel(channel);          // the daemon's publish/subscribe channel
//   AppendModule(*m);                          // the last module: started last, stopped first
//   (*m)->Start();                             // "can't connect to HOLTC client: ..."
//   (*m)->Stop();                              // every loop ended, the channel closed
//
// Start reads the certificate record from the daemon's standard input. Stop cancels the module's
// context and returns once every thread of the manager has ended, so the modules stopped after it
// find the publish/subscribe channel closed.
#pragma once

#include <memory>
#include <string>

#include "core/events/pubsub_channel.h"
#include "core/module/module.h"
#include "core/task/task.h"
#include "mgmt/holtc/client/client.h"
#include "mgmt/holtc/config/config.h"
#include "mgmt/holtc/manager/manager.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"

namespace zelk::mgmt::holtc {

inline constexpr char kModuleName[] = "holtc-client";

class Module final : public ::zelk::core::module::coreModule {
 public:
  Module(::zelk::pkg::log::Entry logF, ::zelk::pkg::sync::Context ctx,
         ::zelk::pkg::sync::CancelFunc cancelCtx, std::shared_ptr<manager::Manager> manager);
  ~Module() override;

  void Autoload() override {}
  void BindEventsChannel(std::shared_ptr<::zelk::core::events::PubSubChannel> channel) override;
  std::string Name() const override { return kModuleName; }
  // Runs the manager once; a second Start does nothing.
  Result<> Start() override;
  void Stop() override;

 private:
  const ::zelk::pkg::log::Entry logF_;
  const ::zelk::pkg::sync::Context ctx_;
  const ::zelk::pkg::sync::CancelFunc cancelCtx_;
  const std::shared_ptr<manager::Manager> manager_;
};

// What holtc needs of the scheduler: creating tasks from a manifest and removing them.
using TasksScheduler = ::zelk::core::task::TaskCreator;

// The module over the section and the scheduler's task creation. `client_options` says where
// the certificate record is read (standard input by default).
Result<std::shared_ptr<Module>> NewModule(const config::Config& config,
                                          std::shared_ptr<TasksScheduler> scheduler,
                                          client::Options client_options = {});

}  // namespace zelk::mgmt::holtc
