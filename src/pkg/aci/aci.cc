/*
 * Unpacks a package file, a tar archive that may be compressed with gzip, bzip2 or xz, into a new
 * temporary folder and parses the manifest found in it. Extract opens the file, its first 512
 * bytes decide how the stream is decompressed, and the entries then go one by one through a single
 * Unpacker, which writes them and keeps the manifest text. libarchive reads the tar format and the
 * gzip and bzip2 filters, while xz runs as a child process that feeds a pipe. On failure the
 * temporary folder is removed; on success it passes to the caller.
 */
#include "pkg/aci/aci.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/paths/paths.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere in a header

namespace zelk::pkg::aci {
namespace {

constexpr std::string_view kManifestName = "manifest";
// How many leading bytes decide the file type (a tar header block).
constexpr size_t kSniffLength = 512;

log::Entry Logger() { return log::Entry().With("_module", "aci"); }

// The operating system's text of an error number, starting lower-case as in the other error
// texts of the system ("no such file or directory").
std::string ErrnoText(int err) {
  // This is the GNU form of strerror_r: it returns the text, which may lie outside buf, so the
  // return value is used and not the buffer.
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// Sole owner of a file descriptor, with -1 for none. Moving leaves the source at -1, so one
// descriptor is never closed by two owners.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // An error of close is lost here; code that needs it, such as the file writer, calls Close
  // itself first.
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor; returns 0 or the error number of close.
  int Close() {
    if (fd_ < 0) return 0;
    // The member is cleared before the call, so a second Close returns 0 and cannot hit a number
    // that has meanwhile been given to another file.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps an empty first one from turning the result into an absolute
    // path.
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : paths::Clean(joined);
}

// The folder part of a path: for "rootfs/bin/sh" the cut after the last slash leaves
// "rootfs/bin/", which is then cleaned. A name without a slash hands an empty text to the
// cleaning.
std::string DirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  return paths::Clean(slash == std::string_view::npos ? std::string_view()
                                                      : p.substr(0, slash + 1));
}

enum class FileType { kUnknown, kText, kGzip, kBzip2, kXz, kTar };

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Control bytes that do not occur in text. Tab, line feed, form feed, carriage return and escape
// (0x1B) are left out on purpose by the gaps between the ranges, and bytes from 0x80 up count as
// text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool IsSpaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Content sniffing as web servers do it: a head without binary bytes is plain text unless it
// starts like a markup document or one of the well-known media formats made of printable bytes.
bool IsPlainText(std::string_view head) {
  size_t ws = 0;
  while (ws < head.size() && IsSpaceByte(static_cast<unsigned char>(head[ws]))) ++ws;
  // Only the markup checks skip leading blanks; the media formats below must start at the very
  // first byte.
  std::string_view body = head.substr(ws);
  static constexpr std::array<std::string_view, 17> kHtml = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view tag : kHtml) {
    // A tag counts only when a blank or ">" follows it, so there must be one byte more than the
    // tag. For "<pre>" the tag "<P" matches, but the next byte is "r", and the head is not taken
    // for markup on that account.
    if (body.size() <= tag.size()) continue;
    bool match = true;
    for (size_t k = 0; k < tag.size() && match; ++k) {
      char c = body[k];
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      match = c == tag[k];
    }
    char next = body[tag.size()];
    if (match && (next == ' ' || next == '>')) return false;
  }
  if (HasPrefix(body, "<?xml")) return false;
  static constexpr std::array<std::string_view, 12> kPrintableMagic = {
      "%PDF-", "%!PS-Adobe-", "GIF87a", "GIF89a", "BM",   ".snd",
      "ID3",   "wOFF",        "wOF2",   "OTTO",   "ttcf", "\xFE\xFF"};
  for (std::string_view magic : kPrintableMagic) {
    if (HasPrefix(head, magic)) return false;
  }
  if (HasPrefix(head, "\xFF\xFE")) return false;
  // These containers name their content at offset 8, after a four-byte tag and a four-byte length,
  // so 12 bytes are needed to decide.
  if (head.size() >= 12 && HasPrefix(head, "RIFF")) {
    std::string_view kind = head.substr(8, 4);
    if (kind == "WAVE" || kind == "AVI ") return false;
  }
  if (head.size() >= 12 && HasPrefix(head, "FORM") && head.substr(8, 4) == "AIFF") return false;
  for (unsigned char c : head) {
    if (IsBinaryByte(c)) return false;
  }
  return true;
}

// The compression signatures come before the text check because "BZh" is printable and could
// otherwise pass as text. The caller turns both text and unknown content into an error.
FileType DetectFileType(std::string_view head) {
  if (HasPrefix(head, "\x1f\x8b")) return FileType::kGzip;
  if (HasPrefix(head, "BZh")) return FileType::kBzip2;
  // The literal is split because a hex escape would swallow the following "7" as a further digit.
  // The length 6 is given so that the closing zero byte belongs to the signature.
  if (HasPrefix(head, std::string_view("\xfd"
                                       "7zXZ\x00",
                                       6)))
    return FileType::kXz;
  // A tar header holds "ustar" at offset 257, so the five bytes end at 262. A shorter file is
  // never taken for a tar archive.
  if (head.size() > 262 && head.substr(257, 5) == "ustar") return FileType::kTar;
  if (IsPlainText(head)) return FileType::kText;
  return FileType::kUnknown;
}

// Finds `file` in the folders of PATH. A match in a relative folder (or an empty PATH element,
// which means the working folder) is refused rather than run.
Result<std::string> LookPath(std::string_view file) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t i = 0;
  while (!path.empty()) {
    // With PATH "/bin::/usr/bin" the rounds yield "/bin", an empty element and "/usr/bin". The
    // empty one becomes "." and is refused below if the file is found there.
    size_t j = path.find(':', i);
    std::string_view dir = path.substr(i, j == std::string_view::npos ? path.npos : j - i);
    if (dir.empty()) dir = ".";
    std::string candidate = JoinPath({dir, file});
    struct stat st;
    // The access test uses the effective user, as the later exec does, where plain access would
    // use the real one. Folders are excluded first because they often carry the execute bit too.
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      if (dir.front() != '/') {
        return Failf("exec: \"{}\": cannot run executable found relative to current directory",
                     file);
      }
      return candidate;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return Failf("exec: \"{}\": executable file not found in $PATH", file);
}

// Moves a descriptor above the standard ones so that placing it on 0, 1 or 2 in a child cannot
// clobber another one.
Result<Fd> AboveStdio(int fd) {
  // This makes a duplicate and leaves the original open, so both have to be closed by their
  // owners.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Failf("dup: {}", ErrnoText(errno));
  return Fd(moved);
}

// The host's xz program decompressing the package: its standard input is the package file, its
// standard output a pipe we read the tar stream from.
class XzProcess {
 public:
  static Result<std::unique_ptr<XzProcess>> Start(int package_fd) {
    auto exe = LookPath("xz");
    if (!exe) return Failf("couldn't find xz executable: {}", exe.error().Text());
    int p[2];
    // Close-on-exec keeps the child from inheriting the read end. If it held one itself, closing
    // ours would never break the pipe for it.
    if (::pipe2(p, O_CLOEXEC) != 0) return Failf("pipe: {}", ErrnoText(errno));
    Fd read_end(p[0]);
    Fd write_end(p[1]);
    auto in = AboveStdio(package_fd);
    if (!in) return Fail(in.error());
    auto out = AboveStdio(write_end.get());
    if (!out) return Fail(out.error());
    // No write end may stay open in this process, or the reader would never see the end of the
    // stream. The moved copy goes when this function returns.
    write_end.Close();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy shares its file offset with the package descriptor, so xz starts wherever that
    // stands. It is still at the beginning because the type check reads with pread.
    posix_spawn_file_actions_adddup2(&actions, in->get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out->get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // the daemon ignores it; xz should stop on a closed pipe
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    // The child would otherwise inherit the calling thread's signal mask, and a blocked SIGPIPE
    // would not end it.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The two signal sets take effect only when their flags are set here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string a0 = *exe;
    std::string a1 = "--decompress";
    std::string a2 = "--stdout";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number and does not promise to set errno, hence rc in the
    // text. The descriptors are closed by their owners on this path.
    if (rc != 0) return Failf("fork/exec {}: {}", *exe, ErrnoText(rc));
    auto proc = std::unique_ptr<XzProcess>(new XzProcess());
    proc->pid_ = pid;
    proc->out_ = std::move(read_end);
    return proc;
  }

  XzProcess(const XzProcess&) = delete;
  XzProcess& operator=(const XzProcess&) = delete;
  ~XzProcess() { Finish(); }

  int fd() const { return out_.get(); }

  // Closes our end of the pipe (a still-writing xz then ends on the broken pipe) and reaps the
  // process. Returns "exit status N" when xz itself reported a failure.
  std::optional<std::string> Finish() {
    // The order matters: an xz blocked on a full pipe would never exit, and waiting for it first
    // would hang.
    out_.Close();
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      // Clearing the process id makes further calls, including the one from the destructor, return
      // the stored result without waiting again.
      pid_ = -1;
      // An end by signal is not counted as a failure, since the broken pipe caused by our own
      // close ends xz that way.
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        failure_ = fmt::format("exit status {}", WEXITSTATUS(status));
      }
    }
    return failure_;
  }

