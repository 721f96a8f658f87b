// How the Linux reader reads the kernel's files: whole, into buffers it keeps from one read to
// the next, and parsed in place, line by line and field by field, without copying a line.
//
//   ReadBuffers::Lease buf = buffers.Take();
//   auto text = buf.Read(path, FileOf::kKernel);   // a view into the lease's buffer
//   for (std::string_view line : Lines(*text)) {
//     std::string_view f[4];
//     const size_t n = SplitFields(line, f);        // n may exceed 4: the fields counted
//   }
//
// Guarantees a caller relies on:
// - A file is read with as few read(2) calls as the kernel allows once the buffer has grown to
//   its size: one that gives the whole file and one that finds its end for a file the kernel
//   makes at once (<proc>/stat, meminfo, the files of <sys>); a file of records (cpuinfo, the
//   mount table, net/dev) comes a page or so a call, as the kernel hands it out.
// - A warm lease allocates nothing: the buffer and the path text keep their room, and the pool
//   keeps them for the next Take. A view from Read lives until the next Read of the same lease
//   or the lease's end.
// - Take may be called from any number of threads at once; each lease is its caller's alone.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::hoststat {

// What a failure to open or read a file means: a kernel file's is the system call's error; a
// file of one process that is gone (or a zombie by now) fails with an error that Is(NotFound()).
enum class FileOf { kKernel, kProcess };

class ReadBuffers {
  struct buffer {
    std::vector<char> bytes;  // all of it usable: its size is the room
    std::string path;
  };

 public:
  ReadBuffers();

  class Lease {
   public:
    Lease(Lease&&) = delete;
    ~Lease();

    // The whole file at `path`. Errors read "open <path>: <reason>" and "read <path>: <reason>".
    Result<std::string_view> Read(const std::string& path, FileOf kind) {
      return ReadAt(AT_FDCWD, path, kind);
    }
    // The same for `path` relative to the open folder `dir`, which spares the kernel the walk
    // to it; the errors name `path` as given.
    Result<std::string_view> ReadAt(int dir, const std::string& path, FileOf kind);
    // A text the caller may build a path in; it keeps its room as the buffer does.
    std::string& Path() { return b_->path; }

   private:
    friend class ReadBuffers;
    Lease(ReadBuffers& owner, std::unique_ptr<buffer> b) : owner_(owner), b_(std::move(b)) {}
    ReadBuffers& owner_;
    std::unique_ptr<buffer> b_;
  };

  // A buffer of the pool, or a new one when all are lent out.
  Lease Take();

 private:
  void Give(std::unique_ptr<buffer> b);

  std::mutex mu_;
  std::vector<std::unique_ptr<buffer>> free_;
};

// The lines of a text, each without its line feed. A last line without a line feed counts; an
// empty text has no lines, and a text ending in a line feed has no empty line after it.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(std::string_view rest) : rest_(rest), end_(false) { ++*this; }
    std::string_view operator*() const { return line_; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return end_ == o.end_; }

   private:
    std::string_view rest_;
    std::string_view line_;
    bool end_ = true;
  };

  iterator begin() const { return iterator(rest_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view rest_;
};

// The number of lines Lines(text) walks.
size_t CountLines(std::string_view text);

// The blank-separated (spaces and tabs) fields of `line`, one at a time.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}
  // The next field; false after the last.
  bool Next(std::string_view& field);

 private:
  std::string_view rest_;
};

// Puts the first out.size() fields of `line` into `out` and returns how many fields the line has
// (more than out.size() when it has more).
size_t SplitFields(std::string_view line, std::span<std::string_view> out);

}  // namespace zelk::pkg::hoststat
