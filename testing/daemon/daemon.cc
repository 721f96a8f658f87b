#include "testing/daemon/daemon.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/yaml/yaml.h"

namespace zelk::testing::daemon {
namespace {

// How long the reader of the daemon's output waits for a line before it looks whether it was
// told to give up.
constexpr std::chrono::milliseconds kReadSlice = std::chrono::milliseconds(200);

// A setting a test daemon's configuration file gets when it leaves it unset.
struct Default {
  const char* section;
  const char* key;
  nlohmann::json value;
};

// Points the daemon's task autoload folder and the folder it keeps uploaded plugins in into
// `dir` (see Args), and adds `more`, so that no test reads or leaves files in the machine's own
// folders. A configuration file that cannot be read, is no mapping or already holds every setting
// is left as the test wrote it.
void IsolateTasksAutoload(std::vector<std::string>& args, const std::string& dir,
                          const std::vector<Default>& more = {}) {
  const std::string folder = dir + "/tasks-autoload.d";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::vector<Default> defaults = {{"control", "tasks_autoload_path", folder},
                                   {"control", "plugin_upload_path", dir + "/uploaded"}};
  defaults.insert(defaults.end(), more.begin(), more.end());
  auto flag = std::find(args.begin(), args.end(), "--config");
  if (flag == args.end()) {
    nlohmann::json doc = nlohmann::json::object();
    for (const Default& d : defaults) doc[d.section][d.key] = d.value;
    const std::string path = dir + "/zelk-test-config.yaml";
    std::ofstream(path) << doc.dump(2) << "\n";
    args.insert(args.end(), {"--config", path});
    return;
  }
  if (std::next(flag) == args.end()) return;
  std::string& path = *std::next(flag);
  if (!std::filesystem::is_regular_file(path, ec)) return;
  std::ifstream in(path);
  if (!in) return;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto doc = pkg::yaml::ToJSON(text);
  if (!doc || !doc->is_object()) return;
  bool changed = false;
  for (const Default& d : defaults) {
    nlohmann::json& section = (*doc)[d.section];
    if (section.is_null()) section = nlohmann::json::object();
    if (!section.is_object()) return;
    if (section.contains(d.key)) continue;
    section[d.key] = d.value;
    changed = true;
  }
  if (!changed) return;
  const std::string copy = dir + "/zelk-test-config.json";
  std::ofstream(copy) << doc->dump(2) << "\n";
  path = copy;
}

std::vector<std::string> BaseArgs(const std::string& binary, const std::string& dir,
                                  std::vector<std::string> more) {
  std::vector<std::string> args = {binary,
                                   "--log-path",
                                   "",
                                   "--log-level",
                                   "info",
                                   "--log-format",
                                   "logfmt",
                                   "--plugin-trust",
                                   "0",
                                   "--control-listen-port",
                                   "0",
                                   "--api-addr",
                                   "unix://" + dir + "/z.sock",
                                   "--pid-file",
                                   dir + "/z.pid",
                                   "--auto-discover",
                                   "",
                                   "--temp_dir_path",
                                   dir};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace

std::vector<std::string> Args(const std::string& binary, const std::string& dir,
                              std::vector<std::string> more) {
  std::vector<std::string> args = BaseArgs(binary, dir, std::move(more));
  IsolateTasksAutoload(args, dir);
  return args;
}

std::vector<std::string> PluginArgs(const std::string& binary, const std::string& dir,
                                    std::vector<std::string> more) {
  std::vector<std::string> args = BaseArgs(binary, dir, std::move(more));
  const std::string uploads = dir + "/uploads";
  std::error_code ec;
  std::filesystem::create_directories(uploads, ec);
  IsolateTasksAutoload(args, dir,
                       {{"restapi", "uploaded_file_temp_dir", uploads},
                        {"restapi", "max_uploaded_file_size", kMaxUpload},
                        {"restapi", "plugin_load_timeout", "60s"}});
  return args;
}

std::string LinkPrograms(const std::string& folder, const std::vector<std::string>& programs) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  EXPECT_FALSE(ec) << folder << ": " << ec.message();
  for (const std::string& p : programs) {
    const std::filesystem::path link =
        std::filesystem::path(folder) / std::filesystem::path(p).filename();
    std::filesystem::create_symlink(p, link, ec);
    EXPECT_FALSE(ec) << link << ": " << ec.message();
  }
  return folder;
}

void PublishToFile(std::string& task, const std::string& file) {
  const size_t publish = task.find("    publish:\n");
  ASSERT_NE(publish, std::string::npos) << "the task has no publish section:\n" << task;
  task = task.substr(0, publish) +
         "    publish:\n      - plugin_name: mock-file\n        config:\n          file: " + file +
         "\n";
}

void SetFlag(std::vector<std::string>& args, std::string_view flag, const std::string& value) {
  bool found = false;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) {
      args[i + 1] = value;
      found = true;
    }
  }
  if (!found) args.insert(args.end(), {std::string(flag), value});
}

