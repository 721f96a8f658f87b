// executablePlugin: how a running instance holds its plugin process. The real one is core/plugin's
// ExecutablePlugin (WrapExecutablePlugin); tests put doubles in its place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "control/v1/plugin/response.h"
#include "pkg/errors/errors.h"

namespace zelk::core::plugin {
class ExecutablePlugin;
}  // namespace zelk::core::plugin

namespace zelk::control::v1::plugin {

class executablePlugin {
 public:
  virtual ~executablePlugin() = default;

  // Whether the process has ended, and the error of its end (none for exit status 0).
  virtual std::pair<bool, std::optional<Error>> Exited() const = 0;
  // Terminates the process.
  virtual Result<> Kill() = 0;
  // Starts the process and reads its handshake into `response`.
  virtual Result<> Run(std::chrono::nanoseconds timeout, Response& response, bool log_output) = 0;
  // The daemon is about to tell the plugin to end: its end is an expected one.
  virtual void ExpectExit() = 0;
  // `handler` runs once, on a thread of its own, when the process has ended: whether the end was
  // expected (ExpectExit or Kill came first) and the end's error.
  virtual void OnExit(std::function<void(bool expected, std::optional<Error> err)> handler) = 0;
};

// The process runner's object seen through the contract; the result owns it.
std::shared_ptr<executablePlugin> WrapExecutablePlugin(
    std::unique_ptr<core::plugin::ExecutablePlugin> process);

}  // namespace zelk::control::v1::plugin
