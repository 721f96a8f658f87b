// REST API v3 in the built daemon: the answers of the task routes, plugin loads by upload and by
// path into both plugin managers, a version-2 plugin's whole record, a task's life with its watch
// stream, the metric list, what the log leaves out when things end as they should (with the
// command-line client), a task whose publisher takes longer to load than the write limit, and the
// server's password check, cross-origin preflight and self-signed TLS on loopback TCP.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/certs/certs.h"
#include "testing/daemon/daemon.h"
#include "testing/plugins/plugin_process.h"
#include "testing/plugins/v2/paths.h"
#include "testing/process/process.h"
#include "testing/resthttp/resthttp.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk::mgmt::rest::server::v3 {
namespace {

using namespace std::chrono_literals;
using ::zelk::testing::process::Process;
using ::zelk::testing::resthttp::Fetch;
using ::zelk::testing::resthttp::FetchResult;

constexpr auto kDeadline = 60s;
constexpr std::string_view kBoundary = "zelk-v3-daemon-test";

std::string Multipart(const std::string& field, const std::string& file_name,
                      const std::string& bytes) {
  return fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"{1}\"; filename=\"{2}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n{3}\r\n--{0}--\r\n",
      kBoundary, field, file_name, bytes);
}

nlohmann::json Json(const FetchResult& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

void WriteProgram(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// The daemon on a temporary folder in its own text layout, with its uploads kept in the folder.
class Daemon : public ::zelk::testing::daemon::Daemon {
 public:
  // `config` is more of the YAML configuration file (its "control" section is taken); `more`
  // are extra flags (a second "--api-addr" takes the place of the folder's socket).
  Daemon(const ::zelk::testing::support::TempDir& dir, const std::string& config,
         std::vector<std::string> more = {})
      : ::zelk::testing::daemon::Daemon(Argv(dir, config, std::move(more)), dir.File("z.sock")) {}

  FetchResult Upload(const std::string& name, const std::string& bytes) {
    return Do("POST", "/v3/plugins", Multipart("plugin_data", name, bytes),
              {fmt::format("Content-Type: multipart/form-data; boundary={}", kBoundary)});
  }
  FetchResult LoadPath(const std::string& path) {
    return Do("POST", "/v3/plugins", "plugin_data=" + path,
              {"Content-Type: application/x-www-form-urlencoded"});
  }

 private:
  static std::vector<std::string> Argv(const ::zelk::testing::support::TempDir& dir,
                                       const std::string& config, std::vector<std::string> more) {
    // Uploaded plugins are kept in the test's folder, not the system's.
    std::ofstream(dir.File("zelk.yaml"))
        << "control:\n  plugin_upload_path: " << dir.File("uploaded") << "\n"
        << config;
    std::vector<std::string> args = ::zelk::testing::daemon::Args(
        ZELK_TOLZELKD_PATH, dir.path(), {"--config", dir.File("zelk.yaml")});
    // The layout the daemon takes when its configuration names none; the tests read its levels.
    ::zelk::testing::daemon::SetFlag(args, "--log-format", "text");
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

bool IsHex64(const nlohmann::ordered_json& v) {
  if (!v.is_string() || v.get<std::string>().size() != 64) return false;
  const std::string text = v.get<std::string>();
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A version-2 plugin in plugin control v2's own record: its keys in order, its file with a
// checksum of 64 hexadecimal digits, its constraints.
void ExpectV2Record(nlohmann::ordered_json rec, const std::string& name) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "type", "runtime", "state", "binary",
                                            "constraints", "load_timeout", "ping_timeout_duration",
                                            "log_level", "instances"}))
      << rec.dump();
  EXPECT_EQ(rec["name"], name);
  EXPECT_EQ(rec["type"], "collector");
  EXPECT_EQ(rec["runtime"], "local");
  EXPECT_TRUE(IsHex64(rec["binary"]["check_sum"])) << rec.dump();
  EXPECT_TRUE(rec["constraints"]["instances_limit"].is_number_integer()) << rec.dump();
  EXPECT_TRUE(rec["constraints"]["tasks_limit"].is_number_integer()) << rec.dump();
}

// The configuration of the plugin tests: uploads as large as the sanitizer builds of the test
// programs, local loads only from `allowed`, working copies in a private folder.
std::string LoadConfig(const ::zelk::testing::support::TempDir& dir, const std::string& allowed,
                       int64_t max_upload) {
  return fmt::format(
      "restapi:\n  max_uploaded_file_size: {}\n  uploaded_file_temp_dir: {}\n"
      "  plugin_load_timeout: 30s\n  plugin_load_local_whitelist:\n    - {}\n",
      max_upload, dir.File("uploads"), allowed);
}

TEST(V3DaemonTest, TaskRoutesAnswerAsVersion3) {
  ::zelk::testing::support::TempDir dir;
  Daemon d(dir, "");
  ASSERT_TRUE(d.Started()) << d.Log();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/v3/tasks", 200, "null"},
      {"GET", "/v3/tasks/none", 200, "[]"},
      {"PUT", "/v3/tasks/x?action=start&action=stop", 400,
       R"({"error":"only one action is allowed"})"},
      {"GET", "/v3/plugins", 200, "null"},
      {"GET", "/v3/metrics?ns=/zelk&ver=x", 400, ""},
  };
  for (const Case& c : cases) {
    auto r = d.Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(r.headers.Get("Version"), "3") << c.method << " " << c.target;
  }
}

