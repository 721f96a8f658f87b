/*
 * Parses the text settings of a log files task and runs the log-files server with the forwarder as
 * its destination. BuildLogFiles and BuildRegexps yield the lists that NewServer packs into a
 * configuration, which the constructor converts to the log-files form. Start launches one thread
 * for the glob loop and one that logs forwarder errors. Close ends both by closing the files
 * server and the forwarder before it joins.
 */
#include "plugins/zelk-plugin-collector-logs/rsyslog/rsyslog.h"

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "plugins/zelk-plugin-collector-logs/utils/forward.h"
#include "zelk-nvutils/strings/strings.h"

namespace zelk::plugins::collectorlogs::rsyslog {
namespace {

namespace log = pkg::log;

log::Entry ServerLog() {
  return log::Entry().With("submodule", "remote_syslog").With("self-skip-logs-collector", "");
}

// Hands the lines of one read to the forwarder and counts them.
class ForwarderSink final : public logs::logfiles::LineSink {
 public:
  explicit ForwarderSink(std::shared_ptr<sender::Sender> logger) : logger_(std::move(logger)) {}

  void Lines(const std::string&, const std::string& tag, std::vector<std::string>& lines,
             size_t skipped) override {
    utils::ForwardLines(*logger_, lines, tag, skipped);
  }

 private:
  std::shared_ptr<sender::Sender> logger_;
};

}  // namespace

Result<std::vector<LogFile>> BuildLogFiles(std::string_view text) {
  std::vector<LogFile> out;
  for (const std::string& entry : nvutils::strings::SplitEOLList(text)) {
    LogFile f;
    // With "app=/var/log/a.log" the tag is "app" and the path "/var/log/a.log"; a bare path leaves
    // the tag empty, and "a=b=c" fails on its second "=".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      f.Path = entry;
    } else if (entry.find('=', eq + 1) != std::string::npos) {
      return Failf("invalid log file name {}", entry);
    } else {
      f.Tag = entry.substr(0, eq);
      f.Path = entry.substr(eq + 1);
    }
    // Reached by "app=", where nothing follows the tag; one such entry fails the whole list.
    if (f.Path.empty()) return Fail("empty log file name");
    out.push_back(std::move(f));
  }
  return out;
}

Result<Regexps> BuildRegexps(std::string_view text) {
  Regexps out;
  for (const std::string& entry : nvutils::strings::SplitEOLList(text)) {
    auto re = logs::utils::RegexWrapper::Compile(entry);
    if (!re) return Unexpected(re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

RSyslogServer::RSyslogServer(std::shared_ptr<sender::Sender> logger, FileConfiguration config,
                             ServerOptions options)
    : logger_(std::move(logger)) {
  logs::logfiles::FileConfiguration fc;
  fc.NewFileCheckInterval = config.NewFileCheckInterval;
  fc.MaxLineLength = config.MaxLineLength;
  // Paths and tags are matched by index, so a tag is pushed even when empty; skipping it would
  // shift the later tags onto the wrong paths.
  for (LogFile& f : config.Files) {
    fc.FilePaths.push_back(std::move(f.Path));
    fc.FileTags.push_back(std::move(f.Tag));
  }
  fc.ExcludeFilesPatterns = std::move(config.ExcludeFiles);
  fc.ExcludeLinesPatterns = std::move(config.ExcludePatterns);
  // Replaces a submodule set by the caller, so the files server carries the same name as
  // ServerLog.
  options.files.submodule = "remote_syslog";
  files_ = std::make_shared<logs::logfiles::RSyslogServer>(
      std::move(fc), std::make_shared<ForwarderSink>(logger_), std::move(options.files));
}

RSyslogServer::~RSyslogServer() { Close(); }

void RSyslogServer::Start() {
  std::lock_guard lock(mu_);
  // The flags are checked under the mutex that Close takes to set closed_, so either both threads
  // exist before Close joins them or they are never started.
  if (started_ || closed_) return;
  started_ = true;
  // The files server logs its own start.
  const log::Entry lg = ServerLog();
  glob_ = pkg::recovery::Go("rsyslog glob loop", lg, [files = files_] { files->Start(); });
  // Holds the channel rather than the server; the loop ends when the closed channel yields no more
  // errors.
  errors_ = pkg::recovery::Go("rsyslog errors", lg, [ch = logger_->ErrorsChan(), lg] {
    while (auto err = ch.Recv()) lg.WithError(*err).Error("rsyslog internal error");
  });
}

void RSyslogServer::Close() {
  {
    std::lock_guard lock(mu_);
    // A second caller returns at once, even while the first is still joining.
    if (closed_) return;
    closed_ = true;
  }
  // The files server logs its own shutdown; closing the forwarder lets go of tailers that wait on
  // its full queue, so the joins below are bounded.
  files_->Close();
  (void)logger_->Close();
  // Not joinable when Start was never called, and joining then would throw.
  if (glob_.joinable()) glob_.join();
  if (errors_.joinable()) errors_.join();
}

std::shared_ptr<RSyslogServer> NewServer(std::shared_ptr<sender::Sender> logger,
                                         std::chrono::nanoseconds new_file_check_interval,
                                         std::vector<LogFile> files, Regexps exclude_files,
                                         Regexps exclude_patterns, int max_line_length,
                                         ServerOptions options) {
  // Checked before construction, since Start and Close use the pointer without a test.
  if (!logger) ServerLog().Fatal("rsyslog has expected non-nil logger object");
  FileConfiguration c{.NewFileCheckInterval = new_file_check_interval,
                      .Files = std::move(files),
                      .ExcludeFiles = std::move(exclude_files),
                      .ExcludePatterns = std::move(exclude_patterns),
                      .MaxLineLength = max_line_length};
  return std::make_shared<RSyslogServer>(std::move(logger), std::move(c), std::move(options));
}

}  // namespace zelk::plugins::collectorlogs::rsyslog
