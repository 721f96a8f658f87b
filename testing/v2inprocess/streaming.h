// Tasks of one in-process streaming collector, driven over its channel as the daemon drives
// them: a test starts the collector, loads tasks, collects each on a thread of its own and reads
// the metrics gathered so far.
//
//   StreamingTasks tasks;
//   ASSERT_TRUE(tasks.Start(std::make_shared<Collector>(), kPluginName, kPluginVersion));
//   ASSERT_TRUE(tasks.Load(R"({"file_paths": [...]})"));
//   tasks.Collect();
//   Eventually([&] { return !tasks.GotSoFar().empty(); });
//
// Stop (or destroying it) unloads the tasks still collecting, joins their threads and kills the
// plugin.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::testing::v2inprocess {

// One metric a collect stream gave: its namespace written with the separator before each
// element (a dynamic one as "[name=value]"), its text value, tags and description.
struct Got {
  std::string ns;
  std::string value;
  std::map<std::string, std::string> tags;
  std::string description;
};

class StreamingTasks {
 public:
  explicit StreamingTasks(char ns_separator = '/') : separator_(ns_separator) {}
  ~StreamingTasks() { (void)Stop(); }
  StreamingTasks(const StreamingTasks&) = delete;
  StreamingTasks& operator=(const StreamingTasks&) = delete;

  Result<void> Start(std::shared_ptr<plugin::StreamingCollector> collector, std::string name,
                     std::string version,
                     DaemonSettings settings = {.log_level = pkg::log::Level::kTrace});
  Result<void> Load(const std::string& config, const std::string& task = "t");
  Result<void> Unload(const std::string& task = "t");
  // Starts the task's stream on a thread of its own.
  void Collect(const std::string& task = "t");
  // The task's stream has ended; End gives the error it ended with ("" for none yet).
  bool Ended(const std::string& task = "t");
  std::string End(const std::string& task = "t");
  std::vector<Got> GotSoFar();
  // False when the plugin did not take its kill or its entry point did not return 0.
  bool Stop();
  // A deadline far enough for any call of a test.
  static pkg::sync::Context Deadline();

 private:
  struct Stream {
    std::atomic<bool> ended = false;
    std::string end;  // guarded by mu_
  };
  const char separator_;
  std::unique_ptr<Run> run_;
  std::unique_ptr<plugin_lib::v2::pluginrpc::CollectorClient> client_;
  std::mutex mu_;
  std::vector<Got> got_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  std::vector<std::string> running_;
  std::vector<std::thread> collects_;
};

}  // namespace zelk::testing::v2inprocess