TEST(V3DaemonTest, PluginsLoadIntoBothManagersAndUnload) {
  ::zelk::testing::support::TempDir dir;
  const std::string allowed = dir.File("allowed");
  ASSERT_TRUE(std::filesystem::create_directories(allowed));
  Daemon d(dir, LoadConfig(dir, allowed, int64_t{1} << 30));
  ASSERT_TRUE(d.Started()) << d.Log();

  auto r =
      d.Upload("zelk-test-collector-mock",
               ::zelk::testing::support::ReadAll(::zelk::testing::plugins::MockCollectorPath()));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers.Get("Version"), "3");
  auto j = Json(r);
  ASSERT_EQ(j.size(), 1u) << r.body;
  EXPECT_EQ(j[0]["plugin_api_version"], "PluginsV1");
  EXPECT_EQ(j[0]["loaded_plugin"]["name"], "mock");

  // A program answering with a version-1 handshake to "{}" and a version-2 one to
  // "--plugin-api-v2": the real test programs of either API behind one launcher.
  const std::string both = allowed + "/both";
  WriteProgram(both, fmt::format("#!/bin/sh\n"
                                 "case \"$1\" in\n"
                                 "  '') exit 0 ;;\n"
                                 "  --plugin-api-v2) export ZELK_V2_MOCK_COLLECTOR='{{\"name\":"
                                 "\"dual\"}}'; exec '{}' \"$@\" ;;\n"
                                 "esac\n"
                                 "export ZELK_MOCK_COLLECTOR='{{\"name\":\"dual\"}}'\n"
                                 "exec '{}' \"$@\"\n",
                                 ::zelk::testing::plugins::v2::MockCollectorPath(),
                                 ::zelk::testing::plugins::MockCollectorPath()));
  r = d.LoadPath(both);
  ASSERT_EQ(r.status, 201) << r.body << "\n" << d.Log();
  j = Json(r);
  ASSERT_EQ(j.size(), 2u) << r.body;
  EXPECT_EQ(j[0]["plugin_api_version"], "PluginsV1");
  EXPECT_EQ(j[0]["loaded_plugin"]["name"], "dual");
  EXPECT_EQ(j[1]["plugin_api_version"], "PluginsV2");
  EXPECT_EQ(j[1]["loaded_plugin"]["name"], "dual");
  // The version-2 manager's own record of the upload, whole: its file with checksum, no
  // instance yet.
  auto v2 = nlohmann::ordered_json::parse(r.body)[1]["loaded_plugin"];
  ExpectV2Record(v2, "dual");
  EXPECT_TRUE(v2["instances"].is_null()) << v2.dump();
  EXPECT_EQ(v2["state"], "initialized") << v2.dump();
  EXPECT_EQ(v2["binary"]["path"].get<std::string>().find(dir.File("uploaded")), 0u) << v2.dump();
  // The version-1 manager lists it; the version-2 one keeps it for the tasks that will use it
  // (its list shows the plugins its registry runs), so its own log tells that it took it.
  bool listed = false;
  for (const auto& p : Json(d.Do("GET", "/v3/plugins"))) {
    listed |= p["name"] == "dual" && p["task_version"] == "PluginsV1";
  }
  EXPECT_TRUE(listed) << d.Do("GET", "/v3/plugins").body;
  const std::string log = d.Log();
  std::istringstream lines(log);
  bool v2_took = false;
  for (std::string line; std::getline(lines, line);) {
    v2_took |= line.find("Loading requested plugin") != std::string::npos &&
               line.find("_module=control-v2") != std::string::npos;
  }
  EXPECT_TRUE(v2_took) << log;
  EXPECT_EQ(log.find("error creating plugin as requested"), std::string::npos) << log;

  // Outside the whitelist, directly or through a link in it.
  const std::string outside = dir.File("outside");
  WriteProgram(outside, "#!/bin/sh\nexit 0\n");
  std::filesystem::create_symlink(outside, allowed + "/link-out");
  for (const std::string& path : {outside, allowed + "/link-out", allowed + "/../outside"}) {
    r = d.LoadPath(path);
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(r.body, R"({"error":"cannot load plugin from a given location"})") << path;
  }

  r = d.Do("DELETE", "/v3/plugins/collector/mock/1.0.0");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  r = d.Do("DELETE", "/v3/plugins/collector/mock/1.0.0");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_TRUE(Json(r)["error"].get<std::string>().starts_with("plugin not found")) << r.body;
}

