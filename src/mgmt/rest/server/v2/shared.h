// What the twin generations v1 and v2 share: hrefs, times, policy rows, metric records and
// namespace texts, the plugin-upload helpers (bounded parts, gzip, the local-path whitelist, the
// removal of a refused copy) and the task event stream with its watch handler.
//
// Nothing here keeps state between requests; the watch handler lives as long as its stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cdata/node.h"
#include "core/cpolicy/node.h"
#include "core/metric/namespace.h"
#include "core/plugin_views.h"
#include "core/requested_plugin.h"
#include "mgmt/rest/api/api.h"
#include "mgmt/rest/api/form.h"
#include "mgmt/rest/api/metrics.h"
#include "mgmt/rest/api/plugins.h"
#include "mgmt/rest/server/v2/stream.h"
#include "pkg/errors/errors.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"
#include "pkg/sync/wait_group.h"
#include "pkg/timefmt/timefmt.h"
#include "scheduler/watcher.h"

namespace zelk::mgmt::rest::server::v2 {

// "<protocol>://<host>/<api>/plugins/<type>/<name>/<version>".
std::string PluginURI(std::string_view protocol, std::string_view host, std::string_view api,
                      const core::Plugin& p);
// "<protocol>://<host>/<api>/tasks/<id>".
std::string TaskURI(std::string_view protocol, std::string_view host, std::string_view api,
                    std::string_view id);
// "<protocol>://<host>/<api>/metrics?ns=<namespace, query-escaped>&ver=<version>".
std::string MetricURI(std::string_view protocol, std::string_view host, std::string_view api,
                      std::string_view ns, const pkg::semverutil::Version& version);

// Unix seconds; the zero time (never) is -62135596800, the start of year 1.
int64_t UnixSeconds(pkg::timefmt::TimePoint t);
int64_t UnixSeconds(const std::optional<pkg::timefmt::TimePoint>& t);

// The rules of a processor's or publisher's root policy node; none for other types.
std::vector<core::cpolicy::RuleTable> PolicyRows(const core::CatalogedPlugin& p);

// Query "download": 1, t, T, TRUE, true and True are true; anything else is false.
bool ParseBoolParam(std::string_view text);

// The plugin of `plugins`' catalog with this name, type name and version (by semantic
// comparison), or null; null too without a plugin manager.
std::shared_ptr<core::CatalogedPlugin> FindCatalogedPlugin(const api::Plugins* plugins,
                                                           std::string_view name,
                                                           std::string_view type,
                                                           const pkg::semverutil::Version& version);

// A metric type as v2 shows it (v1 renders the same values in its own body).
struct DynamicElement {
  int64_t Index = 0;
  std::string Name;
  std::string Description;
};

struct Metric {
  int64_t LastAdvertisedTimestamp = 0;
  std::string Namespace;
  std::string Version;
  bool Dynamic = false;
  std::vector<DynamicElement> DynamicElements;
  std::string Description;
  std::string Unit;
  std::vector<core::cpolicy::RuleTable> Policy;
  std::string Href;

