// Starts the test plugin program zelk-v1-test-plugin for a test and reads its handshake.
//
//   auto plugin = TestPlugin::Start(R"({"type":"collector","metrics":3})");
//   ASSERT_TRUE(plugin) << plugin.error().Text();
//   plugin->ListenAddress();  // "127.0.0.1:<port>"
//   ... talk to it ..., then plugin->Kill() or let the destructor end it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/process/process.h"

namespace zelk::testing::v1testplugin {

// Path of the built program.
std::string TestPluginPath();

class TestPlugin {
 public:
  // Starts the program with `behaviour` (JSON object for ZELK_TEST_PLUGIN, see the program's
  // --help; empty: defaults) and `launch_arg` as its last argument (empty: none), and reads its
  // standard output up to the handshake line. Fails when no handshake line comes in time or the
  // process ends first (the error says with which status).
  static Result<TestPlugin> Start(
      const std::string& behaviour, const std::string& launch_arg = "",
      std::chrono::milliseconds handshake_timeout = std::chrono::seconds(20));
  // Starts the program and returns at once; nothing is read.
  static Result<TestPlugin> Spawn(const std::string& behaviour, const std::string& launch_arg = "");

  TestPlugin(TestPlugin&& other) noexcept;
  TestPlugin& operator=(TestPlugin&& other) noexcept;
  TestPlugin(const TestPlugin&) = delete;
  TestPlugin& operator=(const TestPlugin&) = delete;
  // Kills the process if it still runs.
  ~TestPlugin();

  pid_t pid() const { return child_.pid(); }
  // The handshake JSON line and the standard-output lines printed before it.
  const std::string& HandshakeLine() const { return handshake_; }
  const std::vector<std::string>& LinesBefore() const { return before_; }
  // "ListenAddress" of the handshake.
  std::string ListenAddress() const;

  // Sends a signal to the process.
  void Signal(int sig) const;
  // Sends SIGKILL and reaps the process.
  void Kill();
  // Waits for the process to end; its exit status (128 + signal when killed by one), or nothing
  // when it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Reads standard-output lines after the handshake until `count` lines came or `timeout`.
  std::vector<std::string> ReadLines(size_t count, std::chrono::milliseconds timeout);

 private:
  explicit TestPlugin(process::Process child);

  process::Process child_;
  std::string handshake_;
  std::vector<std::string> before_;
};

// The lines of a call log (one JSON object per received request); waits until the file holds at
// least `count` lines or `timeout` passed, and returns what it holds then.
std::vector<std::string> ReadCallLog(const std::string& path, size_t count,
                                     std::chrono::milliseconds timeout);

}  // namespace zelk::testing::v1testplugin
