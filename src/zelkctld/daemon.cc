#include "zelkctld/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "control/v1/control.h"
#include "control/v2/control.h"
#include "control/v2/plugin/inprocess/registry.h"
#include "core/events/pubsub_channel.h"
#include "core/events/topic_channel.h"
#include "formatters/grpclog/grpc_logger.h"
#include "formatters/log_setup.h"
#include "grpc/controlproxy/control_proxy.h"
#include "mgmt/holtc/module.h"
#include "mgmt/rest/server/api_v3.h"
#include "mgmt/rest/server/server.h"
#include "mgmt/rest/server/v1/api.h"
#include "mgmt/rest/server/v2/api.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "scheduler/scheduler.h"
#include "scheduler/workflow/workflow.h"
#include "zelk-nvutils/nvversion/nvversion.h"
#include "zelkctld/autoload.h"
#include "zelkctld/banner.h"
#include "zelkctld/config.h"
#include "zelkctld/flags.h"

namespace zelk::zelkctld {
namespace {

using core::module::coreModule;

constexpr std::string_view kAppName = "tolzelkd";
constexpr std::string_view kUsage = "The open telemetry framework";

// The process arguments, kept for the restart on SIGHUP.
std::vector<std::string>& Args() {
  static auto* args = new std::vector<std::string>();
  return *args;
}

// The early log target and the default log_path; an empty log-path flag empties it for good.
std::string& DefaultLogLocation() {
  static auto* location = new std::string(kDefaultLogLocation);
  return *location;
}

// The module list: written by `action` before the signal handling, the starts and the autoload
// thread begin; read by them afterwards.
std::mutex& ModulesMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<std::shared_ptr<coreModule>>& Modules() {
  static auto* modules = new std::vector<std::shared_ptr<coreModule>>();
  return *modules;
}
std::vector<std::shared_ptr<coreModule>> ModulesCopy() {
  std::lock_guard lock(ModulesMutex());
  return Modules();
}
void AppendModule(std::shared_ptr<coreModule> m) {
  std::lock_guard lock(ModulesMutex());
  Modules().push_back(std::move(m));
}

[[noreturn]] void ExitNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The REST server as a module of the list.
class restModule final : public coreModule {
 public:
  explicit restModule(std::shared_ptr<mgmt::rest::server::Server> srv) : srv_(std::move(srv)) {}
  void Autoload() override { srv_->Autoload(); }
  void BindEventsChannel(std::shared_ptr<core::events::PubSubChannel> channel) override {
    srv_->BindEventsChannel(std::move(channel));
  }
  std::string Name() const override { return srv_->Name(); }
  Result<> Start() override { return srv_->Start(); }
  void Stop() override { srv_->Stop(); }

 private:
  std::shared_ptr<mgmt::rest::server::Server> srv_;
};

// The API generations the REST server serves, in the order v1, v2, v3.
std::vector<std::shared_ptr<mgmt::rest::api::API>> restAPIs(
    const mgmt::rest::server::APIContext& ctx) {
  const mgmt::rest::server::v2::Settings v12{
      .wg = ctx.wg,
      .kill = ctx.kill,
      .protocol = ctx.protocol,
      .max_uploaded_file_size = ctx.config.MaxUploadedFileSize,
      .local_whitelist = ctx.config.PluginLoadLocalWhitelist};
  return {mgmt::rest::server::v1::New(v12), mgmt::rest::server::v2::New(v12),
          mgmt::rest::server::NewAPIv3(ctx)};
}

// Plugin control v2 ("control-v2"), with the plugins compiled into the daemon filed first so that
// its loads can find them.
Result<std::shared_ptr<control::v2::pluginControl>> newControlV2(
    const std::shared_ptr<core::control::Config>& config) {
  control::v2::plugin::inprocess::RegisterCompiledInPlugins();
  return control::v2::New(config);
}

// --- Signals -------------------------------------------------------------------------------

int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe drops the signal: earlier ones are still waiting.
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
  }
  return fmt::format("signal {}", sig);
}