TEST(V3DaemonTest, TaskLifecycleWatchAndMetricList) {
  ::zelk::testing::support::TempDir dir;
  const std::string allowed = dir.File("allowed");
  ASSERT_TRUE(std::filesystem::create_directories(allowed));
  Daemon d(dir, LoadConfig(dir, allowed, int64_t{1} << 30));
  ASSERT_TRUE(d.Started()) << d.Log();
  for (const auto& [name, program] :
       {std::pair{"mock", ::zelk::testing::plugins::MockCollectorPath()},
        std::pair{"file", ::zelk::testing::plugins::FilePublisherPath()}}) {
    WriteProgram(allowed + "/" + name, fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", program));
    auto r = d.LoadPath(allowed + "/" + name);
    ASSERT_EQ(r.status, 201) << name << ": " << r.body << "\n" << d.Log();
  }

  // The metric list: sorted by "namespace:version", the dynamic one with its element.
  auto r = d.Do("GET", "/v3/metrics?ns=|zelk|mock");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Version"), "3");
  auto list = Json(r);
  ASSERT_EQ(list.size(), 3u) << r.body;
  std::vector<std::string> keys;
  bool dynamic = false;
  for (const auto& m : list) {
    keys.push_back(m["namespace"].get<std::string>() + ":" + m["version"].get<std::string>());
    if (m["namespace"] == "/zelk/mock/foo") {
      EXPECT_TRUE(
          m["href"].get<std::string>().ends_with("/v3/metrics?ns=%2Fzelk%2Fmock%2Ffoo&ver=1.0.0"))
          << m.dump();
    }
    if (m["dynamic"].get<bool>()) {
      dynamic = true;
      ASSERT_EQ(m["dynamic_elements"].size(), 1u) << m.dump();
      EXPECT_EQ(m["dynamic_elements"][0]["index"], 2);
      EXPECT_EQ(m["dynamic_elements"][0]["name"], "host");
    }
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.body;
  EXPECT_TRUE(dynamic) << r.body;
  r = d.Do("GET", "/v3/metrics?ns=|zelk|mock&ver=x");
  EXPECT_EQ(r.status, 400) << r.body;

  const std::string manifest =
      R"({"version":1,"schedule":{"type":"simple","interval":"100ms"},)"
      R"("workflow":{"collect":{"metrics":{"/zelk/mock/foo":{}},"publish":[)"
      R"({"plugin_name":"mock-file","config":{"file":")" +
      dir.File("out.jsonl") + R"("}}]}}})";
  r = d.Do("POST", "/v3/tasks", manifest);
  ASSERT_EQ(r.status, 201) << r.body;
  auto created = Json(r);
  ASSERT_EQ(created.size(), 1u) << r.body;
  const std::string id = created[0]["id"];
  EXPECT_TRUE(created[0]["name"].get<std::string>().starts_with("REST-")) << r.body;

  r = d.Do("PUT", "/v3/tasks/" + id + "?action=start");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json(d.Do("GET", "/v3/tasks")).size(), 1u);

  // The watch stream, read as it comes by the curl program; it ends by itself after its
  // time-out (the deadline is generous: only that it ends is checked).
  auto stream =
      Process::Spawn({"curl", "-sSN", "-D", dir.File("watch.headers"), "--unix-socket",
                      dir.File("z.sock"), "http://localhost/v3/tasks/" + id + "/watch?timeout=5s"});
  ASSERT_TRUE(stream) << stream.error().Text();
  const auto began = std::chrono::steady_clock::now();
  const auto give_up = began + kDeadline;
  int lines = 0;
  for (std::optional<std::string> line;
       std::chrono::steady_clock::now() < give_up && (line = stream->ReadLine(kDeadline));
       ++lines) {
    auto m = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(m.is_object()) << *line;
    for (const char* key : {"namespace", "data", "timestamp", "tags", "source_task_id"}) {
      EXPECT_TRUE(m.contains(key)) << key << " in " << *line;
    }
    EXPECT_EQ(m["namespace"], "/zelk/mock/foo");
    EXPECT_EQ(m["source_task_id"], id);
  }
  EXPECT_TRUE(stream->StdoutEnded()) << "the stream did not end after its time-out";
  // It ran to its time-out rather than ending at once (the end itself may come late).
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_EQ(stream->Wait(kDeadline), std::optional<int>(0)) << stream->Stderr();
  EXPECT_GT(lines, 0);
  const std::string headers = ::zelk::testing::support::ReadAll(dir.File("watch.headers"));
  EXPECT_NE(headers.find("Content-Type: text/x-json-stream"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Version: 3"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << headers;

  r = d.Do("PUT", "/v3/tasks/" + id + "?action=stop");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(d.Do("GET", "/v3/tasks").body, "null");
  r = d.Do("DELETE", "/v3/tasks/" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(d.Do("GET", "/v3/tasks/" + id).body, "[]");
}

TEST(V3DaemonTest, AVersionTwoPluginIsShownInItsWholeRecord) {
  ::zelk::testing::support::TempDir dir;
  const std::string allowed = dir.File("allowed");
  ASSERT_TRUE(std::filesystem::create_directories(allowed));
  // Version-2 tasks find their plugin programs in the control's plugin folder.
  Daemon d(dir, "  plugin_path: " +
                    std::filesystem::path(::zelk::testing::plugins::v2::MockCollectorPath())
                        .parent_path()
                        .string() +
                    "\n" + LoadConfig(dir, allowed, int64_t{1} << 30));
  ASSERT_TRUE(d.Started()) << d.Log();
  auto r = d.Do(
      "POST", "/v3/tasks",
      R"({"version":2,"schedule":{"type":"simple","interval":"200ms"},"plugins":[)"
      R"({"plugin_name":"mock-v2","binary_name":"zelk-test-v2-collector-mock",)"
      R"("publish":[{"plugin_name":"mock-file-v2","binary_name":"zelk-test-v2-publisher-file",)"
      R"("config":{"file":")" +
          dir.File("published.jsonl") + R"("}}]}]})");
  ASSERT_EQ(r.status, 201) << r.body << "\n" << d.Log();
  const std::string id = Json(r)[0]["id"];

  // The details of the running plugin: plugin control v2's record with its instance.
  nlohmann::ordered_json shown;
  const auto give_up = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < give_up) {
    r = d.Do("GET", "/v3/plugins/collector/mock-v2");
    ASSERT_EQ(r.status, 200) << r.body;
    shown = nlohmann::ordered_json::parse(r.body, nullptr, false);
    if (shown.is_array() && !shown.empty() && shown[0]["instances"].is_array() &&
        !shown[0]["instances"][0]["tasks"].is_null()) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shown.is_array() && shown.size() == 1u) << r.body << "\n" << d.Log();
  ExpectV2Record(shown[0], "mock-v2");
  EXPECT_EQ(shown[0]["state"], "running") << r.body;
  ASSERT_EQ(shown[0]["instances"].size(), 1u) << r.body;
  auto instance = shown[0]["instances"][0];
  for (const char* key : {"started_at", "grpc", "profiling", "stats", "healthcheck", "tasks"}) {
    EXPECT_TRUE(instance.contains(key)) << key << " in " << r.body;
  }
  bool has_task = false;
  for (const auto& t : instance["tasks"]) has_task |= t["task_id"] == id;
  EXPECT_TRUE(has_task) << r.body;

  // The list keeps its short form.
  bool listed = false;
  for (const auto& p : Json(d.Do("GET", "/v3/plugins"))) {
    if (p["name"] != "mock-v2") continue;
    listed = true;
    EXPECT_EQ(p["task_version"], "PluginsV2") << p.dump();
    EXPECT_FALSE(p.contains("instances")) << p.dump();
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(d.Do("DELETE", "/v3/tasks/" + id).status, 200);
}

