/*
 * Keeps blocks of bytes in order on disk, in numbered segment files, with a small position file
 * that tells how far reading was committed. Put appends to the newest segment; Peek returns a copy
 * of the oldest waiting block without moving past it, and Commit on that block advances the
 * position and frees the space behind it. A block that was peeked but not committed is therefore
 * returned again, also after a restart, when Load rebuilds the positions from the files. One mutex
 * guards positions and descriptors, and a thread started after Load flushes at intervals until
 * Close joins it.
 */
#include "disk-cache/queue/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pkg/recovery/recovery.h"
#include "pkg/value/value.h"

namespace zelk::diskcache::queue {
namespace {

// Each entry is the block's length, high byte first, and then the block. A block "kept" takes 4 +
// 4 = 8 bytes; offsets, Size and the segment limit count the header too.
constexpr size_t kHeaderSize = 4;
// "ZDQ1", read segment, read position, check.
constexpr size_t kMetaSize = 4 + 8 + 8 + 4;
constexpr std::string_view kMetaMagic = "ZDQ1";

Error Errno(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

void PutU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
// Each byte is widened before its shift: as a promoted int, a first byte of 0x80 or more shifted
// by 24 would not fit.
uint32_t GetU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void PutU64(unsigned char* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v >> 32));
  PutU32(p + 4, static_cast<uint32_t>(v));
}
uint64_t GetU64(const unsigned char* p) {
  return (uint64_t{GetU32(p)} << 32) | uint64_t{GetU32(p + 4)};
}
// Check over the first 20 bytes of the position file. With another formula here, position files
// already on disk fail the check and Load reads again from the oldest segment.
uint32_t Fnv1a(const unsigned char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Reads exactly n bytes at `off`; false on a short read or an error.
bool PreadFull(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

// After a false return part of the bytes may be in the file, so the caller has to cut them off, as
// Put does.
bool WriteFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

uint64_t FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The segment numbers of the queue's data files, ascending.
Result<std::vector<uint64_t>> ListSegments(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(Errno("can't read the queue folder", dir, errno));
  std::vector<uint64_t> out;
  const std::string prefix = name + "_";
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(prefix)) continue;
    n.remove_prefix(prefix.size());
    // Requiring digits keeps out the position file and queues whose names begin alike: for queue
    // "x", both "x_meta" and "x_main_0" pass the prefix test but are not its segments.
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (ec == std::errc() && ptr == n.data() + n.size()) out.push_back(v);
  }
  ::closedir(d);
  // Load takes the front as the oldest segment and the back as the one to append to. Sorted as
  // numbers, 10 comes after 9; sorted as names it would come before.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kFatal:
      return "FATAL";
  }
  return "INFO";
}

// The name becomes part of file paths. A slash could lead out of the queue's folder, and a NUL
// would end the path early when it is passed to open as a C string.
Result<> CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Failf("invalid queue name {}", pkg::value::Quote(name));
  }
  return {};
}

Queue::Queue(Options options) : options_(std::move(options)) {}

Queue::~Queue() { (void)Close(); }

std::string Queue::DataPath(uint64_t n) const {
  return fmt::format("{}/{}_{}", options_.dir_path, options_.name, n);
}
std::string Queue::MetaPath() const {
  return fmt::format("{}/{}_meta", options_.dir_path, options_.name);
}

void Queue::Log(LogLevel level, std::string_view message) const {
  if (options_.log) options_.log(level, message);
}

Result<std::unique_ptr<Queue>> Queue::Open(Options options) {
  if (auto r = CheckName(options.name); !r) return Unexpected(r.error());
  if (options.min_entry_size > options.max_entry_size) {
    return Failf("invalid entry sizes: smallest {} above largest {}", options.min_entry_size,
                 options.max_entry_size);
  }
  std::unique_ptr<Queue> q(new Queue(std::move(options)));
  if (auto r = q->Load(); !r) {
    (void)q->Close();
    return Unexpected(r.error());
  }
  // The thread starts after Load because Load changes the state without the lock. Its raw pointer
  // stays valid, since the destructor runs Close, which joins the thread. With an interval of 0,
  // only Put and Close flush.
  if (q->options_.sync_interval.count() > 0) {
    q->sync_thread_ = pkg::recovery::Go("diskqueue-sync", pkg::log::Entry(),
                                        [raw = q.get()](std::stop_token st) { raw->SyncLoop(st); });
  }
  return q;
}