 private:
  XzProcess() = default;
  pid_t pid_ = -1;
  Fd out_;
  std::optional<std::string> failure_;
};

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

std::string ArchiveErrorText(archive* a) {
  // libarchive returns null when it has recorded no message, and a string must not be built from
  // null.
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// Removes a folder tree without following symbolic links. Best effort.
void RemoveContents(int dir_fd) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and the caller's stays open for the unlinkat calls below.
  int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  // The names are collected before anything is removed, because removing entries while reading a
  // folder may change what readdir returns.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    // This removes files and also links themselves, not their targets. Linux answers EISDIR for a
    // folder, the one case that goes on to the recursion; entries with other errors are left in
    // place.
    if (::unlinkat(dir_fd, n.c_str(), 0) == 0 || errno != EISDIR) continue;
    Fd sub(::openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) continue;
    RemoveContents(sub.get());
    sub.Close();
    ::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR);
  }
}

void RemoveAll(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.valid()) RemoveContents(d.get());
  d.Close();
  // Whatever could not be removed inside shows up here as a folder that is not empty, so this one
  // warning stands for the whole tree. A folder already gone counts as removed.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    Logger()
        .With("directory", dir)
        .WithError(Errorf("remove {}: {}", dir, ErrnoText(errno)))
        .Warn("Removing temporary directory failed");
  }
}

