// The file follower: reads one text file line by line from a chosen start, waits at its end for
// it to grow, and keeps following its path through rotation and truncation.
//
//   auto f = Follower::New("/var/log/app.log", Config{.Offset = 0, .Whence = SEEK_END,
//                                                     .Reopen = true});
//   if (!f) return f.error();                 // the path could not be opened; nothing runs
//   while (auto batch = (*f)->Lines().Recv())  // the lines of one read, in order
//     for (const Line& line : *batch) Use(line.String());
//   if (auto err = (*f)->Err()) ...           // why it ended; none after Close
//
// Only complete lines are delivered, each once and whole, without its line feed (and a carriage
// return before it). A follower reads what a file holds in large reads and hands over the lines
// of each read together, so a burst costs one hand-over per read rather than one per line. On a
// rename or removal of the path the old file is read to its end before the path is opened again,
// so no line written before the rotation is lost; an event after which the path still names the
// open file (one that arrives late, after the follower has moved on) changes nothing. Followers
// that share a file table (Options::files) know files by identity: a file another of them reads
// is not read again under a second name, and a file one of them let go is taken up where it was
// left, so a file renamed from one followed name to another (app.log.1 to app.log.2) is read
// once. A write event that arrives while the follower reads is remembered, never lost; a poll
// (10 s by default) notices a replaced file even when every event was lost. Close is remembered
// and takes effect as soon as the follower has read to the end and waits; the first positioning
// is done before New returns; destroying the follower stops it at once.
//
// Followers share their threads through a Group: one file-change watcher (one inotify instance,
// a watch on each followed file and on the folders that hold them), a thread that turns its
// events into work, and a few reading threads that read the files that have something new. A
// task follows thousands of files with a handful of threads; a file is read by one thread at a
// time, so its lines keep their order. A follower made without a group makes one of its own.
//
//   auto group = std::make_shared<Group>(GroupOptions{.threads = 4});
//   Follower::New(path, config, Options{.group = group, .on_lines = [](auto& lines) {...}});
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/fswatch/fswatch.h"
#include "pkg/log/log.h"
#include "pkg/sync/batch_queue.h"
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
  std::string& Bytes() { return bytes_; }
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

using NewWatcher = std::function<Result<std::unique_ptr<pkg::fswatch::Watcher>>()>;

struct GroupOptions {
  // Makes the group's file-change watcher; empty means pkg::fswatch::NewWatcher. A watcher that
  // cannot be made ends the followers added meanwhile with the error; the next one tries again.
  NewWatcher new_watcher = {};
  // The logger of the group's threads: their crashes, lost events.
  pkg::log::Entry logger = pkg::log::Entry();
  // Reading threads: how many files are read at the same moment.
  int threads = 4;
};

class Follower;

// The watcher and the threads that a task's followers share. Every follower of a group is
// destroyed before the group.
class Group {
 public:
  explicit Group(GroupOptions options = {});
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Followers in the group now.
  size_t Size() const;

 private:
  friend class Follower;

  void Attach(Follower* f);
  void Detach(Follower* f);
  // After a follower ended: its watches go, it leaves the group's tables.
  void Leave(Follower* f);
  // Watches the path of `f` again (a new file under it).
  void Rewatch(Follower* f);
  void ScheduleLocked(Follower* f);
  void WatchLocked(Follower* f);
  // A failure is logged once: the follower goes on with its poll.
  void AddWatchLocked(const std::string& path, uint32_t ops);
  void UnwatchLocked(Follower* f);
  bool EnsureWatcherLocked(std::optional<Error>* failure);
  void Work();
  void Dispatch();
  void OnEvents(std::vector<pkg::fswatch::Event>& batch);
  void OnError(const std::shared_ptr<pkg::fswatch::Watcher>& w, std::optional<Error> err);

  GroupOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // a follower is ready, or the group stops
  std::condition_variable idle_;  // a follower's turn ended
  bool stopping_ = false;
  std::deque<Follower*> ready_;
  std::unordered_set<Follower*> all_;
  std::unordered_map<std::string, std::vector<Follower*>> by_path_;
  std::unordered_map<std::string, int> watched_;  // path or folder: how many followers want it
  bool watch_failure_told_ = false;
  std::set<std::pair<std::chrono::steady_clock::time_point, Follower*>> polls_;
  std::shared_ptr<pkg::fswatch::Watcher> watcher_;
  pkg::sync::Channel<int> kick_{1};  // the dispatcher's watcher or earliest poll changed
  pkg::sync::Signal stop_;
  std::vector<std::jthread> pool_;
  std::jthread dispatcher_;
};