  void WriteJson(pkg::json::Writer& w) const;
};

// The records of `metrics` sorted by "<namespace>:<version>" in byte order.
std::vector<Metric> MetricRecords(const api::CatalogedMetrics& metrics, std::string_view protocol,
                                  std::string_view host, std::string_view api);

// The query form "ns": the first character is the separator; leading separators are dropped,
// the rest split at every separator, and a last part "*" dropped. Empty parts stay.
std::vector<std::string> SplitQueryNamespace(std::string_view ns);
// The path form: the first character is the separator; leading and trailing separators are
// dropped and the rest split at every separator.
std::vector<std::string> ParseNamespace(std::string_view ns);
core::metric::Namespace NamespaceOf(const std::vector<std::string>& values);
// A "ver" text: FromString's version, 0.0.0 for the empty text.
Result<pkg::semverutil::Version> ReadVersion(std::string_view ver);

// The answer of a metric query: the metrics and the status of a failure with its text.
struct MetricQuery {
  api::CatalogedMetrics metrics;
  std::optional<std::pair<int, std::string>> failure;
};
// The query form of GET /v1/metrics and /v2/metrics.
MetricQuery QueryMetrics(api::Metrics& catalog, std::string_view ns, std::string_view ver);

// Uploads.

// The gzip member of `data` (default level).
Result<std::string> Gzip(std::string_view data);
// The bytes of gzip `data`, at most `max_bytes` of them (api::PartTooLarge() past it).
Result<std::string> Gunzip(std::string_view data, int64_t max_bytes);

// A file name that names no file of its own ("", "." or "..").
bool IsDotName(std::string_view name);

// "cannot load plugin from a given location".
const Error& LocationRefused();
// `path` (a local plugin file) must lie, symbolic links resolved, inside one of the folders of
// `whitelist` (an empty list admits every folder); else LocationRefused(). A path that names no
// file passes: nothing can be copied from it, and the load fails with the file's own error.
Result<void> CheckLocalPath(std::string_view path, const std::vector<std::string>& whitelist);

// Removes the folder "zelk-plugin-..." that holds the copied plugin file of `rp`; logs.
void RemoveCopy(const core::RequestedPlugin& rp, const pkg::log::Entry& lg);

// One part of an upload, read whole.
struct UploadedPart {
  std::string form_name;
  std::string file_name;
  std::string content;
};

// A reader of the request's multipart body with `boundary`, each part bounded by `max_bytes`.
std::unique_ptr<api::MultipartReader> NewPartReader(api::Request& r, std::string boundary,
                                                    int64_t max_bytes, int64_t max_parts);
// The next part, its content gunzipped when asked (also bounded by `max_bytes`); nothing after
// the last part. A part past the bound fails with api::PartTooLarge() (answer 413).
Result<std::optional<UploadedPart>> NextUploadedPart(api::MultipartReader& mr, bool gunzip,
                                                     int64_t max_bytes);
// The SHA-256 digest of `data`.
core::CheckSum Sha256(std::string_view data);
// Only a missing file counts as missing; other lookup failures pass. The error is the lookup's.
Result<void> FileMayExist(const std::string& path);

// Task event streams.

// What a watch handler hands its stream: the event and, for a "metric-event", the collected
// metrics, which the stream's own thread turns into the event's stream form.
struct HandedOver {
  StreamedTaskEvent event;
  scheduler::plugin::Metrics metrics;
};

// Hands task events over to one stream: each Catch call waits at most `timeout` for the stream
// to take the event (the scheduler holds its watcher lock meanwhile, so the call does no more
// than hand over), and gives up at once when the stream has ended. A dropped event is logged at
// error level as "Failed".
class TaskWatchHandler final : public scheduler::TaskWatcherHandler {
 public:
  TaskWatchHandler(std::string module, std::chrono::nanoseconds timeout);

  void CatchCollection(const std::string& task_id,
                       const scheduler::plugin::Metrics& metrics) override;
  void CatchTaskDisabled(const std::string& task_id, const std::string& reason) override;
  void CatchTaskEnded(const std::string& task_id) override;
  void CatchTaskStarted(const std::string& task_id) override;
  void CatchTaskStopped(const std::string& task_id) override;

  const pkg::sync::Channel<HandedOver>& events() const { return events_; }
  // The stream has left its loop: hand-overs give up at once.
  void StreamEnded() { ended_.Close(); }

 private:
  void send(HandedOver e);

  std::string module_;
  std::chrono::nanoseconds timeout_;
  pkg::sync::Channel<HandedOver> events_{0};
  pkg::sync::Signal ended_;
};

// How long a hand-over waits, and the period of the stream's flushes.
inline constexpr std::chrono::seconds kHandOverTimeout{2};
inline constexpr std::chrono::seconds kFlushPeriod{2};

struct StreamOptions {
  // "v1" or "v2".
  std::string api;
  std::string module;
  std::shared_ptr<pkg::sync::WaitGroup> wg;
  pkg::sync::Signal kill;
  // Writes a failure before the stream opened (404 for a missing task, else 500).
  std::function<void(int status, const std::string& message)> fail;
  // v1 appends its closing envelope once the stream ends.
  std::function<void(api::ResponseWriter& w)> on_end;
  // v1 logs the stream's steps at debug level.
  bool log_steps = false;
  std::chrono::nanoseconds flush_period = kFlushPeriod;
  std::chrono::nanoseconds hand_over_timeout = kHandOverTimeout;
};

// Serves one task event stream: registers a watch handler, writes "stream-open" and every event
// as "data: <json>\n\n" until an end event, the client's disconnection or the server's stop.
void ServeTaskWatch(api::Tasks& tasks, const std::string& id, api::ResponseWriter& w,
                    api::Request& r, const StreamOptions& o);

// A task failure that names a missing task.
bool IsTaskNotFound(std::string_view text);

}  // namespace zelk::mgmt::rest::server::v2

namespace zelk::mgmt::rest::server::v2 {

// The outcome of a configuration route: the node to answer with, or a 400 and its text.
struct ConfigOutcome {
  std::shared_ptr<core::cdata::ConfigDataNode> node;
  std::optional<std::string> refusal;
};

enum class ConfigAction { kGet, kMerge, kDelete };

// Reads, merges into (a YAML or JSON node in the body) or deletes from (a YAML or JSON list of
// keys) the configuration node that ":type", ":name" and ":version" select: an empty type the
// node of all plugins, an empty version the plugin's node for all its versions.
ConfigOutcome ConfigRoute(api::Config& config, ConfigAction action, api::Request& r,
                          const api::Params& ps);

}  // namespace zelk::mgmt::rest::server::v2
