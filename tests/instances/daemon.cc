/*
 * Writes the daemon's configuration and shell launchers into the test's folder, then drives the
 * daemon over REST and reads /proc to see its processes. The constructor makes the launcher folder
 * that Load() writes to, and a task's plugins have to be loaded before CreateTask() names them.
 * Load() and CreateTask() return an unexpected reply as an error, while the state and count
 * queries fall back to an empty value or zero, so that tests can poll them.
 */
#include "tests/instances/daemon.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/process/children.h"

namespace zelk::tests::instances {

namespace {

// A shell-quoted word.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single-quoted word cannot hold a quote, so the word is closed, an escaped quote added
      // and the word opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Writes the suite's configuration and makes the launcher folder; the daemon's command line.
std::vector<std::string> Argv(const testing::support::TempDir& dir,
                              const std::string& control_settings) {
  std::filesystem::create_directories(dir.File("launchers"));
  // "control:" has to stay the last section, because `control_settings` is pasted straight after
  // its entries.
  const std::string config =
      dir.Write("zelk.yaml", fmt::format("restapi:\n"
                                         "  plugin_load_timeout: 60s\n"
                                         "  uploaded_file_temp_dir: {}\n"
                                         "  plugin_load_local_whitelist:\n"
                                         "    - {}\n"
                                         "control:\n"
                                         "  plugin_upload_path: {}\n"
                                         "{}",
                                         dir.File("uploads"), dir.File("launchers"),
                                         dir.File("uploaded"), control_settings));
  return testing::daemon::Args(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config});
}

}  // namespace

// The base is built before dir_, so its arguments use the parameter. dir_ is only a reference: the
// folder must outlive this object.
Daemon::Daemon(const testing::support::TempDir& dir, const std::string& control_settings)
    : testing::daemon::Daemon(Argv(dir, control_settings), dir.File("z.sock")), dir_(dir) {}

Result<> Daemon::Load(const std::string& name, const std::string& program,
                      const std::vector<std::string>& env) {
  const std::string launcher = dir_.File("launchers/" + name);
  {
    // The inner block closes the stream, so the script is flushed and no longer open for writing
    // when the daemon runs it.
    std::ofstream out(launcher);
    out << "#!/bin/sh\n";
    for (const std::string& e : env) {
      // Split at the first "=", so a value may hold more of them: A=b=c exports A as 'b=c'.
      const size_t eq = e.find('=');
      out << "export " << e.substr(0, eq) << "=" << Quote(e.substr(eq + 1)) << "\n";
    }
    // exec replaces the shell under the same pid, so the daemon's child is the program itself and
    // ChildrenNamed() finds it by name.
    out << "exec " << Quote(program) << " \"$@\"\n";
  }
  ::chmod(launcher.c_str(), 0755);
  auto r = Do("POST", "/v3/plugins", "plugin_data=" + launcher,
              {"Content-Type: application/x-www-form-urlencoded"});
  if (r.status != 201) return Failf("loading {}: {} {}", name, r.status, r.body);
  return {};
}

Result<std::string> Daemon::CreateTask(const std::string& manifest) {
  auto r = Do("POST", "/v3/tasks", manifest);
  // Without exceptions a malformed body parses to a discarded value, which fails is_array() below
  // and becomes an error with the raw reply.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 201 || !j.is_array() || j.empty() || !j[0].contains("id")) {
    return Failf("creating a task: {} {}", r.status, r.body);
  }
  const std::string id = j[0]["id"].get<std::string>();
  // Some tasks start as they are created.
  if (j[0].value("task_state", "") == "Running") return id;
  r = Do("PUT", "/v3/tasks/" + id + "?action=start");
  if (r.status != 200) return Failf("starting task {}: {} {}", id, r.status, r.body);
  return id;
}

std::string Daemon::TaskState(const std::string& id) {
  auto j = nlohmann::json::parse(Do("GET", "/v3/tasks/" + id).body, nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].contains("task_state")) return "";
  return j[0]["task_state"].get<std::string>();
}

std::vector<pid_t> Daemon::Children() const { return testing::process::ChildrenOf(pid()); }

std::vector<pid_t> Daemon::ChildrenNamed(std::string comm) const {
  // The kernel cuts command names to 15 bytes: zelk-test-collector-mock is seen as
  // zelk-test-colle.
  comm = comm.substr(0, 15);
  std::vector<pid_t> out;
  for (pid_t pid : Children()) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    // A process that ended after it was listed has no comm file to read and is left out.
    if (std::getline(in, name) && name == comm) out.push_back(pid);
  }
  return out;
}

std::string CollectToFileTask(const std::string& file, std::string_view interval) {
  // Doubled braces are literal ones for fmt. dump() adds the quotes and escapes of `file`, while
  // `interval` goes in as it is.
  return fmt::format(R"({{"version":1,"schedule":{{"type":"simple","interval":"{}"}},)"
                     R"("workflow":{{"collect":{{"metrics":{{"/zelk/mock/foo":{{}}}},"publish":[)"
                     R"({{"plugin_name":"mock-file","config":{{"file":{}}}}}]}}}}}})",
                     interval, nlohmann::json(file).dump());
}

size_t LineCount(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace zelk::tests::instances
