// Task autoload: the task files found at start are created and started, each retried on its own
// thread after a growing delay until it succeeds, the attempts limit is reached or the scheduler
// stops.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/requested_plugin.h"
#include "core/task_manifest/manifest.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/yaml/yaml.h"
#include "scheduler/scheduler.h"

namespace zelk::scheduler {
namespace {

namespace log = pkg::log;

log::Entry WithError(const log::Entry& lg, const Error& err) {
  return lg.With("error", pkg::stringutils::SanitizeError(err));
}

// The folder of temporary JSON copies: TMPDIR, or /tmp when it is unset or empty.
std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// A JSON copy of a YAML task file, made exclusively (never through a link, never over another
// file) and readable by its owner only, and removed whatever happens to the attempt.
class tempCopy {
 public:
  tempCopy() = default;
  tempCopy(const tempCopy&) = delete;
  tempCopy& operator=(const tempCopy&) = delete;
  ~tempCopy() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates "<folder>/yaml2json<random digits>".
  Result<void> Create(const std::string& folder) {
    std::random_device rd;
    for (int tries = 0; tries < 10000; ++tries) {
      std::string path = pkg::paths::Join(folder, "yaml2json" + std::to_string(rd()));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        return {};
      }
      if (errno != EEXIST) return Failf("open {}: {}", path, std::strerror(errno));
    }
    return Failf("open {}/yaml2json*: file exists", folder);
  }

  Result<void> WriteAndClose(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failf("write {}: {}", path_, std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Failf("close {}: {}", path_, std::strerror(errno));
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

void scheduler::Autoload() {
  const log::Entry lg = SchedulerLog().With("_block", "tasks-autoload");
  lg.Info("Autoloading tasks");
  wg_.Add(1);
  autoDiscoverTasks(this);
  wg_.Done();
  lg.Info("Done");
}

void scheduler::autoDiscoverTasks(core::task::TaskCreator* creator) {
  const log::Entry lg =
      log::Entry().With("_block", "autoDiscoverTasks").With("_module", "scheduler");
  pkg::sync::Signal kill;
  {
    std::shared_lock lock(startStopMux_);
    kill = killChan_;
  }
  const int64_t limit = config_.TaskAutostartAttemptsLimit;
  for (const std::string& path : autoloadTaskFiles_) {
    const log::Entry flg = lg.With("task-file", path);
    auto body = [self = shared_from_this(), creator, kill, limit, flg, path] {
      int64_t attempt = 1;
      int64_t delay = 0;
      while (limit < 0 || attempt < limit) {
        if (attempt > 1) {
          if (delay == 0) delay = 10;
          if (delay < 300) delay *= 2;
        }
        const bool done = self->makeAutoDiscover(attempt, delay, flg, path, creator, kill);
        ++attempt;
        if (done) return;
      }
    };
    try {
      pkg::recovery::GoDetached("autoload", flg, std::move(body));
    } catch (const std::system_error& e) {
      flg.With("error", e.what()).Error("Cannot start the autoload of a task file");
    }
  }
}

bool scheduler::makeAutoDiscover(int64_t attempt, int64_t delay, const log::Entry& flg,
                                 const std::string& path, core::task::TaskCreator* creator,
                                 const pkg::sync::Signal& kill) {
  const log::Entry lg = flg.With("attempt_no", attempt).With("delay", delay);
  lg.Trace("Let's wait for a while...");
  for (int64_t i = 0; i < delay; ++i) {
    if (kill.WaitFor(params_.autoloadDelayUnit)) {
      lg.Info("Tasks autodiscover canceled");
      return true;
    }
  }
  if (kill.IsClosed()) {
    lg.Info("Tasks autodiscover canceled");
    return true;
  }
  lg.Info("Processing task file...");

  const std::string clean = pkg::paths::Clean(path);
  // Task files are read no further than the manifest reader reads any body.
  Result<std::string> content =
      pkg::fileutils::ReadFile(clean, static_cast<size_t>(core::MaxFileSizeToRead()));
  const bool isJSON = EndsWith(path, ".json");
  if (!content) {
    const bool openFailed = content.error().Text().starts_with("open ");
    WithError(lg, content.error())
        .Error(openFailed ? "Failed to open a taskfile"
                          : (isJSON ? "Failed to create task(s)" : "Reading Yaml file"));
    return false;
  }
  tempCopy copy;
  std::string manifest;
  if (isJSON) {
    manifest = std::move(*content);
  } else {
    Result<std::string> json = pkg::yaml::ToJSONText(*content);
    if (!json) {
      WithError(lg, json.error()).Error("Parsing Yaml file");
      return false;
    }
    if (auto r = copy.Create(TempFolder()); !r) {
      WithError(lg, r.error()).Error("Creating temporary file");
      return false;
    }
    if (auto r = copy.WriteAndClose(*json); !r) {
      WithError(lg, r.error()).Error("Writing JSON file from Yaml");
      return false;
    }
    Result<std::string> reread =
        pkg::fileutils::ReadFile(copy.path(), static_cast<size_t>(core::MaxFileSizeToRead()));
    if (!reread) {
      WithError(lg, reread.error()).Error("Overriding taskfile with temporary file");
      return false;
    }
    manifest = std::move(*reread);
  }

  std::istringstream body(std::move(manifest));
  auto tasks = core::task_manifest::CreateTasksFromContent(body, true, creator);
  if (!tasks) {
    WithError(lg, tasks.error()).Error("Failed to create task(s)");
    return false;
  }
  std::vector<std::shared_ptr<core::task::Task>> sorted = *tasks;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a->Version() != b->Version()) return a->Version() < b->Version();
    return a->GetName() < b->GetName();
  });
  const std::string base = pkg::paths::Base(path);
  for (const auto& t : sorted) {
    t->SetName(core::task_manifest::CustomizedDefaultTaskName(t->ID(), t->GetName(), base));
    lg.With("task-file-name", path)
        .With("task-ID", t->ID())
        .With("task-name", t->GetName())
        .Info("Created task");
  }
  return true;
}

}  // namespace zelk::scheduler