void startInterruptHandling(std::vector<std::shared_ptr<coreModule>> modules) {
  if (g_signal_pipe[0] < 0) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      StartupLog().WithError(Error(std::strerror(errno))).Fatal("unable to handle signals");
    }
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  }
  // A signal that came while a restart ran is kept for this run's handler.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  pkg::recovery::GoDetached("signals", StartupLog(), [modules = std::move(modules)] {
    unsigned char b = 0;
    while (true) {
      ssize_t n = ::read(g_signal_pipe[0], &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    const int sig = b;
    pkg::log::Entry lg = StartupLog();
    lg.With("signal", SignalName(sig)).Info("shutting down modules");
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
      lg.With("zelk-module", (*it)->Name()).Info("stopping module");
      (*it)->Stop();
    }
    if (sig == SIGHUP) {
      lg.With("signal", SignalName(sig)).Info("restarting app");
      std::vector<std::string> args(Args().begin() + 1, Args().end());
      if (auto r = RunApp(args); !r) ExitNow(1);
      ExitNow(0);
    }
    lg.With("signal", SignalName(sig)).Info("exiting on signal");
    ExitNow(0);
  });
}

// --- Password prompt -------------------------------------------------------------------------

// The terminal whose echo a prompt turned off, for the stop signals' handler.
std::atomic<int> g_prompt_fd{-1};
struct termios g_prompt_saved {};

