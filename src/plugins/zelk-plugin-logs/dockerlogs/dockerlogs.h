// docker-logs: the streaming collector compiled into the daemon that follows the logs of Docker
// containers. For each task a main pump subscribes to the engine's events, then starts one
// container pump per running container that the configuration selects; containers that start
// later are matched as they start, a renamed container is followed again under its new name and
// a stopped one is let go once what it wrote is read. Every line of a container's output becomes a
// log line metric
// "/docker-logs/[container=<name>]/string_line" (or, with "multiline", every joined entry).
//
//   RegisterEmbeddedPlugin(dockerlogs::kPluginName, PluginType::kStreamingCollector,
//                          dockerlogs::kPluginVersion, creator);  // std::make_shared<Collector>()
//
// A main pump that ends with an error (the engine is gone, its event stream broke) closes every
// container pump, waits "retry_interval" and runs again; Unload ends the wait, the run and every
// thread the task started before the collect call returns. A container pump whose stream fails
// leaves the pump table and is tried again after "retry_interval" while its container runs.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/docker/docker.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/batch_queue.h"
#include "pkg/sync/signal.h"
#include "plugins/zelk-plugin-logs/dockerlogs/config.h"
#include "plugins/zelk-plugin-logs/senders/multiline.h"
#include "plugins/zelk-plugin-logs/senders/sender.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::logs::dockerlogs {

namespace plugin = plugin_lib::v2::plugin;

inline constexpr char kPluginName[] = "docker-logs";
inline constexpr char kPluginVersion[] = "17.4.8";

// The example task of the plugin (YAML, beginning with "---").
std::string exampleConfig();

// Adds a line as the log line metric of the container named by its "cName" tag.
class customAddMetric final : public senders::MetricAdder {
 public:
  void AddMetric(plugin::CollectContext& ctx, std::string_view value,
                 const plugin::TagMap& tags) override;
};

// The line ending of one piece of a container's output: a closing "\r\n" or "\r" becomes "\n",
// and a piece without one gets it.
std::string NormalizeLineEnd(std::string piece);

// The longest line handed on: a longer one comes in pieces of this size (and the rest), so that
// a container that never ends a line cannot make the collector hold it whole.
inline constexpr size_t kLongestLine = 1 << 20;

// How a container's stream is read beyond its form.
struct ReadOptions {
  // The stream was asked with timestamps: each frame, the pieces of a long line too, begins with
  // the engine's timestamp and a space.
  bool timestamps = false;
  // With timestamps: a line keeps the one of its first piece; else none is kept.
  bool keep_timestamps = true;
  size_t longest_line = kLongestLine;
  // Where the payload of the last frame read goes, as it came (the pieces of a line are frames of
  // their own; of a frame over 64 KiB its first 64 KiB); none when not wanted.
  std::string* last_frame = nullptr;
  // Where the number of frames equal to the last one that came in a row goes (the pieces of a
  // long line of one character repeated are equal, timestamp and all).
  size_t* last_frame_count = nullptr;
  // With timestamps: the frames up to this one (a payload as last_frame holds it) are skipped, so
  // a stream read again from its timestamp goes on after it: those older than it, and those of
  // its timestamp up to and including the after_count-th in a row equal to it.
  const std::string* after = nullptr;
  size_t after_count = 1;
  // What was read of a line of stdout ([0]) and of stderr ([1]) and not yet handed on: when given,
  // the read begins with it, and a stream that ends cleanly in the middle of a line leaves the
  // line's pieces there instead of handing them on, so that a read of the log again goes on with
  // them. A read that fails hands them on.
  std::array<std::string, 2>* unfinished = nullptr;
};

// Where a reader's lines go: the lines made of one read of the stream, handed on together
// (`bytes` counts them as the hand-over's bound does), before the reader reads again; false when
// their taker has gone. The lines are moved from when taken; what is left is dropped.
using LineBatches = std::function<bool(std::vector<std::string>& lines, size_t bytes)>;

// What a batch of lines holds at most before it is handed on within one read, and what a line
// counts in a batch's bytes beyond its text.
inline constexpr size_t kBatchLines = 1024;
inline constexpr size_t kBatchBytes = 1 << 20;
inline constexpr size_t kLineOverhead = sizeof(std::string);

