#include "plugins/zelk-plugin-logs/logfiles/logfiles.h"

#include <cstdlib>

#include <fmt/format.h>

#include "pkg/chrono/clock.h"
#include "pkg/glob/glob.h"
#include "pkg/json/bind.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "plugins/zelk-plugin-logs/senders/metric.h"
#include "zelk-nvutils/time/duration_json.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::logs::logfiles {
namespace {

namespace json = pkg::json;
namespace log = pkg::log;
using namespace std::chrono_literals;

constexpr char kConfigKey[] = "collector_config";
constexpr char kServiceKey[] = "collector_service";
constexpr int kLongestLine = 65535;
// How long a stopped server lets its followers read on to their end: a file written faster than
// it is read never lets its follower reach its end, so the follower is then stopped where it is.
constexpr auto kStopGrace = 500ms;

const json::Record<FileConfiguration>& ConfigRecord() {
  static const auto* r = new json::Record<FileConfiguration>(
      json::Record<FileConfiguration>("FileConfiguration")
          .Field("new_file_check_interval", &FileConfiguration::NewFileCheckInterval,
                 nvutils::time::DurationCodec())
          .Field("file_paths", &FileConfiguration::FilePaths)
          .Field("exclude_files_patterns", &FileConfiguration::ExcludeFilesPatterns,
                 json::ListOf(utils::RegexWrapperCodec()))
          .Field("exclude_lines_patterns", &FileConfiguration::ExcludeLinesPatterns,
                 json::ListOf(utils::RegexWrapperCodec()))
          .Field("multiline", &FileConfiguration::Multiline,
                 json::OptionalOf(senders::ConfigurationRecord()))
          .Field("max_line_length", &FileConfiguration::MaxLineLength));
  return *r;
}

bool AnyMatch(const std::vector<std::shared_ptr<utils::RegexWrapper>>& patterns,
              std::string_view text) {
  for (const auto& p : patterns) {
    if (p && p->MatchString(text)) return true;
  }
  return false;
}

}  // namespace

Result<FileConfiguration> ParseConfiguration(std::string_view raw) {
  FileConfiguration c;
  if (auto r = json::Decode(raw, c, ConfigRecord()); !r) {
    return Unexpected(Wrapf(r.error(), "can't unmarshal provided configuration: {}"));
  }
  if (c.MaxLineLength <= 0) c.MaxLineLength = kLongestLine;
  if (c.NewFileCheckInterval.count() < std::chrono::nanoseconds(1s).count()) {
    return Failf("check file interval is too short: {}", c.NewFileCheckInterval.String());
  }
  if (c.Multiline) {
    if (auto r = senders::SetupMultiline(*c.Multiline); !r) {
      return Unexpected(Wrapf(r.error(), "can't setup multiline in files configuraton: {}"));
    }
  }
  return c;
}

std::string resolvePath(std::string_view pattern) {
  if (pattern.starts_with('/')) return std::string(pattern);
  const char* cwd = std::getenv("__DAEMON_CWD");
  return pkg::paths::Join(cwd == nullptr ? "" : cwd, pattern);
}

std::string_view CutLine(std::string_view line, size_t max) {
  if (line.size() <= max) return line;
  size_t n = max;
  // A UTF-8 character is at most four bytes: back up over at most three continuation bytes.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80; ++i) {
    --n;
  }
  if ((static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) n = max;  // not UTF-8: cut the bytes
  return line.substr(0, n);
}

InMemoryRegistry::InMemoryRegistry() : logger_(log::Entry().With("block", "InMemoryRegistry")) {
  logger_.Debug("Creating new registry");
}

void InMemoryRegistry::Add(const std::string& path) {
  std::unique_lock lock(mu_);
  logger_.With("worker", path).Debug("Adding worker to registry");
  workers_[path] = true;
}

bool InMemoryRegistry::Exists(const std::string& path) const {
  std::shared_lock lock(mu_);
  return workers_.contains(path);
}

int InMemoryRegistry::Len() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(workers_.size());
}

void InMemoryRegistry::Remove(const std::string& path) {
  std::unique_lock lock(mu_);
  logger_.With("worker", path).Debug("Removing worker from registry");
  workers_.erase(path);
}