void RestoreEchoAndRaise(int sig) {
  const int fd = g_prompt_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_prompt_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The ordinary end of `action`: waits for ever while the modules work.
[[noreturn]] void WaitForever() {
  while (true) ::pause();
}

Result<void> action(const pkg::flags::FlagSet& flags) {
  FlagSetContext ctx(flags);
  pkg::log::Entry lg = StartupLog();
  auto logger = lg.logger();
  formatters::LogSetup setup(lg, std::string(kAppName));

  // 1. Early log target. A target the log-path flag (or its variable) names replaces the default
  // one from the first entry on: nothing is written where the flags said not to write.
  const bool log_path_set = ctx.IsSet("log-path");
  if (log_path_set && ctx.String("log-path").empty()) DefaultLogLocation().clear();
  setup.UseEarlyLayout();
  setup.SetLoggerTarget(log_path_set ? ctx.String("log-path") : DefaultLogLocation(), false);
  setup.SetLevel(pkg::log::Level::kDebug);

  // 2. Configuration: defaults, file, flags.
  Config cfg = getDefaultConfig(DefaultLogLocation());
  if (auto r = readConfig(cfg, ctx.String("config"), lg); !r) {
    if (r.error().message == "Invalid configuration path") {
      lg.With("error", r.error().error)
          .With("config-path", r.error().path)
          .Fatal(r.error().message);
    } else {
      lg.Fatal(r.error().message);
    }
  }
  if (auto r = applyCmdLineFlags(cfg, ctx); !r) lg.Fatal(r.error().Text());

  // 3. The merged record against the schema again.
  if (auto errs = ValidateConfig(cfg); !errs.empty()) {
    for (const auto& e : errs) {
      pkg::log::Fields fields;
      for (const auto& [k, v] : e->Fields()) fields.insert_or_assign(k, v);
      lg.WithFields(fields).Error(e->Unwrap().Text());
    }
    lg.Fatal("Errors found after applying command-line flags");
  }

  // 4. Final log target.
  if (cfg.LogPath) setup.SetLoggerTarget(*cfg.LogPath, cfg.LogTruncate);

  // 5. Library path.
  const core::control::Config& control_cfg = *cfg.Control;
  if (!control_cfg.LibraryPath.empty()) {
    const char* old = std::getenv("LD_LIBRARY_PATH");
    std::string value = old != nullptr && *old != '\0'
                            ? fmt::format("{}{}{}", old, ":", control_cfg.LibraryPath)
                            : control_cfg.LibraryPath;
    if (::setenv("LD_LIBRARY_PATH", value.c_str(), 1) != 0) {
      lg.WithError(Error(std::strerror(errno))).Fatal("unable to handle LD LibraryPath");
    }
  }

  // 6. Temporary folder.
  if (control_cfg.TempDirEnable) {
    struct stat st {};
    if (::stat(control_cfg.TempDirPath.c_str(), &st) != 0) {
      lg.WithError(pkg::paths::PathError("stat", control_cfg.TempDirPath, errno))
          .With("temp-path", control_cfg.TempDirPath)
          .Fatal("Invalid temp directory");
    }
    if (!S_ISDIR(st.st_mode)) {
      lg.With("error", "temp-path must be a directory")
          .With("temp-path", control_cfg.TempDirPath)
          .Fatal("Invalid temp directory");
    }
  }

  // 7. Log layout.
  setup.SetFormat(cfg.LogFormat, cfg.LogColors);

  // 8. Plugin trust.
  if (auto r = core::control::ValidatePluginTrust(control_cfg.PluginTrust); !r) {
    lg.Fatal(r.error().Text());
  }

  // 9. Log level and the RPC framework's diagnostics.
  setup.SetLevel(cfg.LogLevel);
  formatters::grpclog::Install(pkg::log::Entry(logger));

  // 10.
  lg.Info(fmt::format("setting log level to: {}", pkg::log::LevelName(cfg.LogLevel)));
  lg.Info(fmt::format("setting temp dir path to: {}", control_cfg.TempDirPath));
  lg.Info(fmt::format("Starting service (version: {})", Version()));

  // 11. Processor limit, and every descriptor the system allows.
  setMaxProcs(cfg.MaxProcs, lg);
  RaiseOpenFilesLimit(lg);

  // A daemon already serving the REST socket is left alone: this run ends before it writes a
  // PID file or anything else.
  if (auto free = mgmt::rest::server::CheckListenerFree(cfg.RestAPI); !free) {
    lg.Fatal(free.error().Text());
  }

  // 12. PID file.
  lg.Info("Config PID file" + cfg.PIDFile);
  bool pid_written = false;
  if (!cfg.PIDFile.empty()) {
    if (const pid_t other = PIDFileOwner(cfg.PIDFile); other > 0) {
      lg.With("pid", static_cast<int64_t>(other))
          .Fatal(fmt::format("PID file {} names the running process {}", cfg.PIDFile, other));
    }
    lg.Info("Creating PID file" + cfg.PIDFile);
    // A symbolic link is never followed: it would have the daemon truncate whatever it names.
    int fd =
        ::open(cfg.PIDFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const int open_errno = errno;
    struct stat link {};
    if (fd < 0 && open_errno == ELOOP && ::lstat(cfg.PIDFile.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
      lg.With("pid-file", cfg.PIDFile)
          .Fatal(fmt::format("PID file {} is a symbolic link; remove it or name another path",
                             cfg.PIDFile));
    }
    if (fd < 0) {
      lg.Error("Unable to create PID file" +
               pkg::paths::PathError("open", cfg.PIDFile, open_errno).Text());
    } else {
      std::string text = fmt::format("{}\n", ::getpid());
      bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (::close(fd) != 0 || !ok) {
        lg.WithError(pkg::paths::PathError("close", cfg.PIDFile, errno))
            .Fatal("failed closing PID file");
      }
      pid_written = true;
    }
  }
  auto remove_pid = [&] {
    // Only while the file still names this process: one written since is not this run's.
    if (!pid_written || PIDFilePid(cfg.PIDFile) != ::getpid()) return;
    if (::unlink(cfg.PIDFile.c_str()) != 0) {
      lg.Error("Unable to remove PID file" +
               pkg::paths::PathError("remove", cfg.PIDFile, errno).Text());
    }
  };

  // 13. The channel the modules share.
  auto topics = std::make_shared<core::events::TopicChannel>(
      core::events::TopicChannel::kOutputBuffer, pkg::log::Entry(logger));
  auto channel = core::events::NewPubSubChannel(topics, pkg::log::Entry(logger));
  {
    std::lock_guard lock(ModulesMutex());
    Modules().clear();
  }

  // 14. Scheduler.
  scheduler::schedulerParameters params;
  params.makeProxy = grpc::controlproxy::MakeControlProxy;
  auto sched = scheduler::New(cfg.Scheduler, std::move(params));

  // 15. Plugin control v1, the controller of version-1 tasks.
  auto control1 = control::v1::New(cfg.Control);
  sched->AddPluginsController(control1, 1);

  // 16. Plugin-driven autoload.
  auto plugin_driven = processPluginDrivenAutoloadPaths(cfg, lg);
  if (plugin_driven.err) {
    lg.WithError(*plugin_driven.err).Error("Errors while processing plugin-driven autoload paths");
  }
  control1->SetAutoloadPaths(plugin_driven.plugin_files);
  sched->AddTasksAutoloadPaths(plugin_driven.task_files);
  control1->BindEventsChannel(channel);
  AppendModule(control1);

  // 17. Plugin control v2, the controller of version-2 tasks.
  auto control2 = newControlV2(cfg.Control);
  if (!control2) lg.WithError(control2.error()).Fatal("Failed to create control v2");
  (*control2)->BindEventsChannel(channel);
  AppendModule(*control2);
  sched->AddPluginsController(*control2, 2);

  // 18. Task-driven autoload.
  auto task_driven = processTaskDrivenAutoloadPaths(cfg, lg);
  if (task_driven.err) {
    lg.WithError(*task_driven.err).Error("Errors while processing task-driven autoload paths");
  }
  sched->AddTasksAutoloadPaths(task_driven.task_files);
  sched->BindEventsChannel(channel);
  AppendModule(sched);

  // 19. REST password.
  auto& rest_cfg = cfg.RestAPI;
  if (rest_cfg.Enable && rest_cfg.RestAuth && rest_cfg.RestAuthPassword.empty()) {
    static constexpr std::string_view kAsk =
        "What password do you want to use for authentication?\nPassword:";
    [[maybe_unused]] ssize_t n = ::write(1, kAsk.data(), kAsk.size());
    auto pw = ReadPassword(0, 1);
    if (!pw) lg.WithError(pw.error()).Fatal("Failed to get credentials");
    rest_cfg.RestAuthPassword = std::move(*pw);
  }

  // 20. REST server.
  if (rest_cfg.Enable) {
    auto srv = mgmt::rest::server::Server::New(rest_cfg, restAPIs);
    if (!srv) lg.WithError(srv.error()).Fatal("Failed to setup REST API");
    auto& s = *srv;
    s->BindMetricManager(control1);
    s->BindPluginManager(static_cast<scheduler::workflow::TaskVersion>(2), *control2);
    s->BindPluginManager(static_cast<scheduler::workflow::TaskVersion>(1), control1);
    // Plugin control v1 serves the control section's per-plugin configuration.
    s->BindConfigManager(control1);
    s->BindTaskManager(sched);
    if (rest_cfg.RestAuth) {
      lg.Info("REST API authentication is enabled");
      if (!rest_cfg.HTTPS) lg.Warn("Using REST API authentication without HTTPS enabled.");
    }
    s->OnError([](const Error& e) {
      std::string line = fmt::format("{} {}\n", LocalTimestamp(), e.Text());
      [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
      ExitNow(1);
    });
    auto module = std::make_shared<restModule>(s);
    module->BindEventsChannel(channel);
    AppendModule(module);
    lg.Info("REST API is enabled");
  } else {
    lg.Info("REST API is disabled");
  }

  // 21. holtc.
  if (cfg.HOLTC.Enable) {
    auto holtc = mgmt::holtc::NewModule(cfg.HOLTC, sched);
    if (!holtc) lg.WithError(holtc.error()).Fatal("Failed to setup HOLTC module");
    (*holtc)->BindEventsChannel(channel);
    AppendModule(*holtc);
  }

  // 22. Signals.
  const auto modules = ModulesCopy();
  startInterruptHandling(modules);

  // 23. Start in list order.
  std::vector<std::shared_ptr<coreModule>> started;
  for (const auto& m : modules) {
    if (auto r = startModule(*m); !r) {
      // 24. Stop what started, in start order.
      lg.WithError(r.error()).With("zelk-module", m->Name()).Error("error starting module");
      for (const auto& s : started) {
        pkg::recovery::Set(lg, "action/coremodules", [&s] { s->Stop(); });
      }
      remove_pid();
      return Unexpected(r.error());
    }
    started.push_back(m);
  }

  // 25. Trust level.
  control1->SetPluginTrustLevel(control_cfg.PluginTrust);
  (*control2)->SetPluginTrustLevel(control_cfg.PluginTrust);
  static constexpr std::string_view kTrustNames[] = {"disabled", "enabled", "warning"};
  lg.Info(fmt::format("setting plugin trust level to: {}",
                      kTrustNames[static_cast<size_t>(control_cfg.PluginTrust)]));

  // 26. Keyrings.
  if (control_cfg.PluginTrust > 0) {
    auto keyrings = gatherKeyrings(control_cfg.KeyringPaths, lg);
    if (!keyrings) {
      pkg::log::Entry e = lg;
      if (!keyrings.error().error.empty()) e = e.With("error", keyrings.error().error);
      if (!keyrings.error().path.empty()) e = e.With("keyringPath", keyrings.error().path);
      e.Fatal(keyrings.error().message);
    }
    for (const std::string& k : *keyrings) {
      control1->AddKeyringFile(k);
      (*control2)->AddKeyringFile(k);
    }
  }

  // 27.
  lg.Info(std::string("service started") + std::string(Banner()));

  // 28. Autoload, over the list as this run built it.
  pkg::recovery::GoDetached("autoload", lg, [modules, lg] {
    lg.Info("Starting autoload of plugins and tasks");
    for (const auto& m : modules) m->Autoload();
  });

  // 29.
  WaitForever();
}

}  // namespace

pkg::log::Entry StartupLog() {
  return pkg::log::Entry().With("block", "main").With("_module", "tolzelkd");
}

pid_t PIDFilePid(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) return 0;
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  const long long n = std::stoll(text);
  return n > 0 && n <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(n) : 0;
}

pid_t PIDFileOwner(const std::string& path) {
  const pid_t pid = PIDFilePid(path);
  // This process's own file: a restart on SIGHUP rewrites it.
  if (pid <= 0 || pid == ::getpid()) return 0;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return 0;
  // A process id taken since by another program (after a crash and a reboot) is no daemon; when
  // the names cannot be read the process counts as one.
  auto command = [](const std::string& proc) {
    std::ifstream in(proc + "/comm");
    std::string name;
    if (!in || !std::getline(in, name)) return std::optional<std::string>();
    return std::optional<std::string>(name);
  };
  const auto theirs = command(fmt::format("/proc/{}", pid));
  const auto ours = command("/proc/self");
  if (theirs && ours && *theirs != *ours) return 0;
  return pid;
}

void RaiseOpenFilesLimit(const pkg::log::Entry& lg) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    lg.WithError(Error(std::strerror(errno)))
        .Warnf("cannot raise the limit of open files above {}", soft);
    return;
  }
  lg.Infof("raised the limit of open files from {} to {}", soft, limit.rlim_max);
}

