// The log files source of the forwarder: follows the files that a task names, by path or by
// glob pattern, and hands every new line to the task's syslog forwarder with the tag of the entry
// that found the file (its base name when the entry has none). The glob loop, the registry of
// tailed paths and the tailing are the log-files collector's (plugins/zelk-plugin-logs/logfiles);
// this room picks the lines' destination and counts them.
//
//   auto server = rsyslog::NewServer(logger, 30s, files, exclude_files, exclude_lines, 1024);
//   server->Start();   // the glob loop and the error watcher on threads of their own
//   ...
//   server->Close();   // stops the tailing and closes the forwarder
//
// A file present at the first pass is read from its end, one found later from its first line; no
// read position survives the server. The lines of one read of a file go to the forwarder in one
// hand-over, which waits while the forwarder's queue is full, so a slow endpoint slows the reading
// rather than growing memory. Every line read counts in LinesTotal, every line a pattern drops in
// LinesSkipped, every line handed over in LinesForwarded.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-logs/sender/sender.h"
#include "plugins/zelk-plugin-logs/logfiles/logfiles.h"
#include "plugins/zelk-plugin-logs/utils/regex.h"

namespace zelk::plugins::collectorlogs::rsyslog {

using Regexps = std::vector<std::shared_ptr<logs::utils::RegexWrapper>>;

// One configured entry: a path or glob pattern and the tag of its lines (may be empty).
struct LogFile {
  std::string Path;
  std::string Tag;
  friend bool operator==(const LogFile&, const LogFile&) = default;
};

struct FileConfiguration {
  std::chrono::nanoseconds NewFileCheckInterval = std::chrono::seconds(30);
  std::vector<LogFile> Files;
  Regexps ExcludeFiles;      // a file whose path one matches is not followed
  Regexps ExcludePatterns;   // a line one matches is skipped
  int MaxLineLength = 1024;  // bytes; 0: no limit
};

// One entry a line ("path" or "tag=path"), empty lines dropped. Errors: "invalid log file name
// <entry>" (two "=" or more), "empty log file name".
Result<std::vector<LogFile>> BuildLogFiles(std::string_view text);

// One RE2 expression a line, as written; the first that does not compile fails with RE2's error.
Result<Regexps> BuildRegexps(std::string_view text);

// What tests change.
struct ServerOptions {
  logs::logfiles::ServerOptions files;
};

class RSyslogServer {
 public:
  RSyslogServer(std::shared_ptr<sender::Sender> logger, FileConfiguration config,
                ServerOptions options);
  ~RSyslogServer();
  RSyslogServer(const RSyslogServer&) = delete;
  RSyslogServer& operator=(const RSyslogServer&) = delete;

  // Starts the glob loop and the watcher of the forwarder's errors; once only.
  void Start();
  // Stops the server once: the glob loop and the tailing end, the forwarder is closed (it drops
  // what is still handed to it, and writers waiting on it are let go), and every thread of the
  // server is joined. Later calls do nothing.
  void Close();
  bool closing() const { return files_->closing(); }

  const logs::logfiles::WorkerRegistry& Registry() const { return files_->Registry(); }

 private:
  std::shared_ptr<sender::Sender> logger_;
  std::shared_ptr<logs::logfiles::RSyslogServer> files_;
  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  std::jthread glob_;
  std::jthread errors_;
};

// The forwarder is required: without one the program stops ("rsyslog has expected non-nil logger
// object").
std::shared_ptr<RSyslogServer> NewServer(std::shared_ptr<sender::Sender> logger,
                                         std::chrono::nanoseconds new_file_check_interval,
                                         std::vector<LogFile> files, Regexps exclude_files,
                                         Regexps exclude_patterns, int max_line_length,
                                         ServerOptions options = {});

}  // namespace zelk::plugins::collectorlogs::rsyslog
