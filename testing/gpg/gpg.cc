#include "testing/gpg/gpg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

extern char** environ;  // NOLINT: POSIX declares it nowhere in a header

namespace zelk::testing::gpg {
namespace {

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "testing/gpg: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

std::string NameOf(std::string_view assignment) {
  return std::string(assignment.substr(0, assignment.find('=')));
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& o : env_overrides) replaced |= NameOf(entry) == NameOf(o);
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const std::string& o : env_overrides) env_store.push_back(o);
  std::vector<char*> envp;
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) Die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    r.err = fmt::format("cannot run {}: {}", argv[0], std::strerror(rc));
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

GpgHome::GpgHome() {
  // gpg-agent's socket lives in the home; keep its path short.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp && std::strlen(tmp) < 60 ? tmp : "/tmp";
  std::string tmpl = base + "/zelk-gpg-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die(fmt::format("mkdtemp: {}", std::strerror(errno)));
  home_ = tmpl;
}

GpgHome::~GpgHome() {
  Run({"gpgconf", "--kill", "all"}, {"GNUPGHOME=" + home_});
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::string GpgHome::Gpg(std::vector<std::string> args) const {
  std::vector<std::string> argv = {"gpg",      "--batch",      "--no-tty", "--pinentry-mode",
                                   "loopback", "--passphrase", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv, {"GNUPGHOME=" + home_});
  if (r.status != 0) {
    std::string cmd;
    for (const std::string& a : argv) cmd += a + " ";
    Die(fmt::format("{}failed with status {}:\n{}", cmd, r.status, r.err));
  }
  return r.out;
}

std::string GpgHome::GenerateKey(std::string_view user_id, bool signing_subkey) {
  Gpg({"--quick-generate-key", std::string(user_id), "rsa2048", signing_subkey ? "cert" : "sign",
       "never"});
  std::string listing = Gpg({"--with-colons", "--list-keys", "=" + std::string(user_id)});
  // The first "fpr" record after "pub" is the primary key's.
  size_t at = listing.find("\nfpr:");
  if (at == std::string::npos) Die("no fingerprint in gpg's key listing");
  size_t end = listing.find('\n', at + 1);
  std::string record = listing.substr(at + 1, end - at - 1);
  std::string fpr = record.substr(std::string("fpr:::::::::").size());
  fpr = fpr.substr(0, fpr.find(':'));
  if (signing_subkey) Gpg({"--quick-add-key", fpr, "rsa2048", "sign", "never"});
  return fpr;
}

void GpgHome::AddUserId(std::string_view fingerprint, std::string_view user_id) {
  Gpg({"--quick-add-uid", std::string(fingerprint), std::string(user_id)});
}

std::string GpgHome::ExportPublic(std::string_view fingerprint, bool armor) const {
  std::vector<std::string> args = {"--export"};
  if (armor) args.push_back("--armor");
  args.emplace_back(fingerprint);
  return Gpg(args);
}

std::string GpgHome::ExportSecret(std::string_view fingerprint, bool armor) const {
  std::vector<std::string> args = {"--export-secret-keys"};
  if (armor) args.push_back("--armor");
  args.emplace_back(fingerprint);
  return Gpg(args);
}

std::string GpgHome::SignDetached(std::string_view fingerprint, const std::string& file,
                                  bool armor) const {
  std::vector<std::string> args = {"--yes", "--local-user", std::string(fingerprint),
                                   "--detach-sign"};
  if (armor) args.push_back("--armor");
  args.insert(args.end(), {"--output", "-", file});
  return Gpg(args);
}

}  // namespace zelk::testing::gpg