// Reads a container's output and hands its lines on until the stream ends, their taker has gone
// or a read fails; the error is returned. The stream is read in pieces of 64 KiB and the lines of
// each piece go on together, just before the next read (or sooner when they fill a batch).
// `tty`: raw text, lines end at line feeds (a last piece without one is handed over too); else
// the engine's frames, whose pieces of one line (the engine cuts a long line into frames of 16
// KiB, each but the last without a line feed) are joined per stream until the frame that ends
// the line. What was read of a line when the stream ends or fails is handed over too. Ending
// normally (the container is gone) logs at info level.
Result<void> ReadContainerLines(pkg::docker::Stream& stream, bool tty, const std::string& id,
                                const pkg::log::Entry& lg, const LineBatches& lines,
                                const ReadOptions& options = {});

// The same, handing every line to `line` on its own; false from it stops the reading.
Result<void> ReadContainerStream(pkg::docker::Stream& stream, bool tty, const std::string& id,
                                 const pkg::log::Entry& lg,
                                 const std::function<bool(std::string)>& line,
                                 const ReadOptions& options = {});

// The bound of the hand-over between a container's stream reader and its pump: past it the
// reader waits, so the stream is read no faster than the pump's lines are added. One batch ahead
// of the loop is all the rate needs; a line held costs several times its text.
inline constexpr pkg::sync::BatchQueue<std::string>::Limits kLineQueue{.items = 1024,
                                                                       .bytes = 1 << 20};

// A container's stream read on a thread of its own, its lines handed to the pump's loop through a
// bounded batch queue: the lines of one read together, one wake-up of the loop for all of them.
// Lines() closes once the reader has ended; error() and LastFrame() are then what it left. The
// destructor (or Stop) gives the reading up: a reader waiting to hand lines over drops them, the
// stream is closed and the thread joined.
class StreamReader {
 public:
  StreamReader(std::shared_ptr<pkg::docker::Stream> stream, bool tty, std::string id,
               pkg::log::Entry lg, ReadOptions options,
               pkg::sync::BatchQueue<std::string>::Limits limits = kLineQueue);
  ~StreamReader() { Stop(); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  const pkg::sync::BatchQueue<std::string>& Lines() const { return lines_; }
  // Once Lines() is closed and drained: why the reading failed (none when the stream ended), and
  // the payload of the last frame read.
  const std::optional<Error>& error() const { return error_; }
  const std::string& LastFrame() const { return last_frame_; }
  size_t LastFrameCount() const { return last_frame_count_; }
  // The pieces of a line the stream ended in (ReadOptions::unfinished).
  std::array<std::string, 2>& Unfinished() { return unfinished_; }
  void Stop();

 private:
  std::shared_ptr<pkg::docker::Stream> stream_;
  pkg::sync::BatchQueue<std::string> lines_;
  pkg::sync::Signal left_;  // the taker has gone
  std::optional<Error> error_;
  std::string last_frame_;
  size_t last_frame_count_ = 0;
  std::array<std::string, 2> unfinished_;
  std::jthread reader_;
};

// One followed container.
struct containerPump {
  std::mutex mu;  // guards container
  pkg::docker::ContainerJSON container;
  pkg::sync::Signal containerPumpCtx;  // closed when the pump ends
  pkg::sync::Signal
      died;  // closed when its container stopped: the pump reads its stream to the end
  std::shared_ptr<senders::LineSender> lineSender;
  // The sender takes a batch in one SendAll (a sink of the pump's, not a collect context).
  bool wholeBatches = false;
  std::shared_ptr<senders::Multiline> multiline;
  std::jthread joiner;

  ~containerPump();
  void send(std::string line, pkg::chrono::TimePoint time);
  // Sends the lines of one batch in order, their line feeds at both ends removed, the tags made
  // once; stops before a line when `stop` says so. False when it stopped.
  bool sendAll(std::vector<std::string>& lines, const std::function<bool()>& stop = {});
};

// The main pump of one task.
class LogsPump {
 public:
  LogsPump(Configuration config, plugin::CollectContext& ctx);
  // Every container pump hands its lines to `sink` (SendAll a batch, tagged "cName" and "cID")
  // instead of a collect context; lines are not joined.
  LogsPump(Configuration config, std::shared_ptr<senders::LineSender> sink);
  ~LogsPump();
  LogsPump(const LogsPump&) = delete;
  LogsPump& operator=(const LogsPump&) = delete;

