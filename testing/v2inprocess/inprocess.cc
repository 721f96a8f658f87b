/*
 * Starts a plugin object on a thread of the test process and hands back its handshake, its channel
 * and the entry point's return value. Start wraps the object by kind, runs the matching runner
 * function, and receives first the handshake and then the channel through queues in a data object
 * shared with the wrapper. The thread shares only the end signal and the status with Run.
 */
#include "testing/v2inprocess/inprocess.h"

#include "control/v2/plugin/inprocess/run.h"
#include "control/v2/plugin/management/embedded/embedded.h"
#include "core/details.h"
#include "pkg/sync/select.h"

namespace zelk::testing::v2inprocess {

namespace inprocess = control::v2::plugin::inprocess;

runner::Options InProcessOptions(const DaemonSettings& settings) {
  core::Details details;
  details.LogLevel = settings.log_level;
  details.ProfilingEnabled = settings.profiling;
  details.StatsEnabled = settings.stats;
  details.PluginsHealthCheckTimeout = settings.ping_timeout;
  return control::v2::plugin::management::embedded::inprocessOptions(details);
}

Result<std::unique_ptr<Run>> Run::Start(runner::PluginObject object, std::string name,
                                        std::string version, const DaemonSettings& settings,
                                        std::chrono::milliseconds timeout) {
  auto data = std::make_shared<inprocess::inprocData>();
  data->opt = InProcessOptions(settings);
  std::unique_ptr<Run> run(new Run());
  // Hides the kind of plugin from the thread below. Each lambda holds its wrapper by shared
  // pointer, so the wrapper lives as long as the entry point can use it.
  std::function<int()> start;
  if (auto* c = std::get_if<std::shared_ptr<plugin::Collector>>(&object)) {
    data->logF = inprocess::pluginLogger(c->get(), name, "collector");
    auto w = std::make_shared<inprocess::collector>(*c, name, version, data);
    start = [w, name, version] { return runner::StartCollector(w, name, version); };
  } else if (auto* s = std::get_if<std::shared_ptr<plugin::StreamingCollector>>(&object)) {
    data->logF = inprocess::pluginLogger(s->get(), name, "streaming-collector");
    auto w = std::make_shared<inprocess::streamer>(*s, name, version, data);
    start = [w, name, version] { return runner::StartStreamingCollector(w, name, version); };
  } else if (auto* p = std::get_if<std::shared_ptr<plugin::Publisher>>(&object)) {
    data->logF = inprocess::pluginLogger(p->get(), name, "publisher");
    auto w = std::make_shared<inprocess::publisher>(*p, name, version, data);
    start = [w, name, version] {
      return runner::StartPublisherWithContext(pkg::sync::Context(), w, name, version);
    };
  } else {
    return Fail("no plugin object to start");
  }
  // Captures copies, not `run`, because the destructor may detach a thread that outlives it. The
  // status is stored before the signal closes, so whoever sees the end reads the final value.
  run->thread_ = std::jthread([start, ended = run->ended_, status = run->status_] {
    status->store(start());
    ended.Close();
  });

  std::optional<std::string> handshake;
  // Case 0 is the receive; another result means the timeout came first.
  if (pkg::sync::Select().Recv(data->MetaChannel(), &handshake).After(timeout).Run() != 0) {
    return Fail("no handshake in time");
  }
  if (!handshake) {
    // The queue closed without a handshake. Waiting lets the entry point return, so the error
    // shows its status and not the initial -1.
    run->ended_.WaitFor(timeout);
    return Failf("plugin start failed before its handshake (status {})", run->status_->load());
  }
  run->handshake_ = std::move(*handshake);
  std::optional<runner::InProcessChannel> channel;
  // This wait gets the full timeout again, so with 20 s the two receives can take up to 40 s.
  if (pkg::sync::Select().Recv(data->GRPCChannel(), &channel).After(timeout).Run() != 0 ||
      !channel) {
    return Fail("no in-process channel in time");
  }
  run->channel_ = std::move(*channel);
  return run;
}

Run::~Run() {
  // A jthread joins when destroyed, which would hang the test on an entry point that does not
  // return; after 10 s it is let go.
  if (thread_.joinable() && !ended_.WaitFor(std::chrono::seconds(10))) thread_.detach();
}

std::optional<int> Run::Wait(std::chrono::milliseconds timeout) {
  if (!ended_.WaitFor(timeout)) return std::nullopt;
  return status_->load();
}

}  // namespace zelk::testing::v2inprocess
