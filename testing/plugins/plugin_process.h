// Starts the test plugin programs (or any program) for a test: standard output is read line by
// line, standard error is gathered in the background, and the exit status is waited for with a
// deadline.
//
//   auto p = PluginProcess::Start(MockCollectorPath(), {"{}"});
//   ASSERT_TRUE(p) << p.error().Text();
//   std::optional<std::string> handshake = p->ReadLine(std::chrono::seconds(20));
//   ...  p->Wait(std::chrono::seconds(10));  // exit status
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/process/process.h"

namespace zelk::testing::plugins {

// Paths of the built programs.
std::string MockCollectorPath();
std::string MockStreamCollectorPath();
std::string PassthroughProcessorPath();
std::string FilePublisherPath();

// A started plugin program; reading, waiting and signalling are those of process::Process.
// Destroying it kills a process that still runs.
class PluginProcess : public process::Process {
 public:
  // Runs `path` (as given, not looked up on PATH) with `args` and the test's environment plus
  // `env` ("KEY=value", replacing a variable of the same name). Standard input is /dev/null;
  // standard error is gathered in the background.
  static Result<PluginProcess> Start(const std::string& path, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env = {});

 private:
  explicit PluginProcess(process::Process child);
};

}  // namespace zelk::testing::plugins