process::Options Env(std::vector<std::string> extra) {
  process::Options o{
      .env = {"ZELK_CONFIG_PATH", "ZELK_LOG_PATH", "ZELK_LOG_LEVEL", "ZELK_TRUST_LEVEL",
              "ZELK_ADDR", "ZELK_PORT", "HOLTC_PORT", "ZELK_TASKS_AUTOLOAD_PATH"},
      .stderr_mode = process::StderrMode::kMerge};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

Daemon::Daemon(const std::vector<std::string>& argv, std::string socket,
               const process::Options& options)
    : socket_(std::move(socket)) {
  auto p = process::Process::Spawn(argv, options);
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    ended_ = true;
    done_ = true;
    return;
  }
  process_.emplace(std::move(*p));
  pid_ = process_->pid();
  drain_ = std::thread([this] {
    // Read in slices, so that a stop that gave up on the output can end this thread.
    while (!abandoned_) {
      std::optional<std::string> line = process_->ReadLine(kReadSlice);
      if (!line) {
        if (process_->StdoutEnded()) break;
        continue;
      }
      std::lock_guard lock(mu_);
      log_ += *line + "\n";
      lines_.push_back(std::move(*line));
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  });
}

Daemon::~Daemon() { Stop(); }

bool Daemon::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto found = [&] { return log_.find(needle) != std::string::npos; };
  return changed_.wait_for(lock, timeout, [&] { return ended_ || found(); }) && found();
}

bool Daemon::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return ended_ || pred(lines_); }) && pred(lines_);
}

std::string Daemon::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> Daemon::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

resthttp::FetchResult Daemon::Do(resthttp::FetchOptions o) {
  const std::string target = o.url;
  o.url = "http://localhost" + target;
  o.unix_socket = socket_;
  auto r = resthttp::Fetch(o);
  EXPECT_TRUE(r) << o.method << " " << target << ": " << (r ? "" : r.error().Text());
  return r ? *r : resthttp::FetchResult{};
}

resthttp::FetchResult Daemon::Do(std::string method, std::string target,
                                 std::optional<std::string> body,
                                 std::vector<std::string> headers) {
  return Do({.method = std::move(method),
             .url = std::move(target),
             .headers = std::move(headers),
             .body = std::move(body),
             .timeout = std::chrono::minutes(2)});
}

std::optional<int> Daemon::Stop() {
  if (done_) return status_;
  End(SIGTERM);
  EXPECT_EQ(status_, std::optional<int>(0)) << Log();
  return status_;
}

void Daemon::Kill() {
  if (!done_) End(SIGKILL);
}

void Daemon::End(int sig) {
  done_ = true;
  process_->Signal(sig);
  {
    // A daemon that does not end in time is killed, so that the reader's end can be awaited; an
    // output that still has not ended then (held open by something the daemon left behind) is
    // given up, so that a stop never waits without a bound.
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kDeadline, [&] { return ended_; })) {
      ADD_FAILURE() << "the daemon still ran " << kDeadline.count() << " ms after signal " << sig;
      process_->Signal(SIGKILL);
      if (!changed_.wait_for(lock, kDeadline, [&] { return ended_; })) {
        ADD_FAILURE() << "the daemon's output had not ended " << kDeadline.count()
                      << " ms after SIGKILL";
        abandoned_ = true;
      }
    }
  }
  drain_.join();
  status_ = process_->Wait(kDeadline);
  if (!status_)
    ADD_FAILURE() << "the daemon was not reaped " << kDeadline.count() << " ms after its end";
}

Result<process::Output> Daemon::Client(const std::string& tolzelk,
                                       std::vector<std::string> args) const {
  std::vector<std::string> argv = {tolzelk, "-u", "http+unix://" + socket_, "--timeout", "60s"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return process::Run(argv, {.env = {"ZELK_URL", "ZELK_REST_PASSWORD"}}, kDeadline);
}

::testing::AssertionResult Daemon::LoadPlugins(const std::string& tolzelk,
                                               const std::vector<std::string>& programs) {
  // A sanitized program is well over 100 MB, and the daemon reads a whole request, upload
  // included, within 5 s: on a loaded machine an upload can outlast that and is refused with
  // "i/o timeout", having loaded nothing. Such a load is tried again, a few times.
  constexpr int kAttempts = 3;
  for (const std::string& program : programs) {
    auto loaded = Client(tolzelk, {"plugin", "load", program});
    for (int attempt = 1; attempt < kAttempts && loaded && loaded->status != 0 &&
                          (loaded->out + loaded->err).find("i/o timeout") != std::string::npos;
         ++attempt) {
      loaded = Client(tolzelk, {"plugin", "load", program});
    }
    if (!loaded) {
      return ::testing::AssertionFailure() << program << ": " << loaded.error().Text() << "\n"
                                           << Log();
    }
    if (loaded->status != 0) {
      return ::testing::AssertionFailure()
             << program << " did not load (status " << loaded->status << "):\n"
             << loaded->out << loaded->err << Log();
    }
  }
  return ::testing::AssertionSuccess();
}

std::string Daemon::CreateTask(const std::string& tolzelk, const std::string& file,
                               const std::string& yaml) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << yaml;
    if (!out.flush()) {
      ADD_FAILURE() << "cannot write " << file;
      return "";
    }
  }
  auto created = Client(tolzelk, {"task", "create", "-t", file});
  if (!created) {
    ADD_FAILURE() << created.error().Text() << "\n" << yaml;
    return "";
  }
  const size_t at = created->out.find("ID: ");
  if (created->status != 0 || at == std::string::npos) {
    ADD_FAILURE() << "the task was not created (status " << created->status << "):\n"
                  << yaml << created->out << created->err << Log();
    return "";
  }
  const size_t end = created->out.find('\n', at);
  return created->out.substr(at + 4, end == std::string::npos ? end : end - at - 4);
}

std::string Daemon::TaskState(const std::string& id) {
  auto j = nlohmann::json::parse(Do("GET", "/v3/tasks/" + id).body, nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].is_object()) return "no task " + id;
  return j[0].value("task_state", "");
}

}  // namespace zelk::testing::daemon
