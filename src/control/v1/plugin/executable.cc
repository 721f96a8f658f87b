/*
 * Adapts the process runner to the executablePlugin contract: a handle owns one runner and passes
 * each call straight to it, adding no state or locking of its own.
 */
#include "control/v1/plugin/executable.h"

#include "core/plugin/executable_plugin.h"

namespace zelk::control::v1::plugin {

namespace {

class processHandle final : public executablePlugin {
 public:
  explicit processHandle(std::unique_ptr<core::plugin::ExecutablePlugin> process)
      : process_(std::move(process)) {}

  std::pair<bool, std::optional<Error>> Exited() const override { return process_->Exited(); }
  Result<> Kill() override { return process_->Kill(); }
  Result<> Run(std::chrono::nanoseconds timeout, Response& response, bool log_output) override {
    return process_->Run(timeout, response, log_output);
  }
  void ExpectExit() override { process_->ExpectExit(); }
  void OnExit(std::function<void(bool, std::optional<Error>)> handler) override {
    process_->OnExit(std::move(handler));
  }

 private:
  std::unique_ptr<core::plugin::ExecutablePlugin> process_;
};

}  // namespace

// Turns sole ownership into shared ownership: the runner is destroyed with the last copy of the
// returned pointer.
std::shared_ptr<executablePlugin> WrapExecutablePlugin(
    std::unique_ptr<core::plugin::ExecutablePlugin> process) {
  // Null gives null, so a handle made here always has a process and its methods can forward
  // without a check.
  if (!process) return nullptr;
  return std::make_shared<processHandle>(std::move(process));
}

}  // namespace zelk::control::v1::plugin