// Splits a cleaned relative path: "rootfs/bin" gives "rootfs" and "bin", and "." gives nothing,
// since it means the root itself. The views point into the argument, which must outlive them.
std::vector<std::string_view> SplitComponents(std::string_view rel) {
  std::vector<std::string_view> out;
  if (rel == ".") return out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// After openat(dir, name, O_DIRECTORY | O_NOFOLLOW) failed: whether `name` is a symbolic link
// (the kernel reports ELOOP or ENOTDIR for one).
bool IsSymlinkAt(int dir_fd, const std::string& name, int open_errno) {
  if (open_errno != ELOOP && open_errno != ENOTDIR) return false;
  // A regular file in the middle of a path also gives ENOTDIR, so the entry itself is looked at.
  // For such a file the caller reports the ordinary error text.
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Writes archive entries below one folder. Every path is walked from the folder's descriptor one
// component at a time with O_NOFOLLOW, so a symbolic link made by an earlier entry is never
// followed.
class Unpacker {
 public:
  // The folder must be absolute, cleaned and without a trailing slash, since the prefix tests
  // compare against it literally. The descriptor must refer to that same folder.
  Unpacker(std::string dir, Fd root) : dir_(std::move(dir)), root_(std::move(root)) {}

  Result<void> Write(archive* a, archive_entry* entry);

  // The content of the first entry named "manifest", when there was one.
  const std::optional<std::string>& manifest() const { return manifest_; }
  // The target whose data could not be read from the archive, after such a failure.
  const std::optional<std::string>& read_failed() const { return read_failed_; }

 private:
  struct Walk {
    Fd dir;
    std::string base;
  };
  // Opens the folder that holds `rel` (relative to the root, cleaned). On failure returns the
  // cause text for an operation `op` on `target`.
  Result<Walk> OpenParent(std::string_view rel, std::string_view op, const std::string& target);
  Result<void> MakeDirs(std::string_view rel, const std::string& target);
  Result<void> WriteFile(archive* a, std::string_view rel, const std::string& target,
                         bool is_manifest);

  // With the folder "/tmp/tmp.abc", "/tmp/tmp.abc/x" is inside but "/tmp/tmp.abcd" is not, because
  // the byte after the prefix must be a slash.
  bool Inside(std::string_view p) const {
    return p == dir_ || (p.size() > dir_.size() && p.starts_with(dir_) && p[dir_.size()] == '/');
  }
  // Valid only for a path that passed Inside; the added 1 skips the slash after the folder.
  std::string Relative(std::string_view p) const {
    return p == dir_ ? std::string(".") : std::string(p.substr(dir_.size() + 1));
  }

  std::string dir_;
  Fd root_;
  std::optional<std::string> manifest_;
  std::optional<std::string> read_failed_;
};

// For "rootfs/bin/sh" this opens "rootfs", then "bin", and returns that descriptor with the base
// "sh". Missing folders are not created here, so an archive has to list a folder before the
// entries in it.
Result<Unpacker::Walk> Unpacker::OpenParent(std::string_view rel, std::string_view op,
                                            const std::string& target) {
  std::vector<std::string_view> parts = SplitComponents(rel);
  Walk w;
  w.base = parts.empty() ? "." : std::string(parts.back());
  if (!parts.empty()) parts.pop_back();
  // The walk starts on a duplicate, because each step closes the descriptor it replaces and the
  // root is needed again for the next entry.
  w.dir = Fd(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (!w.dir.valid()) return Failf("{} {}: {}", op, target, ErrnoText(errno));
  std::string walked = dir_;
  for (std::string_view part : parts) {
    walked += '/';
    walked += part;
    std::string name(part);
    int next = ::openat(w.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved at once, since the check for a link makes another system call that can overwrite
      // errno.
      int err = errno;
      if (IsSymlinkAt(w.dir.get(), name, err)) {
        return Failf("{} {}: {} is a symbolic link, refusing to write through it", op, target,
                     walked);
      }
      return Failf("{} {}: {}", op, target, ErrnoText(err));
    }
    w.dir = Fd(next);
  }
  return w;
}

// Creates every missing folder along the path, unlike OpenParent, and then enters it. For the root
// itself there are no components and nothing happens.
Result<void> Unpacker::MakeDirs(std::string_view rel, const std::string& target) {
  Fd cur(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return Failf("mkdir {}: {}", target, ErrnoText(errno));
  std::string walked = dir_;
  for (std::string_view part : SplitComponents(rel)) {
    walked += '/';
    walked += part;
    std::string name(part);
    // An existing name is accepted here whatever it is; the open that follows rejects it if it is
    // a file or a link.
    if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Failf("mkdir {}: {}", target, ErrnoText(errno));
    }
    int next = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      if (IsSymlinkAt(cur.get(), name, err)) {
        return Failf("mkdir {}: {} is a symbolic link, refusing to write through it", target,
                     walked);
      }
      return Failf("mkdir {}: {}", target, ErrnoText(err));
    }
    cur = Fd(next);
  }
  return {};
}

Result<void> Unpacker::WriteFile(archive* a, std::string_view rel, const std::string& target,
                                 bool is_manifest) {
  auto walk = OpenParent(rel, "open", target);
  if (!walk) return Failf("Error creating file: {}\n{}", target, walk.error().Text());
  // The walk covers the folders and O_NOFOLLOW covers the last component. A later entry with the
  // same path truncates the file and replaces its content.
  Fd out(::openat(walk->dir.get(), walk->base.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) {
    if (errno == ELOOP) {
      return Failf(
          "Error creating file: {}\nopen {}: is a symbolic link, refusing to write through "
          "it",
          target, target);
    }
    return Failf("Error creating file: {}\nopen {}: {}", target, target, ErrnoText(errno));
  }
  std::string captured;
  std::array<char, 64 * 1024> buf;
  while (true) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // Set only when reading from the archive failed, not on a write error. Unpack uses it to
      // decide whether xz may be the cause.
      read_failed_ = target;
      return Failf("Error copying file: {}\n{}", target, ArchiveErrorText(a));
    }
    if (is_manifest) captured.append(buf.data(), static_cast<size_t>(n));
    size_t done = 0;
    // write may take fewer bytes than offered, so the rest is offered again from where it stopped.
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Failf("Error copying file: {}\nwrite {}: {}", target, target, ErrnoText(errno));
      }
      done += static_cast<size_t>(w);
    }
  }
  // The mode given at creation is reduced by the umask; setting it on the open file gives exactly
  // 0755. The mode stored in the archive is not used.
  if (::fchmod(out.get(), 0755) != 0) {
    return Failf("Error changing file permissions: {}\nchmod {}: {}", target, target,
                 ErrnoText(errno));
  }
  // Some file systems report a failed write only on close, so the entry succeeds only once this
  // has returned 0.
  if (int err = out.Close(); err != 0) {
    return Failf("Error copying file: {}\nclose {}: {}", target, target, ErrnoText(err));
  }
  if (is_manifest) manifest_ = std::move(captured);
  return {};
}

