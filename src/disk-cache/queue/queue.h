// A first-in-first-out queue of byte blocks kept in files, which outlives the program.
//
// The queue writes segment files named "<name>_<n>" (n counts up from 0) in its folder, each a
// run of entries of a 4-byte big-endian length followed by the bytes, and "<name>_meta", which
// holds the position of the oldest block not yet committed. Every file of a queue begins with
// "<name>_", so a folder can hold several queues and their size can be read from the file names.
//
//   Options o;
//   o.name = "x_main";
//   o.dir_path = dir;
//   auto q = Queue::Open(o);
//   (*q)->Put(block);
//   if (auto b = (*q)->Peek(100ms)) {
//     if (Send(b->data)) (*q)->Commit(*b);   // the block leaves the queue only now
//   }
//
// A block leaves the queue only when a reader commits it, so a reader that dies between Peek and
// Commit gets the same block again after a restart: a crash loses no block that Put accepted and
// repeats at most the blocks peeked and not committed. Put writes the entry before it returns;
// the data reaches the disk itself (fdatasync) after `sync_every` puts and every `sync_interval`.
// At open a partial last entry (a write cut short by a crash) is cut off. Several threads may put,
// peek and commit at once; two readers that peek together see the same oldest block and only the
// first Commit of it counts.
//
// The space of committed blocks is given back as soon as a segment holds none that wait: a
// finished segment is removed, and the segment being written is emptied once its last block is
// committed. So a drained queue holds no bytes but its position file, and Size() counts only the
// blocks that wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/errors/errors.h"

namespace zelk::diskcache::queue {

// The levels of the queue's own messages.
enum class LogLevel { kDebug, kInfo, kWarning, kError, kFatal };
// "DEBUG", "INFO", "WARNING", "ERROR", "FATAL".
std::string_view LogLevelName(LogLevel level);

using LogFunc = std::function<void(LogLevel level, std::string_view message)>;

struct Options {
  // A plain file name: not empty, no "/", not "." or "..".
  std::string name;
  // The folder of the files; it must exist.
  std::string dir_path;
  // A segment that reached this size is closed and the next put starts a new one.
  uint64_t max_bytes_per_file = 1 << 20;
  // Sizes of the blocks that Put accepts.
  uint64_t min_entry_size = 1;
  uint64_t max_entry_size = 102400;
  // Puts between two flushes to disk; 0 and 1 flush after every put.
  uint64_t sync_every = 5;
  // The queue flushes at least this often while it has unflushed writes; 0 turns the timer off.
  std::chrono::nanoseconds sync_interval = std::chrono::seconds(5);
  // Receives the queue's messages (none when empty).
  LogFunc log;
};

// A block as Peek hands it out, with the place it holds in the queue.
struct Block {
  std::string data;
  uint64_t file = 0;
  uint64_t pos = 0;
  uint64_t end = 0;
  // How often the segment being written had been emptied when the block was read: a place in
  // it is used again after that, and must not commit a later block.
  uint64_t epoch = 0;
};

// "invalid queue name %q": a name that is empty, holds "/" or a NUL, or is "." or "..".
Result<> CheckName(std::string_view name);

class Queue {
 public:
  // Opens the queue's files in `dir_path` (none yet is an empty queue) and cuts a torn tail.
  static Result<std::unique_ptr<Queue>> Open(Options options);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends a block. Fails when its size is out of range, the write fails or the queue is closed.
  Result<> Put(std::string_view data);

  // The oldest block, waiting up to `wait` for one; std::nullopt when none came or the queue was
  // closed. The block stays in the queue until it is committed.
  std::optional<Block> Peek(std::chrono::nanoseconds wait);

  // Removes `block` from the queue when it is still the oldest one and returns true; false when
  // another reader committed it first.
  Result<bool> Commit(const Block& block);

  // Whether no block waits.
  bool Empty();

  // The bytes of the blocks that wait, each counted with its 4-byte length.
  uint64_t Size();

  // Flushes, closes the files and wakes waiting readers. Put fails afterwards; Close again does
  // nothing.
  Result<> Close();

 private:
  explicit Queue(Options options);
  Result<> Load();
  Result<> OpenWriteFileLocked();
  Result<> SyncLocked();
  Result<> WriteMetaLocked();
  bool EmptyLocked() const { return read_file_ == write_file_ && read_pos_ >= write_pos_; }
  // Reads the entry at the read position into `out`; skips finished and damaged segments.
  // Returns false when no entry waits.
  bool ReadHeadLocked(Block& out);
  // Gives back the space of the segments whose blocks were all committed.
  void FreeCommittedLocked();
  void Log(LogLevel level, std::string_view message) const;
  std::string DataPath(uint64_t n) const;
  std::string MetaPath() const;
  void SyncLoop(std::stop_token stop);

  const Options options_;
  std::mutex mu_;
  std::condition_variable_any put_cv_;
  bool closed_ = false;
  uint64_t read_file_ = 0;
  uint64_t read_pos_ = 0;
  uint64_t write_file_ = 0;
  uint64_t write_pos_ = 0;
  uint64_t epoch_ = 0;
  // The size of the finished segment last read, which no put changes any more.
  uint64_t finished_file_ = UINT64_MAX;
  uint64_t finished_size_ = 0;
  uint64_t writes_since_sync_ = 0;
  bool dirty_ = false;
  int write_fd_ = -1;
  int read_fd_ = -1;
  uint64_t read_fd_file_ = 0;
  int meta_fd_ = -1;
  std::jthread sync_thread_;
};

}  // namespace zelk::diskcache::queue
