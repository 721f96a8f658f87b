#include "pkg/hoststat/kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/hoststat/hoststat.h"
#include "pkg/paths/paths.h"

namespace zelk::pkg::hoststat {
namespace {

// The room a new buffer starts with: /proc/stat of a few dozen CPUs, /proc/meminfo, a mount
// table of some mounts.
constexpr size_t kFirstRoom = 16 << 10;
// Buffers the pool keeps for the next reads: as many as read at once in practice (the host
// collector's lanes, the process readers).
constexpr size_t kKept = 16;
// A buffer that grew past this (a huge mount table) is not kept.
constexpr size_t kMaxKeptRoom = 1 << 20;

Error FileError(std::string_view op, const std::string& path, int err, FileOf kind) {
  Error e = paths::PathError(op, path, err);
  const bool gone = op == "open" ? (err == ENOENT || err == ESRCH || err == ENOTDIR) : err == ESRCH;
  if (kind == FileOf::kProcess && gone) return Error::Wrap(e.Text(), NotFound());
  return e;
}

}  // namespace

ReadBuffers::ReadBuffers() { free_.reserve(kKept); }

ReadBuffers::Lease ReadBuffers::Take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      std::unique_ptr<buffer> b = std::move(free_.back());
      free_.pop_back();
      return Lease(*this, std::move(b));
    }
  }
  auto b = std::make_unique<buffer>();
  b->bytes.resize(kFirstRoom);
  return Lease(*this, std::move(b));
}

void ReadBuffers::Give(std::unique_ptr<buffer> b) {
  if (b->bytes.size() > kMaxKeptRoom) return;
  std::lock_guard lock(mu_);
  if (free_.size() < kKept) free_.push_back(std::move(b));
}

ReadBuffers::Lease::~Lease() { owner_.Give(std::move(b_)); }

Result<std::string_view> ReadBuffers::Lease::ReadAt(int dir, const std::string& path, FileOf kind) {
  const int fd = ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(FileError("open", path, errno, kind));
  std::vector<char>& bytes = b_->bytes;
  size_t len = 0;
  for (;;) {
    if (len == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + len, bytes.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Unexpected(FileError("read", path, err, kind));
    }
    if (n == 0) break;
    // The kernel hands out a file of records (cpuinfo, the mount table) a page or so at a
    // time, so only a read that gives nothing is the end.
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string_view(bytes.data(), len);
}

Lines::iterator& Lines::iterator::operator++() {
  if (rest_.empty()) {
    end_ = true;
    return *this;
  }
  const size_t nl = rest_.find('\n');
  line_ = rest_.substr(0, nl);
  rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
  return *this;
}

size_t CountLines(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) n += text[i] == '\n';
  return n + (!text.empty() && text.back() != '\n');
}

bool Fields::Next(std::string_view& field) {
  size_t i = 0;
  while (i < rest_.size() && (rest_[i] == ' ' || rest_[i] == '\t')) ++i;
  if (i == rest_.size()) {
    rest_ = {};
    return false;
  }
  size_t end = i;
  while (end < rest_.size() && rest_[end] != ' ' && rest_[end] != '\t') ++end;
  field = rest_.substr(i, end - i);
  rest_.remove_prefix(end);
  return true;
}

size_t SplitFields(std::string_view line, std::span<std::string_view> out) {
  Fields fields(line);
  size_t n = 0;
  for (std::string_view f; fields.Next(f); ++n) {
    if (n < out.size()) out[n] = f;
  }
  return n;
}

}  // namespace zelk::pkg::hoststat