// Checks where an entry leads before anything is created, then handles files, links and folders.
// Any other type ends the whole extraction with an error.
Result<void> Unpacker::Write(archive* a, archive_entry* entry) {
  const char* raw_name = archive_entry_pathname(entry);
  // The first call can return null when the name cannot be expressed in the current locale, so the
  // UTF-8 form is tried next.
  if (raw_name == nullptr) raw_name = archive_entry_pathname_utf8(entry);
  std::string name = paths::Clean(raw_name ? raw_name : "");
  std::string target = JoinPath({dir_, name});
  // The comparison is made on the joined and cleaned path: an entry "../x" under "/tmp/tmp.abc"
  // becomes "/tmp/x" and is refused.
  if (!Inside(target)) {
    return Failf("Error untarring file: {}\nthe entry's path leads outside {}", name, dir_);
  }
  std::string rel = Relative(target);
  // The name is compared after cleaning, so "./manifest" counts as well. Only the first such entry
  // supplies the text; later ones are still written to disk.
  bool is_manifest = name == kManifestName && !manifest_.has_value();

  int type;
  // Asked first, because a hard link entry can also carry the type of a regular file and would
  // then be written as one.
  if (archive_entry_hardlink(entry) != nullptr) {
    type = '1';
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        type = '0';
        break;
      case AE_IFLNK:
        type = '2';
        break;
      case AE_IFCHR:
        type = '3';
        break;
      case AE_IFBLK:
        type = '4';
        break;
      case AE_IFDIR:
        type = '5';
        break;
      case AE_IFIFO:
        type = '6';
        break;
      default:
        type = 0;
        break;
    }
  }

  switch (type) {
    case '0':
      return WriteFile(a, rel, target, is_manifest);
    case '2': {
      const char* raw_link = archive_entry_symlink(entry);
      if (raw_link == nullptr) raw_link = archive_entry_symlink_utf8(entry);
      std::string link = paths::Clean(raw_link ? raw_link : "");
      // Links are made absolute inside the folder, so they can be checked once, here.
      std::string link_text = JoinPath({dir_, DirPath(name), link});
      // For the entry "rootfs/bin/sh", the target "busybox" becomes "rootfs/bin/busybox" below the
      // folder and passes. The target "../../../x" climbs one level above the folder and is
      // refused.
      if (!Inside(link_text)) {
        return Failf("Error creating symlink: name: {} Linkname: {} \nlink target {} is outside {}",
                     name, link, link_text, dir_);
      }
      auto walk = OpenParent(rel, fmt::format("symlink {}", link_text), target);
      if (!walk) {
        return Failf("Error creating symlink: name: {} Linkname: {} \n{}", name, link,
                     walk.error().Text());
      }
      if (::symlinkat(link_text.c_str(), walk->dir.get(), walk->base.c_str()) != 0) {
        return Failf("Error creating symlink: name: {} Linkname: {} \nsymlink {} {}: {}", name,
                     link, link_text, target, ErrnoText(errno));
      }
      // A link or folder named "manifest" counts as the first manifest with an empty text, so the
      // parser gets that and the "missing manifest" error does not arise.
      if (is_manifest) manifest_ = std::string();
      return {};
    }
    case '5': {
      auto made = MakeDirs(rel, target);
      if (!made) return Failf("Error making directory: {}\n{}", target, made.error().Text());
      if (is_manifest) manifest_ = std::string();
      return {};
    }
    default:
      // The type is an int, so the text shows its number: 49 for a hard link ('1'), 54 for a FIFO
      // ('6') and 0 for a type not listed above.
      return Failf("Error untarring file (type: {}): {}", type, name);
  }
}

