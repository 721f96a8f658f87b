// The file follower: reads one text file line by line from a chosen start, waits at its end for
// it to grow, and keeps following its path through rotation and truncation.
//
//   auto f = Follower::New("/var/log/app.log", Config{.Offset = 0, .Whence = SEEK_END,
//                                                     .Reopen = true});
//   if (!f) return f.error();                 // the path could not be opened; nothing runs
//   while (auto line = (*f)->Lines().Recv()) Use(line->String());
//   if (auto err = (*f)->Err()) ...           // why it ended; none after Close
//
// Only complete lines are delivered, each once and whole, without its line feed (and a carriage
// return before it). On a rename or removal of the path the old file is read to its end before
// the path is opened again, so no line written before the rotation is lost. A write event that
// arrives while the follower reads is remembered, never lost; a poll (10 s by default) notices a
// replaced file even when every event was lost. Close is remembered and takes effect as soon as
// the follower has read to the end and waits; the first positioning is done before New returns;
// destroying the follower stops it at once and joins
// its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/fswatch/fswatch.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"

namespace zelk::plugins::logs::follower {

// Where to start and whether to follow the path.
struct Config {
  int64_t Offset = 0;   // first positioning, from Whence
  int Whence = 0;       // 0 start of the file, 1 current position, 2 end of the file
  bool Reopen = false;  // follow the path through rotation; when clear a rotation ends the follower
};

class Line {
 public:
  Line() = default;
  Line(std::string bytes, int64_t discarded) : bytes_(std::move(bytes)), discarded_(discarded) {}

  const std::string& Bytes() const { return bytes_; }
  std::string_view String() const { return bytes_; }
  // Bytes skipped ahead of this line because they ended in a NUL.
  int64_t Discarded() const { return discarded_; }

 private:
  std::string bytes_;
  int64_t discarded_ = 0;
};

// What tests and callers may change; the defaults are what the collector uses.
struct Options {
  std::chrono::nanoseconds poll = std::chrono::seconds(10);
  // Makes the file-change watcher; empty means pkg::fswatch::NewWatcher.
  std::function<Result<std::unique_ptr<pkg::fswatch::Watcher>>()> new_watcher;
  pkg::log::Entry logger = pkg::log::Entry();
};

class Follower {
 public:
  // Opens `path` and starts following it. An open failure is returned as it is.
  static Result<std::unique_ptr<Follower>> New(const std::string& path, Config config,
                                               Options options = {});
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // The lines, handed over one by one; closed when the follower ends.
  pkg::sync::Channel<Line> Lines() const { return lines_; }
  // Why the follower ended; none after Close or a rotation with Reopen clear. Meaningful once
  // Lines is closed.
  std::optional<Error> Err() const;
  // Asks the follower to end once it has read to the end of the file; never waits.
  void Close() { close_.Close(); }

 private:
  Follower(std::string path, int fd, Config config, Options options);

  class Reader;
  Result<> Run();
  Result<> ReadToEnd(Reader& reader);
  Result<> Rewatch(Reader& reader);
  Result<> CheckTruncated(Reader& reader);
  void Events(pkg::sync::Signal done);

  const std::string path_;
  int fd_;
  const Config config_;
  Options options_;
  int64_t offset_ = 0;
  int first_seek_errno_ = 0;
  std::unique_ptr<pkg::fswatch::Watcher> watcher_;

  pkg::sync::Channel<Line> lines_{0};
  pkg::sync::Signal close_;
  pkg::sync::Signal stop_;  // the destructor's: also ends a hand-over of a line
  // From the event thread: a pending write (coalesced), any other event, the watcher's error.
  pkg::sync::Channel<int> writes_{1};
  pkg::sync::Channel<pkg::fswatch::Event> others_{0};
  pkg::sync::Channel<std::optional<Error>> errors_{1};

  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::jthread reading_;
};

}  // namespace zelk::plugins::logs::follower
