// The handshake of a plugin of API v1, as the daemon reads it: the input is everything the plugin
// writes on its standard output. The process runner splits it into lines, logs them, picks the
// handshake line and hands it to the reader of the handshake response. No process is started: a
// double of the process handle writes the input into the pipe the runner reads, then reports
// exit status 0.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "control/v1/plugin/response.h"
#include "core/plugin/executable_plugin.h"
#include "testing/fuzz/fuzz_support.h"

namespace cp = zelk::core::plugin;
namespace v1 = zelk::control::v1::plugin;

namespace {

class ScriptedOutput : public cp::command {
 public:
  ScriptedOutput(std::string output, int out_fd, int err_fd)
      : output_(std::move(output)), out_fd_(out_fd), err_fd_(err_fd) {}
  ~ScriptedOutput() override { CloseWriters(); }

  std::pair<bool, std::optional<zelk::Error>> hasExited() const override {
    return {exited_, std::nullopt};
  }
  zelk::Result<> kill(int) override {
    if (exited_) return zelk::Fail(cp::ProcessDone());
    return {};
  }
  std::string path() const override { return "/plugins/fuzz-plugin"; }
  void setExited(std::optional<zelk::Error>) override { exited_ = true; }
  zelk::Result<> start() override {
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
  std::optional<zelk::Error> wait() override { return std::nullopt; }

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view output = zelk::testing::fuzz::Text(data, size);

  // The reader on its own, over the whole input as one line.
  {
    v1::Response response;
    (void)v1::UnmarshalJSON(output, response);
    v1::PluginMeta meta;
    (void)v1::UnmarshalJSON(output, meta);
  }

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 0;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return 0;
  }
  auto cmd = std::make_unique<ScriptedOutput>(std::string(output), out[1], err[1]);
  cp::ExecutablePlugin plugin(std::move(cmd), {"/plugins/fuzz-plugin", "{}"}, out[0], err[0]);
  plugin.SetName("fuzz-plugin");
  v1::Response response;
  (void)plugin.Run(std::chrono::seconds(5), response, /*log_output=*/true);
  return 0;
}