// The decompressed tar stream of a package: the file itself, a libarchive filter over it, or the
// output of xz.
struct TarStream {
  ArchivePtr archive;
  std::unique_ptr<XzProcess> xz;

  // An error reading the stream: when xz failed, its failure is the cause.
  std::string Cause() {
    // The text is taken first, but a failure of xz replaces it: a truncated tar stream is then
    // only the consequence of xz having stopped.
    std::string text = ArchiveErrorText(archive.get());
    if (xz) {
      if (auto failure = xz->Finish()) return *failure;
    }
    return text;
  }
};

Result<TarStream> OpenTarStream(int fd) {
  std::string head(kSniffLength, '\0');
  ssize_t n;
  do {
    // pread leaves the file offset alone, so libarchive or xz still reads the package from its
    // first byte.
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Failf("read: {}", ErrnoText(errno));
  // The head shrinks to what was read. An empty file leaves an empty head, which holds no binary
  // byte, counts as text and ends in the error for that type.
  head.resize(static_cast<size_t>(n));

  TarStream s;
  s.archive.reset(archive_read_new());
  if (!s.archive) return Fail("out of memory");
  archive_read_support_format_tar(s.archive.get());
  // The reader takes the package file directly unless xz stands in between; then it reads the
  // pipe.
  int source = fd;
  switch (DetectFileType(head)) {
    case FileType::kGzip:
      archive_read_support_filter_gzip(s.archive.get());
      break;
    case FileType::kBzip2:
      archive_read_support_filter_bzip2(s.archive.get());
      break;
    case FileType::kXz: {
      auto xz = XzProcess::Start(fd);
      if (!xz) return Fail(xz.error());
      // The process is kept in the result because the pipe's descriptor belongs to it and must
      // stay open for as long as the archive is read.
      s.xz = std::move(*xz);
      source = s.xz->fd();
      break;
    }
    case FileType::kTar:
      break;
    case FileType::kUnknown:
      return Fail("error: unknown image filetype");
    case FileType::kText:
      return Fail("no type returned from DetectFileType?");
  }
  if (archive_read_open_fd(s.archive.get(), source, 64 * 1024) != ARCHIVE_OK) {
    return Failf("Error iterating through tar file\n{}", s.Cause());
  }
  return s;
}

Result<std::string> MakeTempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env ? paths::Clean(env) : "/tmp";
  // Link targets are written as absolute paths into this folder; a relative TMPDIR would make
  // them resolve from wherever the link sits.
  if (base.front() != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Failf("getwd: {}", ErrnoText(errno));
    // getcwd ends its text with a zero byte, and the string must be cut there before more is
    // appended.
    cwd.resize(std::strlen(cwd.c_str()));
    base = JoinPath({cwd, base});
  }
  std::string tmpl = JoinPath({base, "tmp.XXXXXX"});
  // mkdtemp replaces the six X in place and creates the folder for the owner alone, so tmpl holds
  // the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Failf("mkdir {}: {}", tmpl, ErrnoText(errno));
  return tmpl;
}

