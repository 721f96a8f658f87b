/*
 * Runs a background loop that gathers the host record and publishes each new one by swapping a
 * shared pointer under a mutex. Start stores the options and, on its first call, launches
 * MonitorHostInfo, which stores the record of the first gathering even when it came with errors;
 * after that, refreshInfo replaces it only with one gathered without errors. Info polls the
 * pointer for a limited time, so callers may arrive before the first record. One stop source
 * reaches both the loop's sleep and the gathering itself, and the destructor triggers it before
 * joining the thread.
 */
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/hostinfo.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "pkg/duration/duration.h"
#include "pkg/hoststat/linux.h"
#include "pkg/instancemeta/instancemeta.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/gather.h"

namespace zelk::plugins::nuvalto::hostinfo {
namespace {

namespace log = pkg::log;

log::Entry Logger(std::string_view block) {
  return log::Entry().With("_module", "host_info").With("block", std::string(block));
}

void LogTook(std::string_view name, std::chrono::steady_clock::time_point start) {
  log::Entry lg;
  // Checked first so that nothing is measured or formatted when debug logging is off.
  if (!lg.Enabled(log::Level::kDebug)) return;
  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  lg.Debugf("{} took {}", name, pkg::duration::Format(spent));
}

pkg::value::Value ErrorList(const std::vector<Error>& errors) {
  pkg::value::List list;
  for (const auto& e : errors) list.emplace_back(e);
  return pkg::value::Value(std::move(list));
}

// Takes the settings by non-const reference because it moves the reader out of them; the other
// fields are copied.
Sources SourcesFrom(CacheSettings& s) {
  const pkg::hoststat::Roots roots = pkg::hoststat::Roots::FromEnvironment();
  Sources src;
  src.reader = s.reader ? std::move(s.reader) : pkg::hoststat::NewLinuxReader(roots);
  src.cgroup_path = s.cgroup_path;
  // An empty setting follows the host's root: with a sys root of "/host/sys" the folder is
  // "/host/sys/class/net".
  src.sys_class_net = s.sys_class_net.empty() ? roots.sys + "/class/net" : s.sys_class_net;
  src.docker_socket = s.docker_socket;
  src.metadata_url = s.metadata_url.empty() ? pkg::instancemeta::BaseURL() : s.metadata_url;
  return src;
}

class Cache : public CachedHostInfo {
 public:
  explicit Cache(CacheSettings settings)
      : refreshInterval(settings.refresh_interval),
        info_poll_(settings.info_poll),
        hIOpts(settings.options),
        sources_(SourcesFrom(settings)) {
    // Members are built in the order they are declared and stop_ comes after sources_, so its
    // token can only be taken here in the body.
    sources_.stop = stop_.get_token();
  }

  ~Cache() override {
    // The loop listens to stop_, not to the jthread's own token. Without this request the join
    // would wait for a loop that does not end.
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<std::shared_ptr<const InfoHost>> Info() override {
    const auto start = std::chrono::steady_clock::now();
    for (int check = 0; check < kInfoChecks; ++check) {
      {
        // The lock covers the check alone; holding it through the sleep would keep the refresher
        // from storing the record being waited for.
        std::lock_guard lock(mu_);
        if (lastHostInfo) {
          LogTook("Info", start);
          return lastHostInfo;
        }
      }
      std::this_thread::sleep_for(info_poll_);
    }
    LogTook("Info", start);
    return Fail("Host information not gathered yet");
  }

  void MonitorHostInfo() override {
    const log::Entry lg = Logger("MonitorHostInfo");
    Gathered first = hostInfo(sources_, Options());
    std::shared_ptr<const InfoHost> record;
    // Without a record the pointer stays null, and Info goes on failing until a refresh succeeds.
    if (first.record) record = std::make_shared<const InfoHost>(std::move(*first.record));
    {
      std::lock_guard lock(mu_);
      lastHostInfo = record;
    }
    if (lg.Enabled(log::Level::kDebug)) {
      lg.With("host_info", String(record.get())).Debug("initialized host information");
    }
    for (;;) {
      {
        std::unique_lock lock(sleep_mu_);
        std::stop_token stop = stop_.get_token();
        // The predicate is always false, so the wait ends by time-out or stop and returns false
        // for both; stop_requested tells them apart. The interval starts after a gathering is
        // done, so gatherings do not overlap.
        if (sleep_cv_.wait_for(lock, stop, refreshInterval, [] { return false; }) ||
            stop.stop_requested()) {
          return;
        }
      }
      refreshInfo();
    }
  }

  void Start(std::chrono::nanoseconds ec2_timeout, int ec2_retries,
             std::chrono::nanoseconds host_timeout) override {
    std::lock_guard lock(mu_);
    // A gathering under way keeps the copy it took through Options; the new values count from the
    // next one.
    hIOpts = HostInfoOptions{.AWSConnTimeout = ec2_timeout,
                             .AWSIdleConnTimeout = std::chrono::seconds(1),
                             .AWSMaxRetries = ec2_retries,
                             .PsutilTimeout = host_timeout};
    // Tested and set under mu_, so concurrent calls still start a single thread.
    if (started_) return;
    started_ = true;
    thread_ =
        pkg::recovery::Go("host-info", Logger("MonitorHostInfo"), [this] { MonitorHostInfo(); });
  }

 private:
  // Info's checks before it gives up: 11 × 250 ms, about 2.75 s by default.
  static constexpr int kInfoChecks = 11;

  HostInfoOptions Options() {
    std::lock_guard lock(mu_);
    return hIOpts;
  }

  void refreshInfo() {
    const auto start = std::chrono::steady_clock::now();
    const log::Entry lg = Logger("refreshInfo");
    Gathered g = hostInfo(sources_, Options());
    {
      std::lock_guard lock(mu_);
      // Any error discards the whole new record. The failure is logged at info level while an
      // older record can still be served, and at error level when there is none.
      if (!g.errors.empty() || !g.record) {
        lg.With("err", ErrorList(g.errors))
            .Log(lastHostInfo ? log::Level::kInfo : log::Level::kError,
                 "unable to refresh host information.");
      } else {
        // A host once seen as a cloud instance stays one when a later metadata read fails.
        if (!g.record->EC2 && lastHostInfo && lastHostInfo->EC2) g.record->EC2 = lastHostInfo->EC2;
        // Made const only after the EC2 data is carried over, because readers share the object
        // once it is stored.
        auto record = std::make_shared<const InfoHost>(std::move(*g.record));
        if (lg.Enabled(log::Level::kDebug)) {
          lg.With("host_info", record->String()).Debug("refreshed host information");
        }
        lastHostInfo = std::move(record);
      }
    }
    LogTook("refreshInfo", start);
  }

  const std::chrono::nanoseconds refreshInterval;
  const std::chrono::nanoseconds info_poll_;

  // Guards hIOpts, started_ and lastHostInfo; held only to read or set them, never while gathering.
  std::mutex mu_;
  HostInfoOptions hIOpts;
  bool started_ = false;
  std::shared_ptr<const InfoHost> lastHostInfo;

  // Set once; the refresher only reads it.
  Sources sources_;
  // Ends the refresher's sleep and cuts the metadata retries of a gathering short.
  std::stop_source stop_;
  // Exists only for the wait and guards no data.
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<CachedHostInfo> NewCachedHostInfo(CacheSettings settings) {
  return std::make_shared<Cache>(std::move(settings));
}

}  // namespace zelk::plugins::nuvalto::hostinfo