// What ends as it should is not logged as a failure: the probes a plugin does not answer, the
// task details that plugin control v2 has none of (a version-1 task), a watch that the client
// leaves with Ctrl-C. A file that answers no probe still is.
TEST(V3DaemonTest, ExpectedEndsAreNotLoggedAsFailures) {
  ::zelk::testing::support::TempDir dir;
  const std::string allowed = dir.File("allowed");
  ASSERT_TRUE(std::filesystem::create_directories(allowed));
  Daemon d(dir, LoadConfig(dir, allowed, int64_t{1} << 30), {"--log-level", "debug"});
  ASSERT_TRUE(d.Started()) << d.Log();
  const std::string url = "http+unix://" + dir.File("z.sock");
  auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {ZELK_TOLZELK_PATH, "-u", url, "--timeout", "60s"});
    auto out = ::zelk::testing::process::Run(
        args, {.env = {"TZ=UTC", "ZELK_URL", "ZELK_REST_PASSWORD"}}, kDeadline);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : ::zelk::testing::process::Output{};
  };
  for (const std::string& plugin : {::zelk::testing::plugins::MockCollectorPath(),
                                    ::zelk::testing::plugins::PassthroughProcessorPath(),
                                    ::zelk::testing::plugins::FilePublisherPath()}) {
    auto load = client({"plugin", "load", plugin});
    ASSERT_EQ(load.status, 0) << load.out << "\n" << d.Log();
  }
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/mock-file.yaml");
  std::stringstream text;
  text << in.rdbuf();
  std::string manifest = text.str();
  const std::string example_out = "/tmp/zelk-mock-file.out";
  ASSERT_NE(manifest.find(example_out), std::string::npos);
  manifest.replace(manifest.find(example_out), example_out.size(), dir.File("out"));
  std::ofstream(dir.File("task.yaml")) << manifest;
  auto created = client({"task", "create", "-t", dir.File("task.yaml")});
  ASSERT_EQ(created.status, 0) << created.out;
  const size_t at = created.out.find("ID: ") + 4;
  const std::string id = created.out.substr(at, created.out.find('\n', at) - at);

  auto list = client({"task", "list"});
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
  EXPECT_TRUE(d.WaitForLog("No plugin serves the task")) << d.Log();

  auto watch = Process::Spawn({ZELK_TOLZELK_PATH, "-u", url, "task", "watch", id},
                              {.env = {"TZ=UTC", "ZELK_URL", "ZELK_REST_PASSWORD"}});
  ASSERT_TRUE(watch) << watch.error().Text();
  auto line = watch->ReadLine(kDeadline);
  ASSERT_TRUE(line) << d.Log();
  EXPECT_NE(line->find("/zelk/mock/foo"), std::string::npos) << *line;
  watch->Signal(SIGINT);
  EXPECT_EQ(watch->Wait(kDeadline), std::optional<int>(128 + SIGINT));
  EXPECT_TRUE(d.WaitForLog("The client left the watch stream")) << d.Log();

  // A file that is no plugin: every probe's end is its failure.
  WriteProgram(allowed + "/none", "#!/bin/sh\nexit 3\n");
  auto r = d.LoadPath(allowed + "/none");
  EXPECT_EQ(r.status, 400) << r.body;
  // The answer may reach the test before the daemon's last lines do.
  EXPECT_TRUE(d.WaitFor([](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("Plugin errored") != std::string::npos;
           }) >= 3;
  })) << d.Log();

  const std::string log = d.Log();
  std::istringstream lines(log);
  int refused_probes = 0;
  for (std::string l; std::getline(lines, l);) {
    for (const char* text :
         {"running plugin failed", "There were errors while reading task information",
          "There were errors while reading task history",
          "Can't read tasks statistics from plugin registry",
          "error occurred when sending text stream to user"}) {
      EXPECT_EQ(l.find(text), std::string::npos) << l;
    }
    if (l.find("Plugin errored") != std::string::npos) {
      EXPECT_TRUE(l.starts_with("WARN") && l.find("exit status 3") != std::string::npos) << l;
      ++refused_probes;
    }
  }
  EXPECT_EQ(refused_probes, 3) << log;
  EXPECT_EQ(d.Do("DELETE", "/v3/tasks/" + id).status, 200);
}