  void Setup(std::shared_ptr<pkg::docker::Client> client) { dc = std::move(client); }
  std::string Name() const { return "pump"; }
  // One run: events subscribed, running containers followed, then events handled until the
  // pump is stopped (no error) or the events fail. Every container pump is closed and every
  // thread of the run joined before it returns.
  Result<void> Run();
  // Stops the pump for good (cancelPumpFn: closes pumpCtx); never waits.
  void Stop() { cancelPumpFn(); }
  bool Stopped() const { return pumpCtx.IsClosed(); }
  const pkg::sync::Signal& Done() const { return pumpCtx; }
  // The short ids of the containers followed now.
  std::vector<std::string> Pumps();

 private:
  void startPumpLogs(std::string id, MatchResult m,
                     std::optional<senders::Configuration> multiline);
  void pumpLogs(const std::string& id, const MatchResult& m,
                const std::optional<senders::Configuration>& multiline,
                const pkg::sync::Signal& run_done);
  // Follows the container through `pump` until it is closed (false) or its stream fails (true).
  bool follow(const std::shared_ptr<containerPump>& pump, const std::string& id, bool tty,
              const pkg::docker::LogsOptions& opts, const pkg::log::Entry& lg,
              const pkg::sync::Signal& run_done);
  void readRest(const std::shared_ptr<containerPump>& pump, const std::string& id,
                const pkg::docker::LogsOptions& opts, const std::string& last_frame,
                size_t last_frame_count, std::array<std::string, 2>& unfinished,
                const pkg::log::Entry& lg);
  // Hands on the pieces of lines a stream ended in, each as a line.
  void sendUnfinished(const std::shared_ptr<containerPump>& pump,
                      std::array<std::string, 2>& unfinished);
  Result<std::optional<MatchResult>> matchNewContainer(const pkg::docker::Event& e);
  void onStart(const pkg::docker::Event& e);
  void rename(const pkg::docker::Event& e);
  // `drain`: the container stopped; its pump reads on until the engine ends its stream.
  void closeContainerPump(const std::string& id, bool drain = false);
  void closeAllContainerPumps();
  void cancelPumpFn() { pumpCtx.Close(); }
  void reapThreads(bool all);

  Configuration config;
  plugin::CollectContext* plgCtx;  // none: sink_ takes the lines
  std::shared_ptr<senders::LineSender> sink_;
  std::shared_ptr<pkg::docker::Client> dc;
  pkg::sync::Signal pumpCtx;
  pkg::log::Entry logger_;
  std::mutex pumpsMu;
  std::map<std::string, std::shared_ptr<containerPump>> pumps;
  std::shared_ptr<senders::MetricAdder> adder_;

  struct thread {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mu_;
  std::list<thread> threads_;
  pkg::sync::Signal run_done_;  // of the current run; guarded by threads_mu_
};

// The main pump of a task, with nothing followed yet and its own context.
std::shared_ptr<LogsPump> NewLogsPump(Configuration config, plugin::CollectContext& ctx);

class DockerLogs {
 public:
  std::shared_ptr<LogsPump> logsPump;
  Duration retryInterval;

  // Runs the main pump on the calling thread until it is stopped, again after each error.
  void Start();
  void Stop() { logsPump->Stop(); }
};

// Errors: "could not create docker logs object: <client's error>".
Result<std::shared_ptr<DockerLogs>> NewDockerLogs(const Configuration& config,
                                                  plugin::CollectContext& ctx);
// The same, the lines going to `sink` (LogsPump's second constructor).
Result<std::shared_ptr<DockerLogs>> NewDockerLogs(const Configuration& config,
                                                  std::shared_ptr<senders::LineSender> sink);

// Warns when `endpoint` reaches an engine over plain TCP on another host: nothing there
// authenticates or encrypts the connection.
void WarnPlainEngine(const std::string& endpoint, const pkg::log::Entry& lg);

class Collector final : public plugin::StreamingCollector,
                        public plugin::DefinableCollector,
                        public plugin::LoadableCollector,
                        public plugin::UnloadableCollector {
 public:
  std::string Name() const { return kPluginName; }
  std::string Version() const { return kPluginVersion; }

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
};

}  // namespace zelk::plugins::logs::dockerlogs