Result<std::unique_ptr<follower::Follower>> fileFollowerCreator::CreateFollower(
    const std::string& path) {
  return follower::Follower::New(
      path, follower::Config{.Offset = 0, .Whence = whence_, .Reopen = true}, options_);
}

void customAddMetric::AddMetric(plugin::CollectContext& ctx, std::string_view value,
                                const plugin::TagMap& tags) {
  const std::string v(value);
  AddMetrics(ctx, std::span<const std::string>(&v, 1), tags);
}

void customAddMetric::AddMetrics(plugin::CollectContext& ctx, std::span<const std::string> values,
                                 const plugin::TagMap& tags) {
  std::string path;
  if (auto it = tags.find("source"); it != tags.end()) path = it->second;
  const std::string ns = senders::LogFilesNamespace(path);
  const plugin::Modifiers mods{
      plugin::MetricTags(plugin::TagMap{{"source", pkg::paths::Base(path)}})};
  for (const std::string& value : values) {
    if (auto r = ctx.AddMetric(ns, value, mods); !r) {
      log::Entry().WithError(r.error()).Warn("adding metric failed");
      // Once the request has ended every later line fails alike: one warning says it.
      if (ctx.IsDone()) return;
    }
  }
}

RSyslogServer::RSyslogServer(FileConfiguration config, plugin::CollectContext& ctx,
                             ServerOptions options)
    : RSyslogServer(std::move(config), std::shared_ptr<LineSink>(), std::move(options)) {
  ctx_ = &ctx;
  auto adder = std::make_shared<customAddMetric>();
  if (config_.Multiline) {
    multiline_ = senders::NewMultiline(*config_.Multiline, adder, ctx_);
    joiner_ = pkg::recovery::Go("log-files joiner", logger_, [ml = multiline_] { ml->Process(); });
    sender_ = multiline_;
  } else {
    sender_ = std::make_shared<senders::OneLine>(adder, ctx_);
  }
}

RSyslogServer::RSyslogServer(FileConfiguration config, std::shared_ptr<LineSink> sink,
                             ServerOptions options)
    : config_(std::move(config)),
      ctx_(nullptr),
      sink_(std::move(sink)),
      options_(std::move(options)),
      registry_(std::make_shared<InMemoryRegistry>()),
      files_(std::make_shared<follower::Files>()),
      logger_(
          log::Entry().With("submodule", options_.submodule).With("self-skip-logs-collector", "")) {
  // A file is read once, whatever names the patterns find it under as it is rotated.
  options_.follower.files = files_;
  group_ = std::make_shared<follower::Group>(
      follower::GroupOptions{.new_watcher = options_.follower.new_watcher,
                             .logger = logger_,
                             .threads = options_.threads});
  options_.follower.group = group_;
  logger_.Infof("New rsyslog server done ({})", fmt::ptr(this));
}

RSyslogServer::~RSyslogServer() {
  Close();
  reapTails(true);
  if (multiline_) multiline_->In.Close();
}

void RSyslogServer::Start() {
  bool first_start = false;
  std::call_once(started_, [&] { first_start = true; });
  if (!first_start) return;
  logger_.Info("Starting new rsyslog server...");
  tailFiles();
  // The loop ends only once the server is closed: every follower is asked to end.
  Close();
  stopTails();
  if (multiline_) {
    multiline_->In.Close();
    if (joiner_.joinable()) joiner_.join();
  }
}

void RSyslogServer::Close() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  logger_.Info("Shutting down rsyslog server...");
  stopped_ = true;
  stop_.Close();
  logger_.Info("Done");
}

bool RSyslogServer::closing() const {
  std::shared_lock lock(mu_);
  return stopped_;
}

void RSyslogServer::tailFiles() {
  pkg::recovery::Set(logger_, "log files glob loop", [&] {
    logger_.With("interval", config_.NewFileCheckInterval.chrono()).Debug("Evaluating globs every");
    // A server without a collect context ends only by Close.
    const pkg::sync::Signal done = ctx_ != nullptr ? ctx_->Done() : pkg::sync::Signal();
    bool first = true;
    while (!closing()) {
      globFiles(first);
      first = false;
      reapTails(false);
      // The pause ends at once when the server is closed; a request that ended closes it.
      const int fired = pkg::sync::Select()
                            .Closed(stop_)
                            .Closed(done)
                            .After(config_.NewFileCheckInterval.chrono())
                            .Run();
      if (fired == 1) Close();
    }
  });
}

