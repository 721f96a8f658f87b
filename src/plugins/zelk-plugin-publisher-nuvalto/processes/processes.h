// The compiled-in publisher `publisher-processes`: every publish call folds the metrics of the
// `processes` collector back into one entry per process (or per group of processes) and posts
// them, with the host's description, as one process report to the agent-report endpoint of the
// metrics service.
//
//   task configuration   {"endpoint": {"url": "https://.../v1/agent/report", "token": "..."}}
//   auto p = New();                      // reads the agent's version file; nothing runs yet
//   // plugin library v2 then calls p->Load(ctx) per task and p->Publish(ctx) per request
//
//   metrics  /processes/sshd/cpu 1.5, /processes/sshd/memory 0.3, /processes/sshd/uptime 20000
//            with tags process_id 42, process_user root, process_command "/usr/sbin/sshd -D"
//   report   {"host_metadata": {...}, "process_snapshot": {"updated_at": 1700000000,
//            "processes": [{"name": "sshd", "user": "root", "pid": 42, ...}]}}
//
// A report that cannot be built or sent is logged ("Error occurred when tried to publish
// processes information") and the call still succeeds, so that a task is not disabled while the
// service is away; that report is lost. Each call makes its own HTTP client, whose every request
// ends within the endpoint's time-out. The token goes only into the request's basic
// authentication and, like the proxy password, never into a log line.
//
// The host-information refresher belongs to the object: the first Load starts it, and when the
// last reference to the object goes (plugin control v2 makes a new object per start) its wait
// ends and it is joined.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-publisher-nuvalto/config.h"
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/hostinfo.h"
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/record.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"

namespace zelk::plugins::nuvalto::processes {

namespace plugin = plugin_lib::v2::plugin;

// The name and release version the daemon files the plugin under.
inline constexpr std::string_view kName = "publisher-processes";
inline constexpr std::string_view kVersion = "49.2.9";
// The major number of kVersion, which the user agent carries.
inline constexpr int kMajorVersion = 49;
// The agent-report endpoint of the metrics service, used when a task names none.
inline constexpr std::string_view kDefaultURL = "https://metrics.nuvalto.com/v1/agent/report";
// The first element of every namespace this publisher reports.
inline constexpr std::string_view kPluginNamespace = "processes";

// Where New reads the agent's version and host facts from. Plugin control v2 uses the defaults;
// tests shorten the timers and point the cache at their own fixtures.
struct Settings {
  std::string version_file = "/opt/Quorvel/Zelk/VERSION";
  // The host-information cache New makes: refresh every 60 s, instance-metadata time-outs 1 s,
  // 3 retries, host statistics time-out 5 s.
  hostinfo::CacheSettings host_info;
  // A cache of the caller's own instead of one made from `host_info`.
  std::shared_ptr<hostinfo::CachedHostInfo> host_info_cache;
};

// One process, or one group of processes, of a report. Absent members are left out of it.
struct ProcessInfo {
  std::string Name;
  std::string User;
  int64_t PID = 0;
  std::string Command;
  std::optional<double> CPU;      // percent
  std::optional<double> Memory;   // percent
  std::optional<int64_t> Uptime;  // milliseconds
};

struct ProcessSnapshot {
  int64_t UpdatedAt = 0;  // Unix time in seconds
  std::vector<ProcessInfo> Processes;
};

struct ProcessesBatch {
  hostinfo::HostMetadata HostMetadata;
  processes::ProcessSnapshot ProcessSnapshot;
};

// The report as the service reads it: keys in declared order, `processes` left out when empty.
Result<std::string> MarshalProcessesBatch(const ProcessesBatch& batch);

// The report of `metrics`: the host metadata from `info`, the configured global tags and the
// hostname alias ("Missing host information" without a record), and one entry per key
// "<process_id>-<process_user>-<name>". A metric of another shape or value type is logged at
// warning level on `lg` and skipped; `updated_at` is `now`.
Result<ProcessesBatch> BuildProcessBatch(
    const pkg::log::Entry& lg, const Config& config, const hostinfo::InfoHost* info,
    const std::vector<std::shared_ptr<plugin::Metric>>& metrics,
    std::chrono::system_clock::time_point now);

// Posts `batch` to the endpoint's URL with `http`: success on status 200 or 202; any other status
// gives "wrong response from Nuvalto (HTTP <status>): <body>".
Result<void> SendProcessInfo(const pkg::log::Entry& lg, const Config& config,
                             pkg::httpclient::Client& http, const ProcessesBatch& batch);

class Publisher final : public plugin::Publisher, public plugin::LoadablePublisher {
 public:
  Publisher(std::shared_ptr<hostinfo::CachedHostInfo> cachedHostInfo, std::string agentVersion);

  std::string Name() const { return std::string(kName); }
  std::string Version() const { return std::string(kVersion); }

  // HandleConfig, then the refresher's Start with the task's options.
  Result<void> Load(plugin::Context& ctx) override;
  // Builds and posts the request's report; fails only when no HTTP client can be made ("can't
  // create http client: ...") or the task has no configuration.
  Result<void> Publish(plugin::PublishContext& ctx) override;

  const std::string& agentVersion() const { return agentVersion_; }

 private:
  std::shared_ptr<hostinfo::CachedHostInfo> cachedHostInfo_;
  std::string agentVersion_;
};

// The plugin object: the agent's version from the version file (only logged: "Read agent
// version", or "Could not read agent version") and a host-information cache whose refresher is
// not running.
std::shared_ptr<Publisher> New(Settings settings = {});

// The configuration defaults of this publisher: the metrics publishers' record with the
// agent-report URL.
Config DefaultConfig();
// Decodes the task's configuration over the defaults ("invalid configuration: ..."), logs it at
// trace level without secrets, applies "_v1_config_", checks it ("could not validate
// configuration: token cannot be empty", then the shared checks) and keeps it in the task's
// context under "config".
Result<Config> HandleConfig(plugin::Context& ctx);
// The configuration HandleConfig kept: "can't access configuration object" when there is none,
// "wrong type of configuration object" when something else is stored there.
Result<std::shared_ptr<const Config>> GetConfig(const plugin::Context& ctx);

}  // namespace zelk::plugins::nuvalto::processes
