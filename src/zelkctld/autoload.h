// What the daemon loads at start: the plugin files and task files gathered from the folders and
// files its configuration names. Nothing is loaded here; start-up hands the plugin files to
// plugin control v1 (SetAutoloadPaths) and the task files to the scheduler
// (AddTasksAutoloadPaths), whose Autoload runs on the autoload thread.
//
//   auto [plugins, tasks, err] = processPluginDrivenAutoloadPaths(cfg, lg);   // auto_discover_path
//   auto [more_tasks, err2] = processTaskDrivenAutoloadPaths(cfg, lg);        //
//   tasks_autoload_path
//
// A path that cannot be walked is logged and reported in the returned error; the walk goes on
// with the other paths and what was gathered is kept.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "zelkctld/config.h"

namespace zelk::zelkctld {

struct PluginDrivenAutoload {
  std::vector<std::string> plugin_files;
  std::vector<std::string> task_files;
  std::optional<Error> err;
};

struct TaskDrivenAutoload {
  std::vector<std::string> task_files;
  std::optional<Error> err;
};

// Walks auto_discover_path (split at ":") and the plugin and task files of the version-1 plugin
// configuration's load sections (joined to plugin_path and task_path): task manifests (.json,
// .yaml, .yml) become task files, executables and .exe files plugin files; .asc, .crt and .key
// files are skipped; anything else is warned about ("Auto-loading skipped (plugin not
// executable)").
PluginDrivenAutoload processPluginDrivenAutoloadPaths(const Config& cfg, const pkg::log::Entry& lg);
// Walks tasks_autoload_path (split at ":") and keeps the task manifests.
TaskDrivenAutoload processTaskDrivenAutoloadPaths(const Config& cfg, const pkg::log::Entry& lg);

// Called with the walker's entry (carrying "path"), the visited path and what it is.
using AutoloadCallback = std::function<void(const pkg::log::Entry& lg, const std::string& path,
                                            const pkg::paths::FileInfo& info)>;

// Walks every path depth first, folders in lexical order, and hands each file (a symbolic link
// as its target's information, under its own path) to `callback`. Folders are walked into and
// never handed over. The error: that of the last path when its walk failed, else all walk
// errors as "there were errors while walking autodiscovery: [...]".
std::optional<Error> processAutoloadPaths(const std::vector<std::string>& paths,
                                          const AutoloadCallback& callback,
                                          const pkg::log::Entry& lg);

// `folder` joined with each name; empty names are skipped (the join would name the folder).
std::vector<std::string> getLoadFileList(const std::string& folder,
                                         const std::set<std::string>& names);

}  // namespace zelk::zelkctld