// Takes the highest segment as the one to append to and the read position from the position file,
// then corrects both against what the files really hold. The write position is not stored
// anywhere: it comes from walking the entries.
Result<> Queue::Load() {
  auto segments = ListSegments(options_.dir_path, options_.name);
  if (!segments) return Unexpected(segments.error());

  // The position file is made with the first commit: a queue that never held a block leaves no
  // bytes behind.
  meta_fd_ = ::open(MetaPath().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (meta_fd_ < 0 && errno != ENOENT) return Unexpected(Errno("can't open", MetaPath(), errno));

  bool have_meta = false;
  std::array<unsigned char, kMetaSize> meta{};
  // A position file shorter than 24 bytes counts as no position, without a message; a full one
  // with a wrong magic or check is logged.
  if (meta_fd_ >= 0 && FileSize(meta_fd_) >= kMetaSize &&
      PreadFull(meta_fd_, meta.data(), kMetaSize, 0)) {
    if (std::memcmp(meta.data(), kMetaMagic.data(), 4) == 0 &&
        GetU32(meta.data() + 20) == Fnv1a(meta.data(), 20)) {
      read_file_ = GetU64(meta.data() + 4);
      read_pos_ = GetU64(meta.data() + 12);
      have_meta = true;
    } else {
      Log(LogLevel::kError,
          fmt::format("{}: damaged position file, reading from the oldest segment", MetaPath()));
    }
  }

  if (segments->empty()) {
    // Nothing on disk: continue numbering after the recorded position.
    write_file_ = have_meta ? read_file_ : 0;
    read_file_ = write_file_;
    // The recorded offset belonged to a segment that is gone. With a position in segment 3 and no
    // data files, writing and reading both start at offset 0 of a new segment 3.
    read_pos_ = 0;
    write_pos_ = 0;
  } else {
    write_file_ = segments->back();
    if (!have_meta || read_file_ < segments->front()) {
      // No position yet, or its segment is gone (removed once read to its end).
      read_file_ = segments->front();
      read_pos_ = 0;
    }
    // The position can be one ahead of the files: it moves to segment 4 before segment 3 is
    // unlinked, and 4 is created only by the next Put. If only 3 is found, reading starts over at
    // its beginning.
    if (read_file_ > write_file_) {
      read_file_ = write_file_;
      read_pos_ = 0;
    }
  }

  if (auto r = OpenWriteFileLocked(); !r) return r;

  // Cut a partial last entry: a crash in the middle of a write leaves one behind.
  const uint64_t size = FileSize(write_fd_);
  // Walks the entries from the start, as only the lengths tell where the next one begins. With 15
  // bytes, an 8-byte entry and then a header that says 16, the second entry would end at 8 + 4 +
  // 16 = 28, so the file is cut at 8.
  uint64_t pos = 0;
  while (pos + kHeaderSize <= size) {
    unsigned char hdr[kHeaderSize];
    if (!PreadFull(write_fd_, hdr, kHeaderSize, pos)) break;
    const uint64_t len = GetU32(hdr);
    if (len < options_.min_entry_size || len > options_.max_entry_size ||
        pos + kHeaderSize + len > size) {
      break;
    }
    pos += kHeaderSize + len;
  }
  if (pos != size) {
    // The bytes of a write that did not finish: a block that is lost.
    Log(LogLevel::kError, fmt::format("{}: cut a torn tail of {} bytes at offset {}",
                                      DataPath(write_file_), size - pos, pos));
    if (::ftruncate(write_fd_, static_cast<off_t>(pos)) != 0) {
      return Unexpected(Errno("can't cut the torn tail of", DataPath(write_file_), errno));
    }
  }
  write_pos_ = pos;
  if (read_file_ == write_file_ && read_pos_ > write_pos_) read_pos_ = write_pos_;
  // A queue left drained (or by an earlier version that kept the space of sent blocks) gives
  // that space back now.
  FreeCommittedLocked();
  if (meta_fd_ < 0) return {};
  return WriteMetaLocked();
}

Result<> Queue::OpenWriteFileLocked() {
  const std::string path = DataPath(write_file_);
  // O_APPEND matters beyond the first open: when FreeCommittedLocked empties the file under this
  // descriptor, the next write must land at offset 0 and not leave a hole up to the old offset.
  // O_NOFOLLOW concerns the last path component only, so the folder itself may be a link.
  write_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (write_fd_ < 0) return Unexpected(Errno("can't open", path, errno));
  ::fchmod(write_fd_, 0600);
  return {};
}

// Writes the position but does not flush it; dirty_ leaves that to the next SyncLocked. If the
// machine stops before then, an older position may come back and committed blocks are returned
// again.
Result<> Queue::WriteMetaLocked() {
  if (meta_fd_ < 0) {
    meta_fd_ = ::open(MetaPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (meta_fd_ < 0) return Unexpected(Errno("can't open", MetaPath(), errno));
    ::fchmod(meta_fd_, 0600);
  }
  std::array<unsigned char, kMetaSize> meta{};
  std::memcpy(meta.data(), kMetaMagic.data(), 4);
  PutU64(meta.data() + 4, read_file_);
  PutU64(meta.data() + 12, read_pos_);
  PutU32(meta.data() + 20, Fnv1a(meta.data(), 20));
  // One write at a fixed place: a process that dies leaves the old or the new position.
  if (::pwrite(meta_fd_, meta.data(), kMetaSize, 0) != static_cast<ssize_t>(kMetaSize)) {
    return Unexpected(Errno("can't write", MetaPath(), errno));
  }
  dirty_ = true;
  return {};
}

// On failure dirty_ and the write count stay as they are, so the next timer tick or Put tries the
// flush again.
Result<> Queue::SyncLocked() {
  if (!dirty_) return {};
  if (write_fd_ >= 0 && ::fdatasync(write_fd_) != 0) {
    return Unexpected(Errno("can't flush", DataPath(write_file_), errno));
  }
  if (meta_fd_ >= 0 && ::fdatasync(meta_fd_) != 0) {
    return Unexpected(Errno("can't flush", MetaPath(), errno));
  }
  dirty_ = false;
  writes_since_sync_ = 0;
  return {};
}

Result<> Queue::Put(std::string_view data) {
  if (data.size() < options_.min_entry_size || data.size() > options_.max_entry_size) {
    return Failf("invalid message write size ({}) minMsgSize={} maxMsgSize={}", data.size(),
                 options_.min_entry_size, options_.max_entry_size);
  }
  std::lock_guard lock(mu_);
  if (closed_) return Fail("queue closed");
  if (write_fd_ < 0) {
    if (auto r = OpenWriteFileLocked(); !r) return r;
  }
  // Header and block share one buffer, so they normally reach the file in a single write and a
  // kill rarely splits an entry.
  std::string entry(kHeaderSize + data.size(), '\0');
  PutU32(reinterpret_cast<unsigned char*>(entry.data()), static_cast<uint32_t>(data.size()));
  std::memcpy(entry.data() + kHeaderSize, data.data(), data.size());
  if (!WriteFull(write_fd_, entry.data(), entry.size())) {
    // Saved first, because ftruncate may overwrite errno.
    const int err = errno;
    // Leave no partial entry behind for the reader.
    (void)::ftruncate(write_fd_, static_cast<off_t>(write_pos_));
    return Unexpected(Errno("can't write to", DataPath(write_file_), err));
  }
  write_pos_ += entry.size();
  dirty_ = true;
  ++writes_since_sync_;
  Result<> synced;
  // A sync_every of 0 acts like 1, a flush on each Put; with 5, the fifth Put since the last flush
  // does it.
  if (writes_since_sync_ >= std::max<uint64_t>(options_.sync_every, 1)) synced = SyncLocked();
  // Checked after the write, so an entry never spans two segments and the last one may pass the
  // limit. With a limit of 16 and 7-byte blocks, entries end at 11 and 22, and the second finishes
  // the segment. The flush must come before the close, as SyncLocked reaches only the open
  // write_fd_.
  if (write_pos_ >= options_.max_bytes_per_file) {
    if (auto r = SyncLocked(); !r && synced) synced = r;
    ::close(write_fd_);
    write_fd_ = -1;
    ++write_file_;
    write_pos_ = 0;
  }
  // Readers in Peek and the sync thread wait on the same variable; waking just one could pick the
  // sync thread and leave a reader asleep.
  put_cv_.notify_all();
  // The entry is written: a failed flush is reported to the owner's log, not to the putter.
  if (!synced) Log(LogLevel::kError, synced.error().Text());
  return {};
}

// Fills `out` with the block at the read position and leaves the position there, so repeated calls
// give the same block until Commit. On the way it does move past finished, unopenable or damaged
// segments, and records that in the position file.
bool Queue::ReadHeadLocked(Block& out) {
  while (!EmptyLocked()) {
    const bool is_write_file = read_file_ == write_file_;
    if (read_fd_ < 0 || read_fd_file_ != read_file_) {
      if (read_fd_ >= 0) ::close(read_fd_);
      read_fd_ = ::open(DataPath(read_file_).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      read_fd_file_ = read_file_;
      if (read_fd_ < 0) {
        if (is_write_file) return false;
        Log(LogLevel::kError, fmt::format("can't open {}: {}, skipping it", DataPath(read_file_),
                                          std::strerror(errno)));
        ++read_file_;
        read_pos_ = 0;
        (void)WriteMetaLocked();
        continue;
      }
    }
    const uint64_t limit = is_write_file ? write_pos_ : FileSize(read_fd_);
    if (!is_write_file) {
      // A finished segment grows no more: its end is known from now on.
      finished_file_ = read_file_;
      finished_size_ = limit;
    }
    if (read_pos_ >= limit) {
      // A finished segment: every block in it was committed.
      const std::string done = DataPath(read_file_);
      ::close(read_fd_);
      read_fd_ = -1;
      ++read_file_;
      read_pos_ = 0;
      (void)WriteMetaLocked();
      ::unlink(done.c_str());
      continue;
    }
    unsigned char hdr[kHeaderSize];
    uint64_t len = 0;
    // The length is checked against the entry limits and the segment's end before it is used, so a
    // damaged header can't cause a huge resize below.
    bool ok = read_pos_ + kHeaderSize <= limit && PreadFull(read_fd_, hdr, kHeaderSize, read_pos_);
    if (ok) {
      len = GetU32(hdr);
      ok = len >= options_.min_entry_size && len <= options_.max_entry_size &&
           read_pos_ + kHeaderSize + len <= limit;
    }
    if (ok) {
      out.data.resize(len);
      ok = PreadFull(read_fd_, out.data.data(), len, read_pos_ + kHeaderSize);
    }
    if (!ok) {
      // Put may still append to this segment, so the position stays. Once writing has moved to
      // another segment, the same entry is skipped below.
      if (is_write_file) {
        Log(LogLevel::kError,
            fmt::format("{}: can't read the entry at offset {}", DataPath(read_file_), read_pos_));
        return false;
      }
      Log(LogLevel::kError, fmt::format("{}: damaged entry at offset {}, skipping to the next file",
                                        DataPath(read_file_), read_pos_));
      // A wrong length hides where the next entry starts, so the rest of the segment is given up.
      // The next pass finds the position at the limit and removes the file.
      read_pos_ = limit;
      (void)WriteMetaLocked();
      continue;
    }
    out.file = read_file_;
    out.pos = read_pos_;
    out.end = read_pos_ + kHeaderSize + len;
    out.epoch = epoch_;
    return true;
  }
  return false;
}

std::optional<Block> Queue::Peek(std::chrono::nanoseconds wait) {
  // One deadline for the whole call: wake-ups that bring no block do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return std::nullopt;
    Block b;
    if (ReadHeadLocked(b)) return b;
    if (put_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (closed_) return std::nullopt;
      // A Put may have come in between the timeout and getting the lock back, so the head is read
      // once more.
      if (ReadHeadLocked(b)) return b;
      return std::nullopt;
    }
  }
}

Result<bool> Queue::Commit(const Block& block) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("queue closed");
  // The block must still be the head. A second Commit of the same block returns false and changes
  // nothing. The epoch covers a segment emptied in place, where a new block can have the same file
  // and offset 0 as an old one.
  if (block.file != read_file_ || block.pos != read_pos_ || block.epoch != epoch_) return false;
  read_pos_ = block.end;
  if (auto r = WriteMetaLocked(); !r) return Unexpected(r.error());
  FreeCommittedLocked();
  return true;
}

void Queue::FreeCommittedLocked() {
  while (read_file_ < write_file_) {
    const std::string done = DataPath(read_file_);
    // The end of a finished segment is known once ReadHeadLocked has looked at it, which saves a
    // stat on each commit.
    uint64_t size = finished_size_;
    if (finished_file_ != read_file_) {
      struct stat st {};
      // A segment that is missing is ReadHeadLocked's to report.
      if (::stat(done.c_str(), &st) != 0) return;
      size = static_cast<uint64_t>(st.st_size);
    }
    if (read_pos_ < size) return;
    if (read_fd_ >= 0 && read_fd_file_ == read_file_) {
      ::close(read_fd_);
      read_fd_ = -1;
    }
    ++read_file_;
    read_pos_ = 0;
    // The position leaves the segment before the file goes, so a crash in between skips nothing.
    (void)WriteMetaLocked();
    ::unlink(done.c_str());
  }
  // Example: with one 8-byte entry committed, both positions are 8, the file is cut to 0 and the
  // next Put starts at offset 0 of the same segment.
  if (read_file_ != write_file_ || write_pos_ == 0 || read_pos_ < write_pos_ || write_fd_ < 0) {
    return;
  }
  // Every block of the segment being written was committed. It is emptied in place, before the
  // position goes back to its start: a crash in between leaves a position past the end, which
  // Load brings back to the end.
  if (::ftruncate(write_fd_, 0) != 0) {
    Log(LogLevel::kError,
        fmt::format("can't empty {}: {}", DataPath(write_file_), std::strerror(errno)));
    return;
  }
  write_pos_ = 0;
  read_pos_ = 0;
  // Blocks peeked before the cut no longer match in Commit.
  ++epoch_;
  (void)WriteMetaLocked();
}

bool Queue::Empty() {
  std::lock_guard lock(mu_);
  // Reads the head for real rather than comparing positions, so a segment with nothing readable
  // left does not count as a waiting block. This can remove files, like any read of the head.
  Block b;
  return !ReadHeadLocked(b);
}

uint64_t Queue::Size() {
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (uint64_t n = read_file_; n <= write_file_; ++n) {
    uint64_t size = write_pos_;
    if (n != write_file_) {
      struct stat st {};
      if (::stat(DataPath(n).c_str(), &st) != 0) continue;
      size = static_cast<uint64_t>(st.st_size);
    }
    // Only the segment being read has a committed part to leave out. Five waiting 7-byte blocks
    // give 5 * (7 + 4) = 55.
    const uint64_t from = n == read_file_ ? read_pos_ : 0;
    if (size > from) total += size - from;
  }
  return total;
}

void Queue::SyncLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The predicate is always false, so a notify from Put does not end the wait: it lasts the full
    // interval unless a stop is requested. The lock is released meanwhile.
    put_cv_.wait_for(lock, stop, options_.sync_interval, [] { return false; });
    if (stop.stop_requested() || closed_) return;
    if (auto r = SyncLocked(); !r) Log(LogLevel::kError, r.error().Text());
  }
}

Result<> Queue::Close() {
  {
    // The lock is held only to set the flag. SyncLoop needs it to leave its wait, so joining with
    // it held would deadlock. A later Close finds the flag and returns success without doing
    // anything.
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  put_cv_.notify_all();
  if (sync_thread_.joinable()) {
    sync_thread_.request_stop();
    sync_thread_.join();
  }
  std::lock_guard lock(mu_);
  Result<> result = SyncLocked();
  for (int* fd : {&write_fd_, &read_fd_, &meta_fd_}) {
    // Each open descriptor is closed even after an error, and the first error is the one returned.
    if (*fd >= 0 && ::close(*fd) != 0 && result) {
      result = Unexpected(
          Errorf("can't close a file of queue {}: {}", options_.name, std::strerror(errno)));
    }
    *fd = -1;
  }
  return result;
}

}  // namespace zelk::diskcache::queue
