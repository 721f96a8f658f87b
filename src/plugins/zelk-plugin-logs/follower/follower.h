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
// the path is opened again, so no line written before the rotation is lost; an event after which
// the path still names the open file (one that arrives late, after the follower has moved on)
// changes nothing. Followers that share a file table (Options::files) know files by identity: a
// file another of them reads is not read again under a second name, and a file one of them let go
// is taken up where it was left, so a file renamed from one followed name to another (app.log.1
// to app.log.2) is read once. A write event that
// arrives while the follower reads is remembered, never lost; a poll (10 s by default) notices a
// replaced file even when every event was lost. Close is remembered and takes effect as soon as
// the follower has read to the end and waits; the first positioning is done before New returns;
// destroying the follower stops it at once and joins
// its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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

// A file as the system knows it, whatever its names: its device and inode number, and its birth
// time where the file system keeps one, so that an inode number given to a new file is another
// file.
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t born_sec = 0;
  uint32_t born_nsec = 0;
  friend auto operator<=>(const FileID&, const FileID&) = default;
};

// The file `path` names now; the error of the query.
Result<FileID> Identify(const std::string& path);

// The files that the followers of one task read, by identity. A follower takes a file before it
// reads it and lets it go, with how far it read, when it moves on to another file or ends; the
// task's pass over its file names asks which files are taken. A file let go is remembered until
// two passes have gone by without seeing it under any name, so the table holds no more than the
// files the names lead to.
class Files {
 public:
  enum class Take {
    kNew,    // not known: read from where the follower's configuration says
    kKnown,  // let go before: read on from the offset given
    kBusy,   // another follower reads it
  };
  Take Claim(const FileID& id, int64_t* offset);
  void Release(const FileID& id, int64_t offset);
  // Whether a follower reads `id` now; the pass has seen it.
  bool Look(const FileID& id);
  // Ends a pass: files let go that neither this pass nor the one before saw are forgotten.
  void EndPass();
  size_t Size() const;

 private:
  struct Known {
    int64_t offset = 0;
    bool busy = false;
    uint64_t seen = 0;  // the pass that saw it last
  };
  mutable std::mutex mu_;
  std::map<FileID, Known> known_;
  uint64_t pass_ = 0;
};

// New's error when the file the path names is read by another follower of the same table.
extern const Error kFollowedElsewhere;

// What tests and callers may change; the defaults are what the collector uses.
struct Options {
  std::chrono::nanoseconds poll = std::chrono::seconds(10);
  // Makes the file-change watcher; empty means pkg::fswatch::NewWatcher.
  std::function<Result<std::unique_ptr<pkg::fswatch::Watcher>>()> new_watcher = {};
  pkg::log::Entry logger = pkg::log::Entry();
  // Shared by the followers of one task; none: every follower on its own.
  std::shared_ptr<Files> files = nullptr;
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
  Follower(std::string path, int fd, FileID id, std::optional<int64_t> resume, Config config,
           Options options);

  class Reader;
  Result<> Run();
  Result<> ReadToEnd(Reader& reader);
  // Opens the path again; false when the file it names now is another follower's.
  Result<bool> Rewatch(Reader& reader);
  Result<bool> CheckTruncated(Reader& reader);
  // The path names the open file still.
  bool PathNamesOpenFile() const;
  void Events(pkg::sync::Signal done);

  const std::string path_;
  int fd_;
  FileID id_;             // of the open file
  bool claimed_ = false;  // id_ is taken in options_.files
  const Config config_;
  Options options_;
  int64_t offset_ = 0;
  int64_t pos_ = 0;  // where the next line begins: what was handed over ends here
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