Result<void> startModule(coreModule& module) {
  if (auto r = module.Start(); !r) return r;
  StartupLog().With("zelk-module", module.Name()).Info("module started");
  return {};
}

Result<std::string> ReadPassword(int fd, int out_fd) {
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) return Fail(std::strerror(errno));
  g_prompt_saved = saved;
  g_prompt_fd.store(fd);
  struct sigaction restore {
  }, old[3];
  restore.sa_handler = RestoreEchoAndRaise;
  sigemptyset(&restore.sa_mask);
  const int sigs[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], &restore, &old[i]);

  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  Result<std::string> out = Fail("no answer");
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    out = Fail(std::strerror(errno));
  } else {
    std::string line;
    while (true) {
      char c = 0;
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out = Fail(std::strerror(errno));
        break;
      }
      if (n == 0 || c == '\n') {
        if (n == 0 && line.empty()) {
          out = Fail("EOF");
        } else if (line.empty()) {
          out = Fail("empty password");
        } else {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          out = std::move(line);
        }
        break;
      }
      line.push_back(c);
    }
  }
  ::tcsetattr(fd, TCSANOW, &saved);
  g_prompt_fd.store(-1);
  for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], &old[i], nullptr);
  [[maybe_unused]] ssize_t n = ::write(out_fd, "\n", 1);
  return out;
}

