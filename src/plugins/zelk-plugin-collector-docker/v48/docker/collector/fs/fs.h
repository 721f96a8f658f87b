// The file-system seam: every statistics reader reaches the host's files and programs through a
// `FileSystem`, so tests and other hosts can stand in for the machine. `StdLib` is the real one.
//
//   std::shared_ptr<const FileSystem> seam = StdLib::Shared();
//   Result<std::string> text = seam->ReadFile("/sys/fs/cgroup/memory/docker/ID/memory.stat");
//   Result<std::string> out = seam->Output(seam->Command("du", {"-sx", folder}));
//
// Every operation is a plain call without state and may be made from any thread. Programs run
// with exactly the arguments given, found on the executable search path, never through a shell.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/paths/paths.h"

namespace zelk::plugins::docker::collector::fs {

// Name, size, mode, modification time and whether it is a folder (`IsDir`).
using FileInfo = pkg::paths::FileInfo;

// An open file being read.
class ReaderCloser {
 public:
  virtual ~ReaderCloser() = default;
  // Up to buf.size() bytes; 0 at the end of the file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Result<> Close() = 0;
};

// A program and its arguments, not yet started.
struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
};

// What the ZFS tool tells of one dataset (sizes in bytes).
struct Dataset {
  std::string name;
  uint64_t used = 0;
  uint64_t available = 0;
  uint64_t usedbydataset = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual PreparedCommand Command(std::string program, std::vector<std::string> args) const = 0;
  virtual Result<Dataset> GetDataset(std::string_view name) const = 0;
  // True when `err` says that the file or folder does not exist.
  virtual bool IsNotExist(const Error& err) const = 0;
  // Opens the path, reduced first to its shortest lexical form, for reading.
  virtual Result<std::unique_ptr<ReaderCloser>> Open(std::string_view path) const = 0;
  // Runs the command to its end: what it wrote to standard output. A start failure or a
  // non-zero exit status is an error.
  virtual Result<std::string> Output(const PreparedCommand& command) const = 0;
  // The folder's entries sorted by name.
  virtual Result<std::vector<FileInfo>> ReadDir(std::string_view path) const = 0;
  // The whole content of the path, reduced first to its shortest lexical form.
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
  // Follows symbolic links.
  virtual Result<FileInfo> Stat(std::string_view path) const = 0;
  virtual Result<> StatS(std::string_view path, struct stat* out) const = 0;
  virtual Result<> Statfs(std::string_view path, struct statfs* out) const = 0;
};

// The host itself. Errors read as the system calls' do: "open <path>: no such file or directory".
class StdLib final : public FileSystem {
 public:
  // One instance serves the whole process.
  static std::shared_ptr<const FileSystem> Shared();

  PreparedCommand Command(std::string program, std::vector<std::string> args) const override;
  Result<Dataset> GetDataset(std::string_view name) const override;
  bool IsNotExist(const Error& err) const override;
  Result<std::unique_ptr<ReaderCloser>> Open(std::string_view path) const override;
  Result<std::string> Output(const PreparedCommand& command) const override;
  Result<std::vector<FileInfo>> ReadDir(std::string_view path) const override;
  Result<std::string> ReadFile(std::string_view path) const override;
  Result<FileInfo> Stat(std::string_view path) const override;
  Result<> StatS(std::string_view path, struct stat* out) const override;
  Result<> Statfs(std::string_view path, struct statfs* out) const override;
};

// The identity every "does not exist" error of StdLib carries (Error::Is).
const Error& NotExist();

}  // namespace zelk::plugins::docker::collector::fs