// An OTLP task to a collector that nobody serves fails once the holt publisher has waited out
// its load (8 s, within plugin control's 15 s for it): the answer reaches curl and the
// command-line client at its default time-out, with the publisher's reason. (A load that
// outlasts the server's write limit is V3SlowAttachTest's.)
TEST(V3DaemonTest, ATaskWhosePublisherCannotConnectIsAnsweredWithTheReason) {
  auto certs = ::zelk::testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  ::zelk::testing::support::TempDir dir;
  const std::string folder =
      std::filesystem::path(::zelk::testing::plugins::v2::MockCollectorPath()).parent_path();
  const std::string config = dir.Write("config.yaml", "control:\n  plugin_path: " + folder + "\n");
  ::zelk::testing::daemon::Daemon d(
      ::zelk::testing::daemon::Args(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config}),
      dir.File("z.sock"),
      ::zelk::testing::daemon::Env({"ZELK_HOLT_OTEL_CA_FILE=" + certs->ca.cert}));
  ASSERT_TRUE(d.Started()) << d.Log();
  const std::string task = dir.Write(
      "otel.yaml",
      fmt::format("version: 2\nschedule:\n  type: simple\n  interval: 1s\nplugins:\n"
                  "  - plugin_name: mock-v2\n    binary_name: zelk-test-v2-collector-mock\n"
                  "    publish:\n      - plugin_name: holt\n        config:\n"
                  "          destination: otel-metrics\n          otel:\n"
                  "            host: 127.0.0.1\n            port: {}\n",
                  ::zelk::testing::support::FreePort()));
  // Both at once: each waits out the load.
  std::optional<Result<::zelk::testing::process::Output>> curl;
  std::thread by_curl([&] {
    curl = ::zelk::testing::process::Run(
        {"curl", "-sS", "--unix-socket", dir.File("z.sock"), "-o", "-", "-w", "\n%{http_code}",
         "-H", "Content-Type: application/yaml", "--data-binary", "@" + task,
         "http://localhost/v3/tasks"},
        {.stderr_mode = ::zelk::testing::process::StderrMode::kMerge}, 2 * kDeadline);
  });
  // The client at its default time-out for an answer.
  auto client = ::zelk::testing::process::Run(
      {ZELK_TOLZELK_PATH, "-u", "http+unix://" + dir.File("z.sock"), "task", "create", "-t", task},
      {.stderr_mode = ::zelk::testing::process::StderrMode::kMerge}, 2 * kDeadline);
  by_curl.join();
  auto has_reason = [](const std::string& text) {
    return text.find("could not create client") != std::string::npos;
  };
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_NE(client->status, 0) << client->out;
  EXPECT_NE(client->out.find("\nError creating task: "), std::string::npos) << client->out;
  EXPECT_TRUE(has_reason(client->out)) << client->out;
  EXPECT_EQ(client->out.find("mismatch"), std::string::npos) << client->out;
  ASSERT_TRUE(curl && *curl) << (curl ? curl->error().Text() : "");
  const std::string& got = (*curl)->out;
  EXPECT_EQ((*curl)->status, 0) << got;
  EXPECT_TRUE(got.ends_with("\n400")) << got;
  EXPECT_TRUE(got.starts_with(R"({"error":")")) << got;
  EXPECT_TRUE(has_reason(got)) << got;
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

TEST(V3DaemonTest, PasswordGuardsEveryRouteAndUploadsStayWithinTheirLimit) {
  ::zelk::testing::support::TempDir dir;
  const std::string allowed = dir.File("allowed");
  ASSERT_TRUE(std::filesystem::create_directories(allowed));
  const std::string password = "v3-e2e-Pa55";
  Daemon d(dir, LoadConfig(dir, allowed, 4096) +
                    fmt::format("  rest_auth: true\n  rest_auth_password: {}\n", password));
  ASSERT_TRUE(d.Started()) << d.Log();
  EXPECT_EQ(d.Log().find(password), std::string::npos) << d.Log();

  auto r = d.Do("GET", "/v3/plugins");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; version=2; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Version"), "beta");
  EXPECT_EQ(Json(r)["code"], 401) << r.body;
  EXPECT_TRUE(Json(r)["message"].get<std::string>().starts_with("Not authorized.")) << r.body;

  r = d.Do({.url = "/v3/plugins", .userpwd = "anyone:" + password});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Version"), "3");
  EXPECT_EQ(d.Do({.url = "/v3/plugins", .userpwd = "anyone:wrong"}).status, 401);

  // Past max_uploaded_file_size: refused, by upload and by path, and nothing loaded.
  const std::string big = "#!/bin/sh\n" + std::string(5000, '#') + "\n";
  WriteProgram(allowed + "/big", big);
  r = d.Do({.method = "POST",
            .url = "/v3/plugins",
            .headers = {fmt::format("Content-Type: multipart/form-data; boundary={}", kBoundary)},
            .body = Multipart("plugin_data", "big", big),
            .userpwd = "anyone:" + password});
  EXPECT_EQ(r.status, 413) << r.body;
  r = d.Do({.method = "POST",
            .url = "/v3/plugins",
            .headers = {"Content-Type: application/x-www-form-urlencoded"},
            .body = "plugin_data=" + allowed + "/big",
            .userpwd = "anyone:" + password});
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_EQ(d.Do({.url = "/v3/plugins", .userpwd = "anyone:" + password}).body, "null");
}

TEST(V3DaemonTest, AnAllowedOriginsPreflightIsAnswered) {
  ::zelk::testing::support::TempDir dir;
  Daemon d(dir, "", {"--allowed_origins", "https://ui.example.com"});
  ASSERT_TRUE(d.Started()) << d.Log();
  auto r = d.Do("OPTIONS", "/v3/plugins", std::nullopt,
                {"Origin: https://ui.example.com", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "https://ui.example.com");
}

TEST(V3DaemonTest, SelfSignedTLSOnLoopbackRefusesTLS11) {
  ::zelk::testing::support::TempDir dir;
  const int port = ::zelk::testing::support::FreePort();
  const std::string hostport = fmt::format("127.0.0.1:{}", port);
  Daemon d(dir, "", {"--rest-https", "--api-addr", "tcp://" + hostport});
  ASSERT_TRUE(d.Started()) << d.Log();

  auto served = Fetch({.url = fmt::format("https://{}/v3/plugins", hostport), .insecure = true});
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->headers.Get("Version"), "3");

  // The pair the daemon made for itself, as a client sees it.
  auto shown = ::zelk::testing::process::Run(
      {"sh", "-c",
       fmt::format("openssl s_client -connect {} -servername localhost </dev/null 2>&1 | tee "
                   "'{}' | openssl x509 -noout -ext subjectAltName",
                   hostport, dir.File("s_client.out"))},
      {.stderr_mode = ::zelk::testing::process::StderrMode::kMerge}, kDeadline);
  ASSERT_TRUE(shown) << shown.error().Text();
  const std::string session = ::zelk::testing::support::ReadAll(dir.File("s_client.out"));
  EXPECT_NE(session.find("O = Local zelk Agent"), std::string::npos) << session;
  EXPECT_NE(shown->out.find("DNS:localhost"), std::string::npos) << shown->out;

  // A client offering TLS 1.1 at most (allowed on its side) gets no session.
  auto old = ::zelk::testing::process::Run(
      {"openssl", "s_client", "-connect", hostport, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
      {.stderr_mode = ::zelk::testing::process::StderrMode::kMerge}, kDeadline);
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_NE(old->status, 0) << old->out;
  EXPECT_NE(old->out.find("alert protocol version"), std::string::npos) << old->out;
  EXPECT_NE(old->out.find("Cipher is (NONE)"), std::string::npos) << old->out;
  EXPECT_EQ(old->out.find("BEGIN CERTIFICATE"), std::string::npos) << old->out;
}

}  // namespace
}  // namespace zelk::mgmt::rest::server::v3
