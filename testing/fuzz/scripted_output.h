// A double of a plugin's process for the handshake targets: "starting" it writes the input into
// the standard-output pipe the process runner reads and closes both pipes, and it reports its
// exit once the runner asks. No process is started.
//
//   int out[2], err[2];  // pipe2(..., O_CLOEXEC)
//   auto cmd = std::make_unique<ScriptedOutput>(std::string(input), out[1], err[1]);
//   core::plugin::ExecutablePlugin plugin(std::move(cmd), {"/plugins/fuzz-plugin"}, out[0],
//   err[0]); plugin.Run(std::chrono::seconds(5), response, /*log_output=*/true);
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plugin/executable_plugin.h"

namespace zelk::testing::fuzz {

class ScriptedOutput : public core::plugin::command {
 public:
  ScriptedOutput(std::string output, int out_fd, int err_fd)
      : output_(std::move(output)), out_fd_(out_fd), err_fd_(err_fd) {}
  ~ScriptedOutput() override { CloseWriters(); }

  std::pair<bool, std::optional<Error>> hasExited() const override {
    return {exited_, std::nullopt};
  }
  Result<> kill(int) override {
    if (exited_) return Fail(core::plugin::ProcessDone());
    return {};
  }
  std::string path() const override { return "/plugins/fuzz-plugin"; }
  void setExited(std::optional<Error>) override { exited_ = true; }
  Result<> start() override {
    std::string_view rest = output_;
    while (!rest.empty()) {
      ssize_t n = ::write(out_fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    CloseWriters();
    return {};
  }
  std::optional<Error> wait() override { return std::nullopt; }

 private:
  void CloseWriters() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
  }

  std::string output_;
  int out_fd_;
  int err_fd_;
  std::atomic<bool> exited_{false};
};

// The runner over a ScriptedOutput of `output`, handed to `run`; false when no pipe could be made.
template <typename F>
bool WithScriptedPlugin(std::string_view output, std::vector<std::string> args, F&& run) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  auto cmd = std::make_unique<ScriptedOutput>(std::string(output), out[1], err[1]);
  core::plugin::ExecutablePlugin plugin(std::move(cmd), std::move(args), out[0], err[0]);
  plugin.SetName("fuzz-plugin");
  run(plugin);
  return true;
}

}  // namespace zelk::testing::fuzz
