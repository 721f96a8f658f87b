#include "plugins/zelk-plugin-collector-rabbitmq/envfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/log/log.h"

namespace zelk::plugins::rabbitmq {

namespace {

constexpr size_t kMaxFile = 1 << 20;

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '\\' || i + 1 == v.size()) {
        out += v[i];
        continue;
      }
      switch (const char c = v[++i]) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += c;
      }
    }
    return out;
  }
  if (const size_t comment = v.find(" #"); comment != std::string_view::npos) {
    v = Trim(v.substr(0, comment));
  }
  return std::string(v);
}

pkg::log::Entry Log(const std::string& path) {
  return pkg::log::Entry().With("module", "rabbitmq").With("file", path);
}

}  // namespace

std::map<std::string, std::string> ParseEnvFile(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, eq));
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) continue;
    out[std::string(name)] = Unquote(Trim(line.substr(eq + 1)));
  }
  return out;
}

void LoadEnvFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) Log(path).Warn("the environment file is a link: it is ignored");
    return;
  }
  struct stat st {};
  std::string text;
  const char* refused = nullptr;
  if (::fstat(fd, &st) != 0) {
    refused = "";
  } else if (!S_ISREG(st.st_mode)) {
    refused = "the environment file is not a regular file: it is ignored";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    refused = "the environment file belongs to another user: it is ignored";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refused = "the environment file is writable by other users: it is ignored";
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      if (text.size() + static_cast<size_t>(n) > kMaxFile) {
        refused = "the environment file is larger than 1 MiB: it is ignored";
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (refused != nullptr) {
    if (*refused != '\0') Log(path).Warn(refused);
    return;
  }
  for (const auto& [name, value] : ParseEnvFile(text)) ::setenv(name.c_str(), value.c_str(), 0);
}

}  // namespace zelk::plugins::rabbitmq