void RSyslogServer::globFiles(bool first) {
  logger_.Trace("Evaluating logfile globs");
  struct EndPass {
    follower::Files& files;
    ~EndPass() { files.EndPass(); }
  } end_pass{*files_};
  for (size_t i = 0; i < config_.FilePaths.size(); ++i) {
    if (closing()) return;
    const std::string& pattern = config_.FilePaths[i];
    const std::string tag = i < config_.FileTags.size() ? config_.FileTags[i] : std::string();
    std::vector<std::string> matches;
    auto found = pkg::glob::Glob(resolvePath(pattern));
    if (!found) {
      logger_.WithError(found.error()).With("path", pattern).Error("Failed to glob path");
    } else {
      matches = std::move(*found);
      if (matches.empty() && first) {
        logger_.With("path", pattern).Error("Cannot forward path, it may not exist");
      }
    }
    for (const std::string& path : matches) {
      if (closing()) return;
      const auto id = follower::Identify(path);
      if (registry_->Exists(path)) {
        if (id) files_->Look(*id);
        if (logger_.Enabled(log::Level::kTrace)) {
          logger_.With("file", path).Trace("Skipping logfile because it is already processed");
        }
        continue;
      }
      if (AnyMatch(config_.ExcludeFilesPatterns, path)) {
        logger_.With("file", path)
            .Debug("Skipping logfile because it is excluded by regular expression");
        continue;
      }
      // A rotated file that a follower reads under its former name, or another name of one.
      if (id && files_->Look(*id)) {
        logger_.With("file", path)
            .Debug("Skipping logfile because it is followed under another name");
        continue;
      }
      logger_.With("file", path).Info("Forwarding logfile");
      registry_->Add(path);
      tailOne(path, tag.empty() ? pkg::paths::Base(path) : tag, first ? SEEK_END : SEEK_SET);
    }
  }
}

void RSyslogServer::tailOne(const std::string& path, const std::string& tag, int whence) {
  auto t = std::make_shared<tail>();
  t->path = path;
  t->tag = tag;
  t->logger = logger_.With("file", path);
  t->tags = plugin::TagMap{{"source", path}};
  follower::Options options = options_.follower;
  // The callbacks hold the tail alive for as long as its follower may call them.
  options.on_lines = [this, t](std::vector<follower::Line>& lines) { return takeLines(*t, lines); };
  options.on_end = [this, t](const std::optional<Error>& err) { tailEnded(*t, err); };
  fileFollowerCreator creator(whence, std::move(options));
  auto made = creator.CreateFollower(path);
  if (!made && made.error().Is(follower::kFollowedElsewhere)) {
    t->logger.Debug("Skipping logfile because it is followed under another name");
    registry_->Remove(path);
    return;
  }
  if (!made) {
    t->logger.WithError(made.error()).Error("Creating follower failed");
    registry_->Remove(path);
    return;
  }
  t->follower = std::move(*made);
  {
    std::lock_guard lock(tails_mu_);
    tails_.push_back(t);
  }
  if (options_.following) options_.following(path);
}

bool RSyslogServer::takeLines(tail& t, std::vector<follower::Line>& lines) {
  bool more = false;
  // A crash here ends this file's tailing, not the reading thread that other files share.
  pkg::recovery::Set(t.logger, "log files tailing thread", [&] {
    // Lines taken after the stop are dropped.
    if (closing()) return;
    const size_t max = static_cast<size_t>(config_.MaxLineLength);
    std::vector<std::string> out;
    out.reserve(lines.size());
    size_t skipped = 0;
    for (follower::Line& line : lines) {
      if (line.Discarded() > 0) {
        t.logger.With("discarded", line.Discarded()).Info("Discarded NULL bytes");
      }
      std::string& text = line.Bytes();
      text.resize(CutLine(text, max).size());
      if (AnyMatch(config_.ExcludeLinesPatterns, text)) {
        ++skipped;
        continue;
      }
      out.push_back(std::move(text));
    }
    if (sink_) {
      sink_->Lines(t.path, t.tag, out, skipped);
    } else {
      sender_->SendAll(std::move(out), t.path, t.tags, pkg::chrono::SystemClock().Now());
    }
    more = !closing();
  });
  return more;
}

