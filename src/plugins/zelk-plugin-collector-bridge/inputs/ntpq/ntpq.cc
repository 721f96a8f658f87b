#include "plugins/zelk-plugin-collector-bridge/inputs/ntpq/ntpq.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

extern char** environ;

namespace zelk::plugins::bridge::inputs::ntpq {

using namespace std::chrono_literals;

const toml::Type& TomlType(toml::Tag<Settings>) {
  static const toml::Type& t =
      toml::Record<Settings>("ntpq.NTPQ")
          .Field("DNSLookup", &Settings::dns_lookup, {.toml = "dns_lookup"})
          .Done();
  return t;
}

namespace {

constexpr size_t kMaxOutput = 4 << 20;

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// "45", "5m", "2h", "3d" in seconds.
bool ParseSpan(std::string_view s, int64_t& out) {
  int64_t mul = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'm':
        mul = 60;
        break;
      case 'h':
        mul = 3600;
        break;
      case 'd':
        mul = 86400;
        break;
      default:
        break;
    }
    if (mul != 1) s.remove_suffix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = n * mul;
  return true;
}

bool ParseFloat(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<std::string> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return Fail("no program to run");
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Fail(fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc)));
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[8192];
    const ssize_t got = ::read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < kMaxOutput) out.append(buf, static_cast<size_t>(got));
  }
  ::close(pipefd[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    return Fail(fmt::format("{} did not finish within {}ms", argv[0], timeout.count()));
  if (WIFSIGNALED(status)) return Fail(fmt::format("{}: signal: {}", argv[0], WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) {
    return Fail(fmt::format("{}: exit status {}", argv[0], WEXITSTATUS(status)));
  }
  return out;
}

Ntpq::Ntpq() : command_([](const std::vector<std::string>& argv) { return Run(argv, 10s); }) {}

void ReportPeers(std::string_view text, Accumulator& acc) {
  std::vector<std::string_view> header;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (header.empty()) {
      auto w = Words(line);
      if (!w.empty() && w[0] == "remote") header = std::move(w);
      continue;
    }
    if (line.empty() || line.starts_with("===")) continue;
    Tags tags;
    if (std::string_view("*#o+x.-").find(line[0]) != std::string_view::npos) {
      tags["state_prefix"] = std::string(1, line[0]);
      line.remove_prefix(1);
    } else if (line[0] == ' ') {
      line.remove_prefix(1);
    }
    const auto w = Words(line);
    if (w.size() != header.size()) continue;
    Fields fields;
    for (size_t i = 0; i < w.size(); ++i) {
      const std::string_view col = header[i];
      const std::string_view v = w[i];
      int64_t n = 0;
      double d = 0;
      if (col == "remote" || col == "refid") {
        tags[std::string(col)] = std::string(v);
      } else if (col == "t") {
        tags["type"] = std::string(v);
      } else if (col == "st") {
        if (ParseSpan(v, n)) fields["stratum"] = n;
      } else if (col == "when" || col == "poll") {
        if (ParseSpan(v, n)) fields[std::string(col)] = n;
      } else if (col == "reach") {
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 8);
        if (ec == std::errc() && end == v.data() + v.size()) fields["reach"] = n;
      } else if (col == "delay" || col == "offset" || col == "jitter" || col == "disp") {
        if (ParseFloat(v, d)) fields[std::string(col)] = d;
      }
    }
    if (!tags.contains("remote")) continue;
    acc.AddFields("ntpq", std::move(fields), std::move(tags));
  }
}

Result<void> Ntpq::Gather(Accumulator& acc) {
  std::vector<std::string> argv{"ntpq", "-p"};
  if (!settings_.dns_lookup) argv.push_back("-n");
  // A failed run is an error of this collection only: the next one runs ntpq again.
  auto out = command_(argv);
  if (!out) {
    acc.AddError(out.error());
    return {};
  }
  ReportPeers(*out, acc);
  return {};
}

}  // namespace zelk::plugins::bridge::inputs::ntpq
