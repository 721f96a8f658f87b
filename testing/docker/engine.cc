/*
 * Runs a private dockerd under a temporary folder and drives it through the docker command line.
 * Start checks the prerequisites, lays out a small root filesystem, launches dockerd and imports
 * that filesystem as the image; `usable_` turns true only after the last step, and until then
 * `why_` carries the reason. Container calls are turned into arguments for Docker, which runs the
 * client and makes a non-zero exit status an error. StopDaemon and StartDaemon replace the process
 * but keep the folder, so the data outlives a restart.
 */
#include "testing/docker/engine.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "testing/process/process.h"

namespace zelk::testing::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks through PATH in order and gives the first executable match. Empty entries are skipped, so
// "/a::/b" tries /a and then /b; the fixed list serves only when PATH is unset, not when it is
// empty.
std::optional<std::string> OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> Busybox() {
  for (const char* p : {"/bin/busybox", "/usr/bin/busybox"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return OnPath("busybox");
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

struct Engine::Daemon {
  process::Process dockerd;
};

// The local static is initialized once even when threads race to it. A failed Start still yields
// an engine, one whose usable() is false.
Engine* Engine::Shared() {
  // Destroyed at the program's end, which stops the engine.
  static std::unique_ptr<Engine> engine = [] {
    std::unique_ptr<Engine> e(new Engine());
    e->Start();
    return e;
  }();
  return engine.get();
}

void Engine::Start() {
  if (::geteuid() != 0) {
    why_ = "the Docker Engine tests run as root only";
    return;
  }
  auto dockerd = OnPath("dockerd");
  auto client = OnPath("docker");
  auto busybox = Busybox();
  if (!dockerd || !client || !busybox) {
    why_ = "dockerd, docker or busybox (busybox-static) is not installed";
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "zelk-dockerd-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the string must be modifiable.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why_ = fmt::format("cannot make a folder for dockerd: {}", std::strerror(errno));
    return;
  }
  // Set only once the folder exists, because the destructor removes whatever a non-empty `dir_`
  // names.
  dir_ = tmpl;
  // Must be set before Launch, whose readiness check goes through Docker, and Docker refuses an
  // empty `socket_`.
  socket_ = dir_ + "/d.sock";
  std::error_code ec;
  fs::create_directories(dir_ + "/rootfs/bin", ec);
  fs::copy_file(*busybox, dir_ + "/rootfs/bin/busybox", ec);
  for (const char* tool : {"sh", "sleep", "cat", "echo", "ls", "true", "ps"}) {
    // The link target is relative, so inside the container it resolves to the busybox beside it in
    // /bin.
    fs::create_symlink("busybox", dir_ + "/rootfs/bin/" + tool, ec);
  }
  dockerd_ = *dockerd;
  if (auto up = Launch(); !up) {
    why_ = up.error().Text();
    return;
  }
  // The arguments after the script become $0 to $3: root filesystem, client, socket and image
  // name. Passing them this way spares quoting them in the script. The pipeline's status is that
  // of the import, its last command.
  auto imported =
      process::Run({"sh", "-c", "tar -C \"$0\" -c . | \"$1\" -H \"unix://$2\" import - \"$3\"",
                    dir_ + "/rootfs", *client, socket_, kImage},
                   {}, 120s);
  if (!imported || imported->status != 0) {
    why_ =
        "cannot import the busybox image: " + (imported ? imported->err : imported.error().Text());
    return;
  }
  // Last on purpose: Run and RunWith need the image, not just a dockerd that answers.
  usable_ = true;
}

Result<void> Engine::Launch() {
  // Its own data root, exec root, socket and pidfile keep this dockerd apart from one the machine
  // may already run.
  std::vector<std::string> argv = {dockerd_,
                                   "--bridge=none",
                                   "--iptables=false",
                                   "--data-root",
                                   dir_ + "/data",
                                   "--exec-root",
                                   dir_ + "/exec",
                                   "-H",
                                   "unix://" + socket_,
                                   "--pidfile",
                                   dir_ + "/d.pid"};
  // A test program that dies without its destructors (a sanitizer's report, a crash) takes its
  // engine along: dockerd gets SIGTERM when the thread that started it ends.
  if (auto setpriv = OnPath("setpriv")) {
    // setpriv sets the signal and then replaces itself with dockerd, so the spawned process is
    // dockerd itself and Signal and Wait reach it directly. The "--" keeps dockerd's flags from
    // being read as setpriv's.
    argv.insert(argv.begin(), {*setpriv, "--pdeathsig", "TERM", "--"});
  }
  auto p = process::Process::Spawn(
      argv, {.env = {}, .stderr_mode = process::StderrMode::kCapture, .search_path = false});
  if (!p) return Fail("cannot start dockerd: " + p.error().Text());
  daemon_ = std::make_unique<Daemon>(Daemon{std::move(*p)});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool up = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asking for the server's version fails until dockerd answers on the socket. One try may take
    // 10 s, so the last can run past the deadline.
    if (auto v = Docker({"version", "--format", "{{.Server.Version}}"}, 10s); v) {
      up = true;
      break;
    }
    if (daemon_->dockerd.Wait(0ms)) break;  // it ended
    std::this_thread::sleep_for(100ms);
  }
  if (!up) return Fail("dockerd did not answer within 60 s: " + daemon_->dockerd.Stderr());
  return {};
}

Result<void> Engine::StopDaemon() {
  // A second stop in a row fails, with "the engine is not running" since `why_` is empty by then,
  // whereas StartDaemon on a running engine succeeds and does nothing.
  if (!usable_ || !daemon_) return Fail(why_.empty() ? "the engine is not running" : why_);
  daemon_->dockerd.Signal(SIGTERM);
  if (!daemon_->dockerd.Wait(20s)) daemon_->dockerd.Kill();
  // An empty `daemon_` is how StartDaemon knows it has to launch again.
  daemon_.reset();
  return {};
}

Result<void> Engine::StartDaemon() {
  if (!usable_) return Fail(why_);
  if (daemon_) return {};
  return Launch();
}

Result<std::string> Engine::Docker(const std::vector<std::string>& args,
                                   std::chrono::seconds timeout) {
  // Tests `socket_` rather than `usable_`, because Launch and the image import come before the
  // engine counts as usable and Launch already needs this call.
  if (socket_.empty()) return Fail(why_);
  std::vector<std::string> argv = {"docker", "-H", "unix://" + socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = process::Run(argv, {}, timeout);
  if (!out) return Fail(out.error());
  if (out->status != 0) {
    return Failf("docker {} ended with status {}: {}", args.empty() ? "" : args[0], out->status,
                 Trimmed(out->err));
  }
  return Trimmed(out->out);
}

Result<std::string> Engine::Run(const std::string& name, const std::vector<std::string>& command) {
  if (!usable_) return Fail(why_);
  // Whatever follows the image name is the container's command, so options have to come before
  // kImage. With -d the client prints the container's identifier, which Docker returns trimmed.
  std::vector<std::string> args = {"run", "-d", "--network", "none", "--name", name, kImage};
  args.insert(args.end(), command.begin(), command.end());
  return Docker(args);
}

Result<std::string> Engine::RunWith(const std::string& name, const RunOptions& options,
                                    const std::vector<std::string>& command) {
  if (!usable_) return Fail(why_);
  std::vector<std::string> args = {"run", "-d", "--network", "none", "--name", name};
  for (const auto& e : options.env) args.insert(args.end(), {"-e", e});
  for (const auto& l : options.labels) args.insert(args.end(), {"--label", l});
  if (options.tty) args.push_back("-t");
  if (!options.log_driver.empty()) args.insert(args.end(), {"--log-driver", options.log_driver});
  if (!options.memory.empty()) args.insert(args.end(), {"--memory", options.memory});
  // Zero or an empty string leaves the flag out altogether, so the engine's own default holds.
  if (options.pids_limit > 0) {
    args.insert(args.end(), {"--pids-limit", std::to_string(options.pids_limit)});
  }
  if (options.cpu_shares > 0) {
    args.insert(args.end(), {"--cpu-shares", std::to_string(options.cpu_shares)});
  }
  if (!options.cpuset_cpus.empty()) args.insert(args.end(), {"--cpuset-cpus", options.cpuset_cpus});
  args.push_back(kImage);
  args.insert(args.end(), command.begin(), command.end());
  return Docker(args);
}

Result<void> Engine::Remove(const std::string& id_or_name) {
  auto r = Docker({"rm", "-f", id_or_name});
  if (!r) return Fail(r.error());
  return {};
}

Engine::~Engine() {
  if (daemon_) {
    if (usable_) {
      // Containers are removed while dockerd still runs, since the client can do it only through
      // the daemon.
      if (auto ids = Docker({"ps", "-aq"}); ids && !ids->empty()) {
        std::vector<std::string> args = {"rm", "-f"};
        size_t at = 0;
        while (at < ids->size()) {
          size_t nl = ids->find('\n', at);
          // For "ab\ncd" the first round takes "ab" and moves to 3; the second finds no newline,
          // takes the rest, "cd", and ends the loop. Docker trimmed the final newline, so no empty
          // identifier follows.
          args.push_back(ids->substr(at, nl == std::string::npos ? nl : nl - at));
          at = nl == std::string::npos ? ids->size() : nl + 1;
        }
        (void)Docker(args);
      }
    }
    daemon_->dockerd.Signal(SIGTERM);
    if (!daemon_->dockerd.Wait(20s)) {
      std::cerr << "dockerd did not stop within 20 s; killing it\n";
      daemon_->dockerd.Kill();
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // Comes after dockerd has been stopped, as its data, socket and pidfile live in this folder.
    fs::remove_all(dir_, ec);
  }
}

}  // namespace zelk::testing::docker