std::expected<std::vector<std::string>, KeyringFailure> gatherKeyrings(std::string_view paths,
                                                                       const pkg::log::Entry& lg) {
  std::vector<std::string> list;
  if (!paths.empty()) {
    size_t start = 0;
    while (true) {
      size_t at = paths.find(':', start);
      list.emplace_back(paths.substr(start, at == std::string_view::npos ? at : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
  }
  if (list.empty()) {
    return std::unexpected(
        KeyringFailure{"need keyring file when trust is on (--keyring-file or -k)", "", ""});
  }
  std::vector<std::string> found;
  for (const std::string& p : list) {
    auto abs = pkg::paths::Abs(p);
    if (!abs) {
      return std::unexpected(KeyringFailure{"Unable to determine absolute path to keyring file",
                                            abs.error().Text(), p});
    }
    struct stat st {};
    if (::stat(abs->c_str(), &st) != 0) {
      return std::unexpected(
          KeyringFailure{"bad keyring file", pkg::paths::PathError("stat", p, errno).Text(), p});
    }
    if (S_ISDIR(st.st_mode)) {
      lg.Info("Adding keyrings from: " + p);
      auto entries = pkg::paths::ReadDir(p);
      if (!entries)
        return std::unexpected(KeyringFailure{entries.error().Text(), entries.error().Text(), p});
      if (entries->empty()) {
        return std::unexpected(KeyringFailure{
            fmt::format("given keyring path [{}] is an empty directory!", p), "", ""});
      }
      for (const auto& e : *entries) {
        const std::string full = pkg::paths::Join(p, e.name);
        if (e.IsDir() || IsFolder(full)) continue;
        if (!e.name.ends_with(".gpg") && !e.name.ends_with(".pub") &&
            !e.name.ends_with(".pubring")) {
          continue;
        }
        int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          lg.WithError(pkg::paths::PathError("open", full, errno))
              .With("keyringPath", p)
              .Warn("unable to open keyring file. not adding to keyring path");
          continue;
        }
        if (::close(fd) != 0) {
          return std::unexpected(
              KeyringFailure{"unable to close keyring file.", std::strerror(errno), p});
        }
        lg.With("keyring_file", full).Info("adding keyring file");
        found.push_back(full);
      }
      continue;
    }
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(KeyringFailure{"unable to open keyring file.",
                                            pkg::paths::PathError("open", p, errno).Text(), p});
    }
    if (::close(fd) != 0) {
      return std::unexpected(
          KeyringFailure{"unable to close keyring file.", std::strerror(errno), p});
    }
    lg.Info("adding keyring file " + p);
    found.push_back(p);
  }
  return found;
}

void Printer(std::ostream& out, std::string_view name, std::string_view version,
             std::string_view version_file) {
  std::ifstream in{std::string(version_file)};
  if (in) {
    auto file = nvutils::nvversion::ParseVersionFile(in);
    if (auto it = file.versions.find(std::string(nvutils::nvversion::kAgentPackage));
        it != file.versions.end()) {
      out << "package version: " << it->second << "\n";
    }
  }
  out << name << " version: " << version << "\n";
}

std::string Help(const pkg::flags::FlagSet& flags) {
  return fmt::format(
      "NAME:\n   {} - {}\n\nUSAGE:\n   {} [global options] [arguments...]\n\nVERSION:\n   {}\n\n"
      "GLOBAL OPTIONS:\n{}",
      kAppName, kUsage, kAppName, Version(), flags.OptionsHelp());
}

Result<void> RunApp(const std::vector<std::string>& args) {
  pkg::flags::FlagSet flags(DaemonFlags(), DaemonFlagOptions());
  if (auto r = flags.Parse(args); !r) {
    std::cerr << "Incorrect Usage: " << r.error().Text() << "\n\n" << Help(flags);
    std::cerr.flush();
    return r;
  }
  if (flags.help()) {
    std::cout << Help(flags);
    std::cout.flush();
    return {};
  }
  if (flags.version()) {
    Printer(std::cout, kAppName, Version());
    std::cout.flush();
    return {};
  }
  return action(flags);
}

int Main(int argc, char** argv) {
  pkg::recovery::IgnoreSigpipe();
  // Whole entries reach the output before a fatal one ends the process; module threads still
  // run then, so nothing is torn down.
  pkg::log::Default()->SetExitFunc([](int code) { ExitNow(code); });
  Args().assign(argv, argv + argc);
  std::vector<std::string> args(Args().begin() + 1, Args().end());
  // A failed start may leave module threads behind: end without tearing anything down.
  if (auto r = RunApp(args); !r) ExitNow(1);
  return 0;
}

}  // namespace zelk::zelkctld
