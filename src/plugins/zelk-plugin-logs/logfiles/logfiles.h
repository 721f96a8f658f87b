// log-files: the streaming collector compiled into the daemon that tails log files. For each task
// it expands the configured file-name patterns every check interval, tails every matching file
// with a follower and turns every line into a log line metric whose namespace carries the file's
// path and whose "source" tag is the file's base name.
//
// The followers of a task share one group (follower.h): one file-change watcher and a few
// reading threads, whatever the number of files. A reading thread hands the lines of each read
// of a file to the line sender together, and the sender adds them as metrics in one go (or queues
// them for the joiner): a burst costs a wake-up per batch, not per line, and a task that cannot
// add its metrics (the collect context's bound reached) holds its reading threads, so the files
// are read later rather than piling lines up in memory.
//
//   RegisterEmbeddedPlugin(logfiles::kPluginName, PluginType::kStreamingCollector,
//                          logfiles::kPluginVersion, creator);  // std::make_shared<Collector>()
//
// No read position survives a task: a file present when the task starts is read from its end, a
// file that shows up later from its first line. Within a task a file is known by its identity, not
// its name: a rotated file that a follower read, or reads, under its former name is not started
// again under its new one, and one a follower left unfinished goes on from where it was left.
// Unload closes the task's file server: its pause between two expansions ends at once, every
// follower is asked to end, and the collect call returns once every thread the task started has
// ended.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "plugins/zelk-plugin-logs/follower/follower.h"
#include "plugins/zelk-plugin-logs/senders/multiline.h"
#include "plugins/zelk-plugin-logs/senders/sender.h"
#include "plugins/zelk-plugin-logs/utils/regex.h"
#include "zelk-nvutils/time/duration.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::logs::logfiles {

namespace plugin = plugin_lib::v2::plugin;
using nvutils::time::Duration;

inline constexpr char kPluginName[] = "log-files";
inline constexpr char kPluginVersion[] = "17.4.8";

// A task's configuration; keys in any case, unknown keys ignored.
struct FileConfiguration {
  Duration NewFileCheckInterval{std::chrono::seconds(30)};  // "new_file_check_interval"
  std::vector<std::string> FilePaths;                       // "file_paths"
  std::vector<std::shared_ptr<utils::RegexWrapper>> ExcludeFilesPatterns;
  std::vector<std::shared_ptr<utils::RegexWrapper>> ExcludeLinesPatterns;
  std::optional<senders::Configuration> Multiline;  // "multiline": joining on when present
  int MaxLineLength = 1024;                         // "max_line_length"; 0 or less: 65535
  // The tag of each FilePaths entry, by position; not read from the configuration. Missing or
  // empty: the tag of a file is its base name.
  std::vector<std::string> FileTags;
};

// Errors: "can't unmarshal provided configuration: <decoder's error>", "check file interval is
// too short: <interval>" (below one second) and "can't setup multiline in files configuraton:
// <joiner's error>".
Result<FileConfiguration> ParseConfiguration(std::string_view raw);

// `pattern` unchanged when it is absolute; else joined to $__DAEMON_CWD (empty when unset) and
// cleaned.
std::string resolvePath(std::string_view pattern);

// The first `max` bytes of `line`, backed up to the start of a UTF-8 character so that none is
// split; `line` itself when it is not longer.
std::string_view CutLine(std::string_view line, size_t max);

// The example task of the plugin (YAML, beginning with "---").
std::string exampleConfig();

// The set of paths being tailed.
class WorkerRegistry {
 public:
  virtual ~WorkerRegistry() = default;
  virtual void Add(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) const = 0;
  virtual int Len() const = 0;
  virtual void Remove(const std::string& path) = 0;
};

class InMemoryRegistry final : public WorkerRegistry {
 public:
  InMemoryRegistry();
  void Add(const std::string& path) override;
  bool Exists(const std::string& path) const override;
  int Len() const override;
  void Remove(const std::string& path) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, bool, std::less<>> workers_;
  pkg::log::Entry logger_;
};

// Makes the follower of one tailed file.
class FollowerCreator {
 public:
  virtual ~FollowerCreator() = default;
  virtual Result<std::unique_ptr<follower::Follower>> CreateFollower(const std::string& path) = 0;
};

// Follows from offset 0 of `whence` (0 the start, 2 the end of the file) through rotations.
class fileFollowerCreator final : public FollowerCreator {
 public:
  fileFollowerCreator(int whence, follower::Options options)
      : whence_(whence), options_(std::move(options)) {}
  Result<std::unique_ptr<follower::Follower>> CreateFollower(const std::string& path) override;

 private:
  int whence_;
  follower::Options options_;
};