// What tests and callers may change; the defaults are what a follower on its own uses.
struct Options {
  std::chrono::nanoseconds poll = std::chrono::seconds(10);
  // The watcher of a group of the follower's own; empty means pkg::fswatch::NewWatcher.
  NewWatcher new_watcher = {};
  pkg::log::Entry logger = pkg::log::Entry();
  // Shared by the followers of one task; none: every follower on its own.
  std::shared_ptr<Files> files = nullptr;
  // The group that watches and reads; none: one of the follower's own, with one reading thread.
  std::shared_ptr<Group> group = nullptr;
  // Takes the lines of each read, in order, on a reading thread of the group, which waits for it
  // (a slow consumer slows the reading); false when it takes no more: the follower then ends.
  // Unset: the lines go to Lines(). It must not destroy the follower.
  std::function<bool(std::vector<Line>&)> on_lines = {};
  // Called once, on a reading thread, with Err when the follower has ended on its own (the file
  // let go and closed); not when it is destroyed first. It must not destroy the follower.
  std::function<void(const std::optional<Error>& err)> on_end = {};
};

class Follower {
 public:
  // Opens `path` and starts following it. An open failure is returned as it is.
  static Result<std::unique_ptr<Follower>> New(const std::string& path, Config config,
                                               Options options = {});
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // The lines, in batches of what one read brought (bounded: a reader that does not take them
  // holds the follower back); closed when the follower ends. Nothing comes here when the lines
  // go to Options::on_lines.
  pkg::sync::BatchQueue<Line> Lines() const { return lines_; }
  // Why the follower ended; none after Close or a rotation with Reopen clear. Meaningful once
  // Lines is closed.
  std::optional<Error> Err() const;
  // Asks the follower to end once it has read to the end of the file; never waits.
  void Close();

  const std::string& Path() const { return path_; }

 private:
  friend class Group;
  enum class Step { kWait, kMore, kEnded };
  enum class Read { kEnd, kBudget, kStopped };

  Follower(std::string path, int fd, FileID id, std::optional<int64_t> resume, Config config,
           Options options);

  class Reader;
  // One turn on a reading thread: what the events since the last turn ask, then reading.
  Step Turn(uint32_t pending, std::optional<Error> failure, std::vector<char>& buf);
  Step Ended(Result<> why);
  Result<Read> ReadSome(Reader& reader, size_t budget);
  bool Deliver(std::vector<Line>& batch, size_t bytes);
  // Opens the path again; false when the file it names now is another follower's.
  Result<bool> Reopen();
  Result<bool> CheckTruncated();
  // The path names the open file still.
  bool PathNamesOpenFile() const;
  // After the end: the file let go and closed, Lines closed.
  void Finish();

  const std::string path_;
  const std::string folder_;  // the path's folder, watched for the path's removal; empty: none
  int fd_;
  FileID id_;             // of the open file
  bool claimed_ = false;  // id_ is taken in options_.files
  const Config config_;
  Options options_;
  std::shared_ptr<Group> group_;
  int64_t offset_ = 0;  // the start of the unfinished last line at the last end of the file
  int64_t pos_ = 0;     // where the next line begins: what was handed over ends here
  int first_seek_errno_ = 0;
  bool rotate_ = false;  // the path names another file: read this one to its end, then reopen
  std::optional<Error> end_;

  pkg::sync::BatchQueue<Line> lines_;
  std::atomic<bool> close_ = false;
  pkg::sync::Signal stop_;  // the destructor's: also ends a hand-over of lines

  // Guarded by the group's lock.
  uint32_t pending_ = 0;
  std::optional<Error> failure_;
  bool queued_ = false;
  bool running_ = false;
  bool ended_ = false;
  bool detached_ = false;
  std::optional<std::chrono::steady_clock::time_point> poll_at_;

  mutable std::mutex mu_;
  std::optional<Error> err_;
};

}  // namespace zelk::plugins::logs::follower