void RSyslogServer::tailEnded(tail& t, const std::optional<Error>& err) {
  if (err) t.logger.WithError(*err).Error("follower error");
  // The path may be tailed again from the next pass on.
  if (!t.ended.exchange(true)) registry_->Remove(t.path);
}

void RSyslogServer::reapTails(bool all) {
  std::list<std::shared_ptr<tail>> ended;
  {
    std::lock_guard lock(tails_mu_);
    for (auto it = tails_.begin(); it != tails_.end();) {
      if (all || (*it)->ended.load()) {
        ended.splice(ended.end(), tails_, it++);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, outside the lock: destroying a follower stops it at once; a tail whose
  // follower still runs leaves the registry with it.
  for (auto& t : ended) {
    t->follower.reset();
    if (!t->ended.exchange(true)) registry_->Remove(t->path);
  }
}

void RSyslogServer::stopTails() {
  std::vector<std::shared_ptr<tail>> all;
  {
    std::lock_guard lock(tails_mu_);
    all.assign(tails_.begin(), tails_.end());
  }
  for (auto& t : all) {
    if (t->follower) t->follower->Close();
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (auto& t : all) {
    while (!t->ended.load() && std::chrono::steady_clock::now() < deadline) {
      pkg::sync::Select().After(5ms).Run();
    }
  }
  reapTails(true);
}

std::shared_ptr<RSyslogServer> NewServer(
    plugin::CollectContext& ctx, Duration interval, std::vector<std::string> file_paths,
    std::vector<std::shared_ptr<utils::RegexWrapper>> exclude_files_patterns,
    std::vector<std::shared_ptr<utils::RegexWrapper>> exclude_lines_patterns,
    std::optional<senders::Configuration> multiline, int max_line_length, ServerOptions options) {
  FileConfiguration c;
  c.NewFileCheckInterval = interval;
  c.FilePaths = std::move(file_paths);
  c.ExcludeFilesPatterns = std::move(exclude_files_patterns);
  c.ExcludeLinesPatterns = std::move(exclude_lines_patterns);
  c.Multiline = std::move(multiline);
  c.MaxLineLength = max_line_length;
  return std::make_shared<RSyslogServer>(std::move(c), ctx, std::move(options));
}

Result<void> Collector::PluginDefinition(plugin::CollectorDefinition& def) {
  def.DefineMetric(senders::kLogFilesMetric, "", true, senders::kLogFilesDescription);
  return def.DefineExampleConfig(exampleConfig());
}

Result<void> Collector::Load(plugin::Context& ctx) {
  auto cfg = ParseConfiguration(ctx.RawConfig());
  if (!cfg) return Unexpected(cfg.error());
  if (cfg->FilePaths.empty()) log::Entry().Warn("no log file configured");
  ctx.Store(kConfigKey, std::move(*cfg));
  return {};
}

Result<void> Collector::StreamingCollect(plugin::CollectContext& ctx) {
  const log::Entry lg = ctx.Logger().With("function", "Collect");
  FileConfiguration cfg;
  if (auto r = ctx.LoadTo(kConfigKey, &cfg); !r) {
    lg.WithError(r.error()).Error("can't load configuration data from context");
    return r;
  }
  std::shared_ptr<RSyslogServer> server =
      NewServer(ctx, cfg.NewFileCheckInterval, cfg.FilePaths, cfg.ExcludeFilesPatterns,
                cfg.ExcludeLinesPatterns, cfg.Multiline, cfg.MaxLineLength, options_);
  ctx.Store(kServiceKey, server);
  server->Start();
  return {};
}

Result<void> Collector::Unload(plugin::Context& ctx) {
  std::shared_ptr<RSyslogServer> server;
  auto r = ctx.LoadTo(kServiceKey, &server);
  if (!r || !server) {
    log::Entry lg = log::Entry();
    if (!r) lg = lg.WithError(r.error());
    lg.Error("Can't load configuration data from context");
    return {};
  }
  server->Close();
  return {};
}

}  // namespace zelk::plugins::logs::logfiles
