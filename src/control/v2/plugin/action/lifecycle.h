// The actions on an instance as a whole, and the information action:
//
//   Run ("run", 30 s)            verify and start a new instance; the handshake must name the
//                                plugin and type that were asked for
//   kill ("kill", 20 s)          the protocol's kill, then the kind's own stop
//   HealthCheck ("health-check") ping; the instance's monitor counts the misses and asks for a
//                                restart, which reloads every remembered task
//   Info ("info", 10 s)          each plugin's own information about a task
//
//   auto run = NewRun(lg, 30s, keyrings, trust_level);
//   registry.AddPlugin("t1", instance, run);
//
// Run, kill and HealthCheck use the task id "any_task": they take the instance's own queue.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/v2/plugin/action/action.h"
#include "core/task_details.h"
#include "pkg/log/log.h"

namespace zelk::control::v2::plugin::action {

std::shared_ptr<ActionOnPlugin> NewRun(pkg::log::Entry logF, std::chrono::nanoseconds timeout,
                                       std::vector<std::string> keyringFiles, int pluginTrustLevel);

// The daemon owns local and compiled-in plugins: they get the protocol's kill. A remote plugin
// runs on its own, so its kill only closes the connection.
std::shared_ptr<ActionOnPlugin> NewKill(pkg::log::Entry logF);

std::shared_ptr<ActionOnPlugin> NewHealthCheck(pkg::log::Entry logF,
                                               std::chrono::nanoseconds timeout);

// One action shared by every instance of the task; Info() reads the records gathered.
class Info final : public ActionOnPlugin {
 public:
  explicit Info(std::string taskID) : taskID_(std::move(taskID)) {}

  bool CanBeDoneWhen(core::plugin::PluginState state,
                     std::optional<TaskAttachmentStatus> status) const override;
  Result<> Do(management::Plugin& p) override;
  std::string Name() const override { return "info"; }
  std::string TaskID() const override { return taskID_; }
  std::chrono::nanoseconds Timeout() const override { return std::chrono::seconds(10); }

  // Plugin key text to what that plugin said.
  std::map<std::string, core::Info> InfoTable() const;

 private:
  std::string taskID_;
  mutable std::mutex mu_;
  std::map<std::string, core::Info> info_;
};

// Starts `p` again after its monitor asked for it and loads every remembered task into it.
Result<> Restart(management::Plugin& p, const pkg::log::Entry& lg);

}  // namespace zelk::control::v2::plugin::action