// Unpacks the stream into `dir` and returns the manifest's text.
Result<std::string> Unpack(TarStream& stream, const std::string& dir) {
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return Failf("open {}: {}", dir, ErrnoText(errno));
  Unpacker unpacker(dir, std::move(root));
  archive* a = stream.archive.get();
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so it is unpacked; every other code ends the
    // extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Failf("Error iterating through tar file\n{}", stream.Cause());
    }
    auto written = unpacker.Write(a, entry);
    if (!written) {
      // A short read of an entry's data may be xz failing underneath.
      if (stream.xz && unpacker.read_failed()) {
        // Ends xz and asks for its exit status, which replaces libarchive's text. If xz reported
        // no failure, the error from the writer stands.
        if (auto failure = stream.xz->Finish()) {
          return Failf("Error copying file: {}\n{}", *unpacker.read_failed(), *failure);
        }
      }
      return Fail(written.error());
    }
  }
  // Known only after the last entry, since the manifest may come anywhere in the archive.
  if (!unpacker.manifest()) return Fail("missing manifest");
  return *unpacker.manifest();
}

Result<Extracted> ExtractFrom(int fd) {
  auto stream = OpenTarStream(fd);
  if (!stream) return Fail(stream.error());
  auto dir = MakeTempDir();
  if (!dir) return Fail(dir.error());
  Logger().With("directory", *dir).Debug("Extracting archive to temporary directory");

  // A failed package leaves nothing behind: the caller only owns the folder on success.
  auto manifest_text = Unpack(*stream, *dir);
  // The reader is released while the pipe it reads from is still open; xz is ended and reaped
  // after it, whether or not the unpacking worked.
  stream->archive.reset();
  if (stream->xz) stream->xz->Finish();
  if (!manifest_text) {
    RemoveAll(*dir);
    return Fail(manifest_text.error());
  }
  auto manifest = ParseImageManifest(*manifest_text);
  if (!manifest) {
    RemoveAll(*dir);
    return Fail(manifest.error());
  }
  // The path returned is the "rootfs" folder inside the temporary one, so a caller that cleans up
  // has to remove its parent to get rid of everything.
  return Extracted{JoinPath({*dir, "rootfs"}), std::move(*manifest)};
}

}  // namespace

Result<Extracted> Extract(std::string_view path) {
  std::string p(path);
  Fd file(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Failf("open {}: {}", p, ErrnoText(errno));
  auto result = ExtractFrom(file.get());
  // The package was only read, so an error on closing it is logged and the result stands, be it a
  // success or a failure.
  if (int err = file.Close(); err != 0) {
    Logger()
        .WithError(Errorf("close {}: {}", p, ErrnoText(err)))
        .With("function", "Extract")
        .Error("deferred closing failed");
  }
  return result;
}

}  // namespace zelk::pkg::aci
