// Remote plugins of API v1: the handshake fetched from the plugin's URI, and the watcher that
// checks a loaded remote plugin's health until it is unloaded.
#include <algorithm>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "control/v1/plugin/available_plugin.h"
#include "control/v1/plugin_manager.h"
#include "pkg/chrono/clock.h"
#include "pkg/httpget/httpget.h"
#include "pkg/netutil/url.h"
#include "pkg/recovery/recovery.h"

namespace zelk::control::v1 {

namespace {

// The URI as it may appear in an error: without a password.
std::string ShownUri(std::string_view uri) {
  auto parsed = pkg::netutil::Parse(uri);
  return parsed ? parsed->Redacted() : std::string(uri);
}

}  // namespace

// Returns the body of the answer, not yet interpreted. A transfer that fails, an answer over the
// size limit and a status outside 200 to 299 each become an error that names the URI.
Result<std::string> FetchRemoteHandshake(std::string_view uri, std::chrono::nanoseconds timeout) {
  // The request below uses the URI as given; the error texts use this form instead.
  const std::string shown = ShownUri(uri);
  auto got = pkg::httpget::Get(std::string(uri), timeout, kMaxRemoteResponseBytes);
  if (!got) {
    switch (got.error().kind) {
      case pkg::httpget::FailureKind::kNoHandle:
        return Failf("Get \"{}\": cannot make an HTTP request", shown);
      case pkg::httpget::FailureKind::kTooLarge:
        return Failf("Get \"{}\": the answer is larger than {} bytes", shown,
                     kMaxRemoteResponseBytes);
      // The one kind that carries a message of its own, so it leaves the switch for the general
      // error below.
      case pkg::httpget::FailureKind::kTransfer:
        break;
    }
    return Failf("Get \"{}\": {}", shown, got.error().message);
  }
  // Both ends belong to the accepted range: 204 passes, even with an empty body, while 304 is an
  // error.
  if (got->status < 200 || got->status > 299) {
    return Failf("Get \"{}\": unexpected HTTP status {}", shown, got->status);
  }
  return std::move(got->body);
}

void pluginManager::startStandaloneWatcher(std::shared_ptr<loadedPlugin> lp,
                                           std::shared_ptr<plugin::availablePlugin> ap,
                                           pkg::log::Entry log) {
  // Shared by the thread, which sets it, and the list entry, which reads it, so neither depends on
  // how long the other lives.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(watchers_mu_);
  // Watchers that have ended are joined here, so the list only holds the live ones.
  std::erase_if(watchers_, [](const Watcher& w) { return w.done->load(); });
  // The thread uses the manager through a plain pointer, so the manager must not be destroyed
  // before its watchers have ended.
  watchers_.push_back(Watcher{done, pkg::recovery::Go("remote-watch", log,
                                                      [this, lp = std::move(lp), ap = std::move(ap),
                                                       log, done](std::stop_token stop) {
                                                        watchStandalone(std::move(stop), lp, ap,
                                                                        log);
                                                        // Set as the last step, so joining a watcher marked
                                                        // as done has next to nothing left to wait for.
                                                        done->store(true);
                                                      })});
}

void pluginManager::watchStandalone(std::stop_token stop, const std::shared_ptr<loadedPlugin>& lp,
                                    const std::shared_ptr<plugin::availablePlugin>& ap,
                                    const pkg::log::Entry& log) {
  const auto wlog = log.With("plugin-name", ap->Name());
  std::chrono::nanoseconds period;
  {
    std::lock_guard lock(settings_mu_);
    // Read once under the lock: a later change of the period affects new watchers, not this one.
    period = standaloneCheckPeriod_;
  }
  const std::string key = lp->key();
  // Sleeps first, so the first check comes one period after loading. A stop request cuts the sleep
  // short and ends the loop.
  while (pkg::chrono::SystemClock().SleepFor(period, stop)) {
    if (isShuttingDown_->load() == 1) {
      wlog.Debug("Shutting down. stop health checks for standalone plugin.");
      break;
    }
    // The key must still name this very record: a plugin unloaded and loaded again has a watcher
    // of its own.
    auto found = get(key);
    if (!found || *found != lp) {
      wlog.Debug("Standalone plugin is not loaded");
      break;
    }
    wlog.Debug("Standalone plugin is loaded");
    try {
      // Runs apart from the loop, so a slow check does not delay the next round or a stop. It
      // takes its own copies and not the manager, as it may outlast this watcher.
      pkg::recovery::GoDetached("remote-check", wlog, [ap, flag = isShuttingDown_, wlog] {
        if (flag->load() == 1) {
          wlog.Debug("Shutting down. skip check health for standalone plugin.");
          return;
        }
        wlog.Debug("Check health for standalone plugin");
        ap->CheckHealth();
      });
    } catch (const std::system_error& e) {
      wlog.With("error", e.what()).Warn("cannot start a health check of the standalone plugin");
    }
    // The check just started has usually not finished, so its result tends to count a round later.
    // The comparison is strict: reaching the limit is tolerated, one failure more unloads the
    // plugin.
    if (ap->FailedHealthChecks() > kMaxStandaloneHealthCheckFailures) {
      wlog.Debugf(
          "unloading standalone plugin because exceed the maxium number of health check "
          "failures {}",
          kMaxStandaloneHealthCheckFailures);
      (void)UnloadPlugin(lp->Name(), lp->Type(), lp->Version());
      break;
    }
  }
  // Each way out of the loop comes through here, so the connection is closed whether the plugin
  // was unloaded, replaced or the manager is stopping.
  if (const auto& client = ap->Client().any) (void)client->Close();
}

}  // namespace zelk::control::v1
