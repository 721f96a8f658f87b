/*
 * Joins the docker-logs runner to the syslog forwarder. NewDockerLogs builds a runner around a
 * ForwarderSink, run() starts that runner on its own thread, and the lines it reads come back
 * through the sink, which drops their key and time. Stop has to come before Wait, because the join
 * lasts until the runner's loop returns.
 */
#include "plugins/zelk-plugin-collector-logs/dockerlogs/pump/pump.h"

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "plugins/zelk-plugin-collector-logs/utils/forward.h"

namespace zelk::plugins::collectorlogs::dockerlogs::pump {
namespace {

namespace senders = logs::senders;

// Hands a container's lines to the forwarder, tagged with its name, and counts them.
class ForwarderSink final : public senders::LineSender {
 public:
  explicit ForwarderSink(std::shared_ptr<sender::Sender> logger) : logger_(std::move(logger)) {}

  void Send(std::string line, std::string key, senders::plugin::TagMap tags,
            pkg::chrono::TimePoint time) override {
    std::vector<std::string> one{std::move(line)};
    SendAll(std::move(one), key, tags, time);
  }

  void SendAll(std::vector<std::string> lines, const std::string&,
               const senders::plugin::TagMap& tags, pkg::chrono::TimePoint) override {
    std::string tag;
    // Lines without a cName tag are still forwarded, with an empty tag.
    if (auto it = tags.find("cName"); it != tags.end()) tag = it->second;
    utils::ForwardLines(*logger_, lines, tag);
  }

 private:
  std::shared_ptr<sender::Sender> logger_;
};

}  // namespace

DockerLogs::~DockerLogs() {
  Stop();
  Wait();
}

void DockerLogs::run() {
  std::lock_guard lock(mu_);
  // Assigning over a joinable jthread would first join the old loop and block here, so a call
  // during a run changes nothing.
  if (loop_.joinable()) return;
  // The runner logs "Starting pumping logs from docker containers" and "run: dl.logsPump.Run()".
  loop_ = pkg::recovery::Go("docker logs", pkg::log::Entry(), [r = runner_] { r->Start(); });
}

// Takes no lock: Wait holds mu_ for the whole join, so a Stop that needed mu_ could not end the
// loop being waited for.
void DockerLogs::Stop() { runner_->Stop(); }

void DockerLogs::Wait() {
  std::lock_guard lock(mu_);
  if (loop_.joinable()) loop_.join();
}

Result<std::unique_ptr<DockerLogs>> NewDockerLogs(const std::string& endpoint,
                                                  std::chrono::nanoseconds timeout,
                                                  std::chrono::nanoseconds retry_interval,
                                                  std::vector<logs::dockerlogs::Filter> logs,
                                                  std::shared_ptr<sender::Sender> logger) {
  logs::dockerlogs::Configuration c;
  c.Endpoint = endpoint.empty() ? logs::dockerlogs::kDefaultEndpoint : endpoint;
  c.Timeout = timeout;
  c.RetryInterval = retry_interval;
  c.Logs = std::move(logs);
  logs::dockerlogs::WarnPlainEngine(c.Endpoint, pkg::log::Entry());
  auto runner =
      logs::dockerlogs::NewDockerLogs(c, std::make_shared<ForwarderSink>(std::move(logger)));
  if (!runner) return Unexpected(runner.error());
  return std::make_unique<DockerLogs>(std::move(*runner));
}

}  // namespace zelk::plugins::collectorlogs::dockerlogs::pump
