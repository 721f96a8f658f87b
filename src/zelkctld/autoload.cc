/*
 * Finds the plugin and task files to load at start-up by walking configured folders and files. The
 * configuration's colon-separated paths, and for plugins also its load lists, become one list of
 * paths. A common walk resolves symbolic links, logs and collects errors, and hands each file to a
 * callback. The two public searches differ in that callback, which sorts files by ending and, in
 * the plugin search, by their execute bits. Found files are returned even when an error is
 * reported beside them.
 */
#include "zelkctld/autoload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/stringutils/stringutils.h"

namespace zelk::zelkctld {
namespace {

// Empty parts are kept: "/a::/b" gives "/a", "" and "/b". An empty string gives no parts at all,
// so an unset path leads to no walk.
std::vector<std::string> SplitColons(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(':', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

std::string Lower(std::string s) {
  // The character goes in as unsigned because tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool EndsWithAny(const std::string& s, std::initializer_list<std::string_view> ends) {
  return std::any_of(ends.begin(), ends.end(), [&](std::string_view e) { return s.ends_with(e); });
}

std::string Sanitized(const Error& e) { return pkg::stringutils::SanitizeError(e).Text(); }

}  // namespace

std::vector<std::string> getLoadFileList(const std::string& folder,
                                         const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    // An empty name joined to the folder could stand for the folder itself and so bring in
    // everything below it.
    if (n.empty()) continue;
    out.push_back(pkg::paths::Join(folder, n));
  }
  return out;
}

// The callback runs during the walk, so it may already have received files when an error is
// returned. A path that fails does not keep the following ones from being searched.
std::optional<Error> processAutoloadPaths(const std::vector<std::string>& paths,
                                          const AutoloadCallback& callback,
                                          const pkg::log::Entry& base) {
  pkg::log::Entry lg = base.With("_function", "processAutoloadPaths").With("_block", "config");
  pkg::value::List listed(paths.begin(), paths.end());
  lg.With("autoload-paths", pkg::value::Value(std::move(listed)))
      .Info("Discovering autoload paths");
  std::vector<Error> walk_errors;
  std::optional<Error> last;
  for (const std::string& p : paths) {
    pkg::log::Entry plg = lg.With("discover-path", p);
    plg.Debug("Checking next autodiscover path");
    last.reset();
    auto abs = pkg::paths::Abs(p);
    if (!abs) {
      plg.With("error", Sanitized(abs.error())).Error("Failed to read absolute path");
      last = abs.error();
      continue;
    }
    auto walked = pkg::paths::Walk(
        *abs,
        [&](const std::string& path, const pkg::paths::FileInfo* info,
            const Error* err) -> Result<> {
          pkg::log::Entry flg = plg.With("path", path);
          if (err != nullptr) {
            flg.With("error", Sanitized(*err)).Error("Walking directories failed");
            walk_errors.push_back(*err);
            // A directory that cannot be read is skipped and the walk goes on beside it. For
            // another entry the empty result simply continues. The information may be null here,
            // so it is tested first.
            return info != nullptr && info->IsDir() ? Unexpected(pkg::paths::SkipDir())
                                                    : Result<>{};
          }
          if (info->IsDir()) return {};
          // The information describes the link itself, so the target has to be looked up
          // separately.
          if (info->IsSymlink()) {
            char resolved[PATH_MAX];
            // This fails for a dangling link or a loop of links. The error is recorded and the
            // walk continues with the next entry.
            if (::realpath(path.c_str(), resolved) == nullptr) {
              Error e = pkg::paths::PathError("lstat", path, errno);
              flg.With("error", Sanitized(e)).Error("Failed to resolve symlinks");
              walk_errors.push_back(e);
              return {};
            }
            struct stat st {};
            if (::stat(resolved, &st) != 0) {
              Error e = pkg::paths::PathError("stat", resolved, errno);
              flg.With("target-path", std::string(resolved))
                  .With("error", e.Text())
                  .Error("Failed to STAT file");
              walk_errors.push_back(e);
              return {};
            }
            // A link to a directory is neither reported nor entered, so its contents are found
            // only if they are reachable by another path.
            if (S_ISDIR(st.st_mode)) return {};
            // The callback judges execute permission by the mode. A link's own mode on Linux is
            // 0777, which would make every linked file look executable, so mode and size are taken
            // from the target. The path stays that of the link, so the ending is judged by the
            // link's name.
            pkg::paths::FileInfo target = *info;
            target.mode = st.st_mode;
            target.size = st.st_size;
            callback(flg, path, target);
            return {};
          }
          callback(flg, path, *info);
          return {};
        });
    if (!walked) last = walked.error();
  }
  if (last) return last;
  if (!walk_errors.empty()) {
    std::vector<std::string> texts;
    // Errors met inside the walks are joined into one text, for instance "[first second]".
    for (const Error& e : walk_errors) texts.push_back(e.Text());
    return Error(
        fmt::format("there were errors while walking autodiscovery: [{}]", fmt::join(texts, " ")));
  }
  return std::nullopt;
}

PluginDrivenAutoload processPluginDrivenAutoloadPaths(const Config& cfg,
                                                      const pkg::log::Entry& lg) {
  // The control section must be present, as it is dereferenced without a check.
  const core::control::Config& c = *cfg.Control;
  if (c.AutoDiscoverPath.empty()) {
    // The default: nothing to search is no fault of the configuration.
    lg.Info(
        "Config setting Control.AutoDiscoverPath is empty: no folder is searched for plugins "
        "and tasks to auto-load (only the plugin configuration's load lists and the task "
        "auto-load paths are read)");
  }
  std::vector<std::string> paths = SplitColons(c.AutoDiscoverPath);
  if (auto plugins = c.Plugins(1)) {
    if (c.PluginPath.empty() && !plugins->LoadPlugins.empty()) {
      lg.Warn("Config setting Control.PluginPath is empty. This may affect plugins auto-loading.");
    }
    // Names from the load lists are added after the discover paths and walked like them, so an
    // entry may be a file or a folder. An empty plugin path gives a warning, yet the names are
    // still tried.
    for (auto& p : getLoadFileList(c.PluginPath, plugins->LoadPlugins)) paths.push_back(p);
    if (c.TaskPath.empty() && !plugins->LoadTasks.empty()) {
      lg.Warn("Config setting Control.TaskPath is empty. This may affect plugins auto-loading.");
    }
    for (auto& p : getLoadFileList(c.TaskPath, plugins->LoadTasks)) paths.push_back(p);
  }
  PluginDrivenAutoload out;
  out.err = processAutoloadPaths(
      paths,
      [&out](const pkg::log::Entry& flg, const std::string& path,
             const pkg::paths::FileInfo& info) {
        // The order of the tests matters. Endings are compared in lower case and come before the
        // mode, so "Task.JSON" with execute bits is still a task, and a ".key" file is skipped
        // whatever its mode. One execute bit of the three is enough for a plugin: 0750 & 0111 is
        // 0110, while 0640 & 0111 is 0 and leads to the warning.
        const std::string lower = Lower(path);
        if (EndsWithAny(lower, {".asc", ".crt", ".key"})) {
          flg.Debug("Skipping file");
        } else if (EndsWithAny(lower, {".json", ".yaml", ".yml"})) {
          out.task_files.push_back(path);
          flg.Info("Adding task file");
        } else if (lower.ends_with(".exe") || (info.mode & 0111) != 0) {
          out.plugin_files.push_back(path);
          flg.Info("Adding plugin file");
        } else {
          flg.Warn("Auto-loading skipped (plugin not executable)");
        }
      },
      lg);
  return out;
}

TaskDrivenAutoload processTaskDrivenAutoloadPaths(const Config& cfg, const pkg::log::Entry& lg) {
  const core::control::Config& c = *cfg.Control;
  if (c.TasksAutoloadPath.empty()) {
    lg.Warn(
        "Config setting Control.TasksAutoloadPath is empty. This may affect tasks autoloading.");
  }
  TaskDrivenAutoload out;
  out.err = processAutoloadPaths(
      SplitColons(c.TasksAutoloadPath),
      [&out](const pkg::log::Entry& flg, const std::string& path, const pkg::paths::FileInfo&) {
        // Files with other endings are passed over without a log entry, and the mode plays no
        // part, so an executable in these folders is not taken as a plugin.
        if (EndsWithAny(Lower(path), {".json", ".yaml", ".yml"})) {
          out.task_files.push_back(path);
          flg.Info("Adding task file");
        }
      },
      lg);
  return out;
}

}  // namespace zelk::zelkctld
