#include "mgmt/holtc/module.h"

#include <utility>

#include "mgmt/holtc/log/log.h"
#include "mgmt/holtc/manager/task/task_manager.h"
#include "mgmt/holtc/manager/task/template.h"
#include "mgmt/holtc/manager/zelk/zelk.h"

namespace zelk::mgmt::holtc {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;

Module::Module(zlog::Entry logF, zsync::Context ctx, zsync::CancelFunc cancelCtx,
               std::shared_ptr<manager::Manager> manager)
    : logF_(std::move(logF)),
      ctx_(std::move(ctx)),
      cancelCtx_(std::move(cancelCtx)),
      manager_(std::move(manager)) {}

Module::~Module() { Stop(); }

void Module::BindEventsChannel(std::shared_ptr<::zelk::core::events::PubSubChannel> channel) {
  manager_->BindEventsChannel(std::move(channel));
}

Result<> Module::Start() { return manager_->Run(); }

void Module::Stop() {
  cancelCtx_();
  manager_->Join();
}

Result<std::shared_ptr<Module>> NewModule(const config::Config& config,
                                          std::shared_ptr<TasksScheduler> scheduler,
                                          client::Options client_options) {
  zlog::Entry logF = zlog::Entry().With("module", kModuleName);
  auto [ctx, cancel] =
      zsync::WithCancel(zsync::WithValue(zsync::Context::Background(), log::kLogKey, logF));
  std::shared_ptr<client::Client> client = client::NewClient(config, client_options);
  std::shared_ptr<manager::task::taskManager> tasks;
  if (scheduler) tasks = manager::task::NewTaskManager(manager::task::NewTaskLoader(scheduler));
  auto m = manager::New(ctx, &config, std::move(client), std::move(tasks),
                        manager::zelk::NewZelkManager(),
                        std::make_shared<manager::task::templateRenderer>());
  if (!m) {
    cancel();
    return Fail("Could not set up HOLTC core module");
  }
  return std::make_shared<Module>(std::move(logF), std::move(ctx), std::move(cancel), std::move(m));
}

}  // namespace zelk::mgmt::holtc