// Adds a line as the log line metric of the file named by its "source" tag; the metric's own
// "source" tag is the file's base name.
class customAddMetric final : public senders::MetricAdder {
 public:
  void AddMetric(plugin::CollectContext& ctx, std::string_view value,
                 const plugin::TagMap& tags) override;
  // The namespace and the tags once for all the values.
  void AddMetrics(plugin::CollectContext& ctx, std::span<const std::string> values,
                  const plugin::TagMap& tags) override;
};

// Where the lines of a server that feeds something other than a collect context go.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // The lines of one read of the file `path`, in order, on a reading thread that waits for the
  // call (a sink that cannot take them slows the reading). They are cut to the longest line and
  // passed the line patterns; `skipped` more of the same read did not. `tag` is the tag of the
  // entry that found the file, else its base name. The lines may be moved from.
  virtual void Lines(const std::string& path, const std::string& tag,
                     std::vector<std::string>& lines, size_t skipped) = 0;
};

// What tests change: the followers' options (their poll, a watcher double) and the group's.
struct ServerOptions {
  follower::Options follower;
  // Reading threads of a task's group.
  int threads = 4;
  // Called on the glob loop's thread once the follower of `path` has taken its start position.
  std::function<void(const std::string& path)> following = {};
  // The "submodule" field of the server's log entries.
  std::string submodule = "rsyslog-server";
};

// The file server of one task.
class RSyslogServer {
 public:
  RSyslogServer(FileConfiguration config, plugin::CollectContext& ctx, ServerOptions options);
  // The lines go to `sink` instead (no joining of lines); nothing but Close ends the glob loop.
  RSyslogServer(FileConfiguration config, std::shared_ptr<LineSink> sink, ServerOptions options);
  ~RSyslogServer();
  RSyslogServer(const RSyslogServer&) = delete;
  RSyslogServer& operator=(const RSyslogServer&) = delete;

  // Runs the glob loop on the calling thread until the server is closed (or the task's request
  // ends), then waits for the tailing threads and the joiner to end.
  void Start();
  // Stops the server once; later calls do nothing. Never waits.
  void Close();
  bool closing() const;

  const WorkerRegistry& Registry() const { return *registry_; }
  // The joiner, when the task joins lines.
  const senders::Multiline* Joiner() const { return multiline_.get(); }

 private:
  // One tailed file.
  struct tail {
    std::string path;
    std::string tag;  // what the sink is given
    pkg::log::Entry logger;
    plugin::TagMap tags;  // "source" = the path
    std::unique_ptr<follower::Follower> follower;
    std::atomic<bool> ended = false;
  };

  void tailFiles();
  void globFiles(bool first);
  void tailOne(const std::string& path, const std::string& tag, int whence);
  // The lines of one read of `t`, on a reading thread; false once the server is closing.
  bool takeLines(tail& t, std::vector<follower::Line>& lines);
  void tailEnded(tail& t, const std::optional<Error>& err);
  void reapTails(bool all);
  // Asks every follower to end, gives them a moment to read to their end, then stops them.
  void stopTails();

  FileConfiguration config_;
  plugin::CollectContext* ctx_;  // none: the lines go to sink_
  std::shared_ptr<LineSink> sink_;
  ServerOptions options_;
  std::shared_ptr<WorkerRegistry> registry_;
  std::shared_ptr<follower::Files> files_;  // the files the task's followers read, by identity
  std::shared_ptr<follower::Group> group_;  // the task's watcher and reading threads
  mutable std::shared_mutex mu_;
  bool stopped_ = false;
  pkg::sync::Signal stop_;
  pkg::log::Entry logger_;
  std::shared_ptr<senders::LineSender> sender_;
  std::shared_ptr<senders::Multiline> multiline_;
  std::jthread joiner_;
  std::mutex tails_mu_;
  std::list<std::shared_ptr<tail>> tails_;
  std::once_flag started_;
};

// Never fails; a `multiline` configuration must have passed SetupMultiline.
std::shared_ptr<RSyslogServer> NewServer(
    plugin::CollectContext& ctx, Duration interval, std::vector<std::string> file_paths,
    std::vector<std::shared_ptr<utils::RegexWrapper>> exclude_files_patterns,
    std::vector<std::shared_ptr<utils::RegexWrapper>> exclude_lines_patterns,
    std::optional<senders::Configuration> multiline, int max_line_length,
    ServerOptions options = {});

class Collector final : public plugin::StreamingCollector,
                        public plugin::DefinableCollector,
                        public plugin::LoadableCollector,
                        public plugin::UnloadableCollector {
 public:
  Collector() = default;
  explicit Collector(ServerOptions options) : options_(std::move(options)) {}

  std::string Name() const { return kPluginName; }
  std::string Version() const { return kPluginVersion; }

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;

 private:
  ServerOptions options_;
};

}  // namespace zelk::plugins::logs::logfiles
