#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/fs/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "pkg/stringutils/stringutils.h"

extern char** environ;

namespace zelk::plugins::docker::collector::fs {
namespace {

namespace paths = pkg::paths;

// A failed call on a path; a missing file carries the NotExist identity.
Error CallError(std::string_view op, std::string_view path, int err) {
  Error e = paths::PathError(op, path, err);
  if (err == ENOENT) return Error::Wrap(e.Text(), NotExist());
  return e;
}

class FdReader final : public ReaderCloser {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return Fail(paths::PathError("read", path_, EBADF));
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(paths::PathError("read", path_, errno));
    }
  }

  Result<> Close() override {
    if (fd_ < 0) return Fail(paths::PathError("close", path_, EBADF));
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return Fail(paths::PathError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// Clean(path) without the copy when the path is in that form already, as the readers' paths are.
std::string Shortest(std::string_view path) {
  bool clean = !path.empty() && (path.size() == 1 || path.back() != '/');
  for (size_t i = 0; clean && i < path.size(); ++i) {
    if (path[i] != '/' && (i > 0 || path[i] != '.')) continue;
    // An element starts after a separator (or at the front): it must not be empty, "." or "..".
    const size_t start = path[i] == '/' ? i + 1 : i;
    if (start == path.size()) break;
    const std::string_view rest = path.substr(start);
    if (rest[0] == '/' || rest == "." || rest.starts_with("./") || rest == ".." ||
        rest.starts_with("../")) {
      clean = false;
    }
  }
  return clean ? std::string(path) : paths::Clean(path);
}

Result<int> OpenRead(const std::string& clean) {
  for (;;) {
    int fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Fail(CallError("open", clean, errno));
  }
}

// What stat(2) says of a file, named `name`.
FileInfo InfoOf(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

const Error& NotExist() {
  static const Error& kNotExist = *new Error("file does not exist");
  return kNotExist;
}

std::shared_ptr<const FileSystem> StdLib::Shared() {
  static const std::shared_ptr<const FileSystem> kShared = std::make_shared<StdLib>();
  return kShared;
}

PreparedCommand StdLib::Command(std::string program, std::vector<std::string> args) const {
  return PreparedCommand{.program = std::move(program), .args = std::move(args)};
}

Result<std::string> StdLib::Output(const PreparedCommand& command) const {
  if (command.program.empty()) return Fail("exec: no command");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(paths::PathError("pipe", command.program, errno));
  Fd read_end{p[0]};
  Fd write_end{p[1]};

  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // this process ignores it; the child should not
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawnp searches the executable search path itself; the arguments go to the program
  // as they are.
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT) {
      return Failf("exec: \"{}\": executable file not found in $PATH", command.program);
    }
    return Failf("fork/exec {}: {}", command.program, std::strerror(rc));
  }
  ::close(write_end.fd);
  write_end.fd = -1;

  std::string out;
  char buf[8192];
  int read_err = 0;
  for (;;) {
    ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_err = errno;
    break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return Failf("signal: {}", strsignal(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Failf("exit status {}", WEXITSTATUS(status));
  }
  if (read_err != 0) return Fail(paths::PathError("read", command.program, read_err));
  return out;
}

Result<Dataset> StdLib::GetDataset(std::string_view name) const {
  // One tab-separated line of exact byte counts.
  auto out = Output(Command(
      "zfs", {"list", "-Hp", "-o", "name,used,available,usedbydataset", std::string(name)}));
  if (!out) return Fail(out.error());
  std::string_view line = pkg::stringutils::TrimSpace(*out);
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 4) return Failf("zfs list {}: unexpected output: {}", name, line);
  Dataset d;
  d.name = std::string(fields[0]);
  uint64_t* targets[] = {&d.used, &d.available, &d.usedbydataset};
  for (size_t i = 0; i < 3; ++i) {
    auto f = fields[i + 1];
    uint64_t v = 0;
    if (f.empty()) return Failf("zfs list {}: unexpected output: {}", name, line);
    for (char c : f) {
      if (c < '0' || c > '9') return Failf("zfs list {}: unexpected output: {}", name, line);
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *targets[i] = v;
  }
  return d;
}

bool StdLib::IsNotExist(const Error& err) const { return err.Is(NotExist()); }

Result<std::unique_ptr<ReaderCloser>> StdLib::Open(std::string_view path) const {
  std::string clean = Shortest(path);
  auto fd = OpenRead(clean);
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<ReaderCloser>(new FdReader(*fd, std::move(clean)));
}

Result<std::vector<FileInfo>> StdLib::ReadDir(std::string_view path) const {
  const std::string dir(path);
  auto entries = paths::ReadDir(dir);
  if (!entries) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return Fail(CallError("open", dir, errno));
    return Fail(entries.error());
  }
  // Each entry is looked at relative to the open folder: no walk of the whole path per entry.
  Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return Fail(CallError("open", dir, errno));
  std::vector<FileInfo> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    struct stat st;
    if (::fstatat(folder.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone between the listing and the look: it is no longer an entry.
      if (errno == ENOENT) continue;
      return Fail(CallError("lstat", dir + "/" + e.name, errno));
    }
    out.push_back(InfoOf(std::move(e.name), st));
  }
  return out;
}

Result<std::string> StdLib::ReadFile(std::string_view path) const {
  const std::string clean = Shortest(path);
  auto fd = OpenRead(clean);
  if (!fd) return Fail(fd.error());
  Fd guard{*fd};
  std::string out;
  // Kernel files report no size; most cgroup and /proc files fit the first read.
  size_t used = 0;
  out.resize(4096);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(guard.fd, out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return Fail(paths::PathError("read", clean, errno));
  }
  out.resize(used);
  return out;
}

Result<FileInfo> StdLib::Stat(std::string_view path) const {
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(CallError("stat", p, errno));
  return InfoOf(paths::Base(p), st);
}

Result<> StdLib::StatS(std::string_view path, struct stat* out) const {
  const std::string p(path);
  if (::stat(p.c_str(), out) != 0) return Fail(CallError("stat", p, errno));
  return {};
}

Result<> StdLib::Statfs(std::string_view path, struct statfs* out) const {
  const std::string p(path);
  if (::statfs(p.c_str(), out) != 0) return Fail(CallError("statfs", p, errno));
  return {};
}

}  // namespace zelk::plugins::docker::collector::fs
