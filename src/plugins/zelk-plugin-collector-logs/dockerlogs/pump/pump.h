// The container logs source of the forwarder: reads the log streams of the containers an Engine
// runs and hands every line to the task's syslog forwarder, tagged with the container's name
// (without the Engine's leading "/"). The main pump, the container pumps and their rules are
// docker-logs' (plugins/zelk-plugin-logs/dockerlogs); this room gives them the forwarder as the
// lines' destination and runs the restart loop on a thread of its own.
//
//   auto dl = pump::NewDockerLogs(cfg.Endpoint, cfg.Timeout, cfg.RetryInterval, cfg.Logs, logger);
//   if (!dl) return dl.error();   // "could not create docker logs object: ..."
//   (*dl)->run();                 // returns at once
//   ...
//   (*dl)->Stop();                // the main pump's stop: every container pump ends
//   (*dl)->Wait();                // and every thread of the source is joined
//
// A batch of lines a stream read gives goes to the forwarder in one hand-over, which waits while
// its queue is full: the stream is then left unread meanwhile. Every line counts in LinesTotal and
// LinesForwarded.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-logs/sender/sender.h"
#include "plugins/zelk-plugin-logs/dockerlogs/dockerlogs.h"

namespace zelk::plugins::collectorlogs::dockerlogs::pump {

class DockerLogs {
 public:
  explicit DockerLogs(std::shared_ptr<logs::dockerlogs::DockerLogs> runner)
      : runner_(std::move(runner)) {}
  ~DockerLogs();
  DockerLogs(const DockerLogs&) = delete;
  DockerLogs& operator=(const DockerLogs&) = delete;

  // Logs "Starting pumping logs from docker containers" and starts the restart loop; once only.
  void run();
  void Start() { run(); }
  // Cancels the main pump; never waits.
  void Stop();
  // Joins the restart loop (after Stop).
  void Wait();

  logs::dockerlogs::LogsPump& logsPump() { return *runner_->logsPump; }

 private:
  std::shared_ptr<logs::dockerlogs::DockerLogs> runner_;
  std::mutex mu_;
  std::jthread loop_;
};

// Errors: "could not create docker logs object: <client's error>". An Engine that cannot be
// reached is no error here: the first run fails and is tried again after `retry_interval`.
Result<std::unique_ptr<DockerLogs>> NewDockerLogs(const std::string& endpoint,
                                                  std::chrono::nanoseconds timeout,
                                                  std::chrono::nanoseconds retry_interval,
                                                  std::vector<logs::dockerlogs::Filter> logs,
                                                  std::shared_ptr<sender::Sender> logger);

}  // namespace zelk::plugins::collectorlogs::dockerlogs::pump
