#include "pkg/fileutils/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/paths/paths.h"

namespace zelk::pkg::fileutils {
namespace {

std::string TempRoot() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

bool Replaced(char c) {
  switch (c) {
    case ' ':
    case '&':
    case '@':
    case '%':
    case '?':
    case '!':
    case '~':
    case '=':
    case '+':
    case ':':
    case '.':
    case '/':
    case '\\':
    case '|':
    case '<':
    case '>':
    case '[':
    case ']':
    case '\'':
    case '"':
    case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<Written> WriteFile(std::string_view name, std::string_view root, std::string_view folder,
                          std::string_view data, const log::Entry& lg) {
  Written out;
  if (folder.empty()) {
    std::string base = root.empty() ? TempRoot() : std::string(root);
    std::string tmpl = paths::Join(base, std::string(kTempFolderPrefix) + "XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Fail(paths::PathError("mkdirtemp",
                                   paths::Join(base, std::string(kTempFolderPrefix) + "*"), errno));
    }
    out.folder = std::move(tmpl);
  } else {
    out.folder = std::string(folder);
  }

  out.path = paths::Join(out.folder, name);
  // The name comes from plugin files and uploads: it must stay a file inside the folder.
  auto rel = paths::Rel(out.folder, out.path);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) {
    return Failf("file name \"{}\" does not name a file inside {}", name, out.folder);
  }

  int fd = ::open(out.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(paths::PathError("open", out.path, errno));

  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(paths::PathError("write", out.path, err));
    }
    done += static_cast<size_t>(n);
  }
  lg.Debugf("wrote {} to {}", done, out.path);

  if (::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(paths::PathError("chmod", out.path, err));
  }
  if (::close(fd) != 0) {
    lg.WithError(paths::PathError("close", out.path, errno))
        .With("function", "WriteFile")
        .Error("deferred closing failed");
  }
  return out;
}

std::string SanitizeFilename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool in_run = false;
  for (char c : name) {
    // A run of replaced characters and dashes collapses into one dash.
    if (Replaced(c) || c == '-') {
      if (!in_run) out += '-';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(paths::PathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(paths::PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (max_bytes != 0 && data.size() > max_bytes) {
      ::close(fd);
      return Failf("file {} is larger than {} bytes", path, max_bytes);
    }
  }
  ::close(fd);
  return data;
}

}  // namespace zelk::pkg::fileutils
