// The built tolzelk against a scripted server (what the daemon never answers, and the tables),
// in a pseudo-terminal for the password prompt, and against openssl's TLS server.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/certs/certs.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::cmd::zelkctl {
namespace {

using testing::fakehttp::Request;
using testing::fakehttp::Response;
using testing::fakehttp::Server;
namespace process = testing::process;

// Runs the built program with a fixed time zone, because the expected tables contain formatted
// times. A failure to run is recorded and an empty Output returned, so the calling test goes on to
// its own checks.
process::Output Tolzelk(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {ZELK_TOLZELK_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // The defaults go in front and the caller's entries stay last. The environment password test
  // depends on this: its ZELK_REST_PASSWORD entry has to win over the bare name listed here.
  env.insert(env.begin(), {"TZ=UTC", "ZELK_URL", "ZELK_REST_PASSWORD", "ZELK_CONFIG_PATH",
                           "ZELKCLI_CONFIG_PATH"});
  auto out = process::Run(argv, {.env = env}, std::chrono::seconds(60));
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : process::Output{};
}

// The caller owns the server and has to keep the pointer for as long as the program under test may
// connect or the recorded requests are read.
std::unique_ptr<Server> Fake(testing::fakehttp::Handler h) {
  auto s = Server::Start(std::move(h));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Help has to win over everything else on the command line: "-p" would otherwise prompt for a
// password, and "bad-url" would otherwise be rejected.
TEST(ProgramTest, HelpEverywhereWithoutPromptOrConnection) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"-p", "--help"},
                                                                {"-u", "bad-url", "task", "--help"},
                                                                {"plugin", "config", "get", "-h"},
                                                                {"task", "create", "--help"}}) {
    auto r = Tolzelk(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Password:"), std::string::npos);
  }
  auto top = Tolzelk({"--help"});
  // The newlines around each name tie the match to a line of its own, so the word inside a
  // description does not count.
  const size_t metric = top.out.find("\n  metric\n");
  const size_t plugin = top.out.find("\n  plugin\n");
  const size_t task = top.out.find("\n  task\n");
  const size_t help = top.out.find("\n  help, h ");
  // npos is the largest size_t, so a missing "metric", "plugin" or "task" already breaks one of
  // the comparisons below. A missing "help" would satisfy the last one, which is why it alone
  // needs its own check.
  ASSERT_NE(help, std::string::npos) << top.out;
  EXPECT_TRUE(metric < plugin && plugin < task && task < help) << top.out;
  EXPECT_NE(top.out.find("The open telemetry framework"), std::string::npos);
  EXPECT_NE(top.out.find("Timeout to be set on HTTP request to the server"), std::string::npos);

  auto create = Tolzelk({"task", "create", "--help"});
  EXPECT_NE(create.out.find("Creates a new task in the zelk scheduler"), std::string::npos);
  EXPECT_NE(create.out.find("There are two ways to create a task.\n\t1) Use a task manifest with "
                            "[--task-manifest]\n\t2) Provide a workflow manifest and schedule "
                            "details.\n\n\t* Note: Start and stop date/time are optional.\n"),
            std::string::npos);
  EXPECT_NE(create.out.find("--plugin-manifest value, --pm value"), std::string::npos);
  auto get = Tolzelk({"plugin", "config", "get", "--help"});
  EXPECT_NE(get.out.find("get <plugin_type>:<plugin_name>:<plugin_version> or get -t "
                         "<plugin_type> -n <plugin_name> -v <plugin_version>"),
            std::string::npos);
  auto version = Tolzelk({"--version"});
  EXPECT_NE(version.out.find("tolzelk version: 4.14.10\n"), std::string::npos);
  // An unknown command has its own exit status, 3, apart from the 1 that usage errors and failed
  // requests give.
  EXPECT_EQ(Tolzelk({"nosuch"}).status, 3);
}

// Compares the tables including their tabs and trailing spaces, so a change in column padding
// shows up here as well as a change in content.
TEST(ProgramTest, PluginAndMetricTables) {
  auto fake = Fake([](const Request& r) {
    // The streaming collector is listed first although it must be printed last, which makes the
    // sort visible. The entries also leave out a runtime or a loaded time here and there, to cover
    // empty cells.
    if (r.path == "/v3/plugins") {
      return Response{.body = R"([
        {"name":"x-stream","version":"2.0.0","type":"streaming-collector","signed":false,
         "status":"loaded","loaded_timestamp":"2026-01-02T10:00:00Z","runtime":"embedded",
         "task_version":"PluginsV2"},
        {"name":"mock","version":"1.0.0","type":"collector","signed":false,"status":"loaded",
         "loaded_timestamp":"2026-01-02T10:00:00Z","task_version":"PluginsV1"},
        {"name":"mock-file","version":"1.0.0","type":"publisher","signed":true,"status":"loaded",
         "task_version":"PluginsV1"}])"};
    }
    // "/zelk/mock/foo" appears twice with different versions, which serves two checks: the joined
    // version list, and the refusal of "metric get" when more than one metric matches.
    if (r.path == "/v3/metrics") {
      return Response{.body = R"([
        {"namespace":"/zelk/mock/bar","version":"1.0.0","dynamic":false,"href":""},
        {"namespace":"/zelk/mock/*/baz","version":"1.0.0","dynamic":true,
         "dynamic_elements":[{"index":2,"name":"host","description":"a host"}],
         "unit":"B","description":"the baz","href":""},
        {"namespace":"/zelk/mock/foo","version":"1.0.0","dynamic":false,"href":""},
        {"namespace":"/zelk/mock/foo","version":"2.0.0","dynamic":false,"href":""}])"};
    }
    // Any other path gets a 404, so a request to a wrong address cannot pass for a good answer.
    return Response{.status = 404};
  });
  const std::string url = fake->URL();
  auto plugins = Tolzelk({"-u", url, "plugin", "list"});
  EXPECT_EQ(plugins.status, 0);
  // Both PluginsV1 rows come before the PluginsV2 one, and collector sorts before publisher within
  // them. An absent runtime or loaded time leaves its cell blank without shifting the next column.
  EXPECT_EQ(plugins.out,
            "NAME \t\t TYPE \t\t\t API \t\t VERSION \t RUNTIME \t SIGNED \t STATUS \t LOADED "
            "TIME\n"
            "mock \t\t collector \t\t PluginsV1 \t 1.0.0 \t\t  \t\t false \t\t loaded \t Fri, 02 "
            "Jan 2026 10:00:00 UTC\n"
            "mock-file \t publisher \t\t PluginsV1 \t 1.0.0 \t\t  \t\t true \t\t loaded \t \n"
            "x-stream \t streaming-collector \t PluginsV2 \t 2.0.0 \t\t embedded \t false \t\t "
            "loaded \t Fri, 02 Jan 2026 10:00:00 UTC\n");

  auto metrics = Tolzelk({"-u", url, "metric", "list"});
  EXPECT_EQ(metrics.status, 0);
  // "*" sorts before the letters, so the dynamic namespace comes first; it keeps its raw form
  // here, unlike in the verbose table below.
  EXPECT_EQ(metrics.out,
            "NAMESPACE \t\t VERSIONS\n"
            "/zelk/mock/*/baz \t 1.0.0\n"
            "/zelk/mock/bar \t\t 1.0.0\n"
            "/zelk/mock/foo \t\t 1.0.0,2.0.0\n");
  auto verbose = Tolzelk({"-u", url, "metric", "list", "--verbose", "-m", "/zelk/"});
  // Index 2 counts from "zelk" as 0, so it is the "*" that turns into "[host]".
  EXPECT_NE(verbose.out.find("/zelk/mock/[host]/baz \t 1.0.0 \t\t B \t the baz\n"),
            std::string::npos)
      << verbose.out;
  auto requests = fake->Requests();
  EXPECT_EQ(requests[1].target, "/v3/metrics?ns=%2F%2A&ver=0");
  EXPECT_EQ(requests[2].target, "/v3/metrics?ns=%2Fzelk%2F%2A&ver=0");

  // Both versions of foo come back because no version was asked for, and two is not the one metric
  // that the command needs.
  auto two = Tolzelk({"-u", url, "metric", "get", "-m", "/zelk/mock/foo"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.out, "invalid number of metrics\n");
  // The option is missing altogether, so the command stops with its usage text before it asks the
  // server.
  auto no_ns = Tolzelk({"-u", url, "metric", "get"});
  EXPECT_EQ(no_ns.status, 1);
  EXPECT_TRUE(no_ns.out.starts_with("Error: Must provide metric namespace \nUsage: get details"));
}

TEST(ProgramTest, PluginCommandsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Each case pairs a faulty command line with the first line it must print, trailing space
  // included. The unload cases go through the checks in order: type, then version, then a version
  // that does not parse, then "0.0.0-rc1", which parses but sorts below 0.0.0.
  const Case cases[] = {
      {{"plugin", "unload"}, "Error: Must provide plugin type "},
      {{"plugin", "unload", "collector", "mock"}, "Error: Must provide plugin version "},
      {{"plugin", "unload", "collector", "mock", "abc"},
       "Error: Can't convert version string to integer "},
      {{"plugin", "unload", "collector", "mock", "0.0.0-rc1"},
       "Error: Plugin version must be set properly "},
      {{"plugin", "load"}, "Error: Incorrect usage: "},
      {{"plugin", "load", "a", "b"}, "Error: Incorrect usage: "},
      {{"plugin", "config", "get", "-t", "collector", "-n", "x", "-v", "0.0.0-rc1"},
       "Error: Plugin version must be set properly "},
      {{"task", "details"}, "Error: Incorrect usage "},
      {{"task", "stop", "a", "b"}, "Error: Incorrect usage "},
      {{"task", "create"},
       "Error: Must provide either --task-manifest, --workflow-manifest or --plugin-manifest "
       "arguments  "},
  };
  for (const Case& c : cases) {
    // The address is one where no daemon is expected. The usage message must appear all the same,
    // which shows that arguments are checked before a connection is tried.
    auto r = Tolzelk(c.args, {"ZELK_URL=http://127.0.0.1:1"});
    EXPECT_EQ(r.status, 1);
    // Cuts the output at its first newline; the usage text that follows is only checked for being
    // there.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
    EXPECT_NE(r.out.find("\nUsage: "), std::string::npos);
  }
  // A plugin given as type:name without a version also fails, but with a message that does not
  // bring up the usage text.
  auto no_version = Tolzelk({"plugin", "config", "get", "collector:psutil"});
  EXPECT_EQ(no_version.status, 1);
  EXPECT_EQ(no_version.out.find("Usage:"), std::string::npos) << no_version.out;
}

// Covers two kinds of reply to the same command: settings wrapped in an envelope with "meta" and
// "body", and a fixed text that is not JSON at all.
TEST(ProgramTest, PluginConfigFromTheEnvelopeAndThePlaceholder) {
  auto fake = Fake([](const Request& r) {
    // The path decides the reply, so one server can play both parts: the plugin named mock gets
    // the placeholder text, any other gets the envelope.
    if (r.path.find("/mock/") != std::string::npos) {
      return Response{.body = "----- IMPLEMENT ME -----"};
    }
    return Response{.body = R"({"meta":{"code":200,"message":"ok","type":
                     "config_plugin_item_returned","version":1},"body":{"a":1.5,"b":3,"c":"x",
                     "d":true,"e":null}})"};
  });
  auto table = Tolzelk({"-u", fake->URL(), "plugin", "config", "get", "collector:psutil:1"});
  EXPECT_EQ(table.status, 0);
  // The type column follows the JSON value: 1.5 is a float and 3 an integer. The null entry "e"
  // has no row at all.
  EXPECT_EQ(table.out,
            "NAME \t VALUE \t TYPE\n"
            "a \t 1.5 \t float\n"
            "b \t 3 \t integer\n"
            "c \t x \t string\n"
            "d \t true \t bool\n");
  // The short version "1" is filled out to "1.0.0" before it goes into the path.
  EXPECT_EQ(fake->Requests()[0].target, "/v3/plugins/collector/psutil/1.0.0/config");
  auto placeholder = Tolzelk({"-u", fake->URL(), "plugin", "config", "get", "collector:mock:1"});
  EXPECT_EQ(placeholder.status, 1);
  // The two ends of the message are checked separately, leaving the parser's own wording in the
  // middle free to vary. The raw reply has to be repeated at the end.
  EXPECT_TRUE(placeholder.out.starts_with("Error requesting info: Unknown API response: "));
  EXPECT_TRUE(placeholder.out.ends_with("Received: ----- IMPLEMENT ME -----\n"));
}

// The first task has no master_id and stands by itself in the table. The other two share the
// master "m", so they are expected under a single "m" heading.
constexpr char kTaskList[] = R"([
  {"id":"v1-task","href":"","name":"Task-v1","deadline":"5s","task_state":"Stopped"},
  {"id":"v2-a","href":"","name":"REST-m/x-00","deadline":"5s","task_state":"Running",
   "master_id":"m"},
  {"id":"v2-b","href":"","name":"REST-m/x-01","deadline":"5s","task_state":"Running",
   "master_id":"m"}])";

// Gives the details reply for one task. The v1 task has used no plugins and so gets one plain row;
// any other id gets the same two plugins, with the id spliced into the JSON.
std::string TaskDetails(const std::string& id) {
  if (id == "v1-task") {
    return R"([{"id":"v1-task","name":"Task-v1","task_state":"Stopped","workflow":{},
      "last_run_timestamp":1767348000,"plugins_used":[]}])";
  }
  // The publisher's events run from newest to oldest, a failure and then a success, which the
  // table shows as "F+". The collector has one success, "+", and no errors, hence "N/A". A
  // duration of 1500000 nanoseconds is printed as "1.5ms".
  return R"([{"id":")" + id + R"(","name":"n","task_state":"Running",
    "schedule":{"type":"simple"},
    "plugins_used":[{"name":"mock-file","type":"publisher",
      "last_measurement":{"processed_metrics":12,"duration":1500000},
      "history":{"publish":{"recent_events":[
        {"err":"x","locked_time":"2026-01-02T10:00:00Z","unlocked_time":"2026-01-02T10:00:00.5Z"},
        {"err":"<nil>","locked_time":"2026-01-02T09:00:00Z","unlocked_time":"2026-01-02T09:00:01Z"}],
        "recent_errors":[{"err":"x","unlocked_time":"2026-01-02T10:00:00.5Z"}]}}},
      {"name":"x-coll","type":"collector",
      "last_measurement":{"processed_metrics":3,"duration":0},
      "history":{"collect":{"recent_events":[
        {"err":"<nil>","locked_time":"2026-01-02T10:00:00Z","unlocked_time":"2026-01-02T10:00:02Z"}],
        "recent_errors":[]}}}]}])";
}

TEST(ProgramTest, TaskTableByteForByte) {
  auto fake = Fake([](const Request& r) {
    if (r.path == "/v3/tasks") return Response{.body = kTaskList};
    // What follows the "/v3/tasks/" prefix is the task id, so one handler answers the details
    // request of each task.
    return Response{.body = TaskDetails(r.path.substr(std::string("/v3/tasks/").size()))};
  });
  auto r = Tolzelk({"-u", fake->URL(), "task", "list", "--all"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Compared as a whole because column widths depend on the longest cell: one longer name or time
  // would move the borders on all the lines.
  EXPECT_EQ(r.out,
            "+------------------+-----------+-------------+----------+-----------+---------+"
            "-----------------------+\n"
            "| TASK ID / PLUGIN |   TYPE    | LAST ACTION | DURATION | PROCESSED | STATUS  |"
            "      LAST ERROR       |\n"
            "+------------------+-----------+-------------+----------+-----------+---------+"
            "-----------------------+\n"
            "| Task-v1          |           |             |          |           | Stopped |"
            "                       |\n"
            "|   v1-task        | collector | collect     |          |           | Stopped |"
            " N/A                   |\n"
            "| m                |           |             |          |           |         |"
            "                       |\n"
            "|   REST-m/x-00    |           |             |          |           |         |"
            "                       |\n"
            "|       mock-file  | publisher | publish     | 1.5ms    |        12 | F+      |"
            " 2026-01-02 10:00:00.5 |\n"
            "|       x-coll     | collector | collect     | 0s       |         3 | +       |"
            " N/A                   |\n"
            "|   REST-m/x-01    |           |             |          |           |         |"
            "                       |\n"
            "|       mock-file  | publisher | publish     | 1.5ms    |        12 | F+      |"
            " 2026-01-02 10:00:00.5 |\n"
            "|       x-coll     | collector | collect     | 0s       |         3 | +       |"
            " N/A                   |\n"
            "+------------------+-----------+-------------+----------+-----------+---------+"
            "-----------------------+\n");
  auto seen = fake->Requests();
  // One request for the list and one for the details of each of its three tasks. They must share a
  // single connection, as the check below on Connections() demands.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/v3/tasks?all=true");
  EXPECT_EQ(fake->Connections(), 1);
}

// An interval together with a duration has to become a window with a start and a stop time, though
// neither time was given on the command line.
TEST(ProgramTest, TaskCreateWindowFromOptions) {
  testing::support::TempDir dir;
  const std::string wf = dir.Write(
      "wf.yaml",
      "collect:\n  metrics:\n    /zelk/mock/foo: {}\n  publish:\n    - plugin_name: mock-file\n");
  auto fake = Fake([](const Request&) {
    return Response{.status = 201,
                    .body = R"([{"id":"abc","name":"Task-abc","task_state":"Running"}])"};
  });
  auto r = Tolzelk({"-u", fake->URL(), "task", "create", "-w", wf, "-i", "1s", "-d", "10m"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Using workflow manifest to create task\nTask created\nID: abc\nName: Task-abc\n"
            "State: Running\n");
  ASSERT_EQ(fake->Requests().size(), 1u);
  // Looks at the body that was sent, not at the screen, since the schedule is worked out by the
  // program before the request leaves.
  auto body = nlohmann::json::parse(fake->Requests()[0].body);
  EXPECT_EQ(body["version"], "PluginsV1");
  EXPECT_EQ(body["start"], true);
  EXPECT_EQ(body["schedule"]["type"], "windowed");
  EXPECT_EQ(body["schedule"]["interval"], "1s");
  // A task made from a workflow manifest still sends the "plugins" field, as null.
  EXPECT_TRUE(body["plugins"].is_null());
  EXPECT_TRUE(body["workflow"]["collect"]["metrics"].contains("/zelk/mock/foo"));
  // The two times are ten minutes apart.
  const std::string start = body["schedule"]["start_timestamp"];
  const std::string stop = body["schedule"]["stop_timestamp"];
  // Reads the time up to the seconds; strptime stops there, so a fraction or zone suffix is
  // ignored. That is enough for a difference as long as both times are written in the same zone.
  auto tm_of = [](const std::string& s) {
    std::tm tm{};
    strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return ::timegm(&tm);
  };
  // Ten minutes of "-d 10m" are 600 seconds. The start itself depends on when the test runs, so
  // only the distance is fixed.
  EXPECT_EQ(tm_of(stop) - tm_of(start), 600);

  // An interval that starts with "@every" selects a cron schedule instead of a simple one, and
  // "--no-start" turns the "start" field to false.
  auto no_start = Tolzelk(
      {"-u", fake->URL(), "task", "create", "-w", wf, "-i", "@every 5s", "--no-start", "-n", "x"});
  EXPECT_EQ(no_start.status, 0) << no_start.out;
  // Index 1, because the server still holds the request of the first run at index 0.
  auto body2 = nlohmann::json::parse(fake->Requests()[1].body);
  EXPECT_EQ(body2["start"], false);
  EXPECT_EQ(body2["name"], "x");
  EXPECT_EQ(body2["schedule"]["type"], "cron");
}

// Each manifest below is wrong in one way, or is sound and combined with options that are not.
// Most cases must fail before anything is sent.
TEST(ProgramTest, TaskCreateFailures) {
  testing::support::TempDir dir;
  const std::string wf = dir.Write("wf.json", R"({"collect":{"metrics":{"/a":{}}}})");
  const std::string typed =
      dir.Write("task.json",
                "{\n  \"version\": 1,\n  \"schedule\": {\"type\": \"simple\", \"interval\": "
                "\"1s\"},\n  \"max-failures\": \"3\",\n  \"workflow\": null\n}\n");
  const std::string broken = dir.Write("broken.json", "{\n  \"version\": 1,\n  oops\n}\n");
  const std::string empty = dir.Write("empty.yaml", "version: 1\nschedule: {}\n");
  const std::string v3 = dir.Write("v3.yaml", "version: 3\nschedule: {type: simple}\n");
  // The content is an acceptable JSON object, so the refusal can come only from the upper-case
  // extension.
  const std::string upper = dir.Write("t.JSON", "{}");
  const std::string cron = dir.Write("cron.yaml", "schedule: {type: cron, interval: '@hourly'}\n");
  const std::string plugins = dir.Write("p.json", R"([{"plugin_name":"x","publish":[]}])");
  auto fake = Fake([](const Request&) {
    // The " -- " separates two problems in one message. The workflow case expects it turned into a
    // line break, while the plugin manifest case expects it printed as it is.
    return Response{.status = 400, .body = R"({"error":"first problem -- second problem"})"};
  });
  const std::string url = fake->URL();
  struct Case {
    std::vector<std::string> args;
    std::string out;  // the whole standard output
  };
  // The expected text covers standard output in full, beginning with the line that names the kind
  // of manifest in use. That line appears even when the manifest cannot be read.
  const Case cases[] = {
      {{"-w", wf, "-i", "1s", "--start-date", "7-4-2025"},
       "Using workflow manifest to create task\nError creating task:\nparsing time \"7-4-2025\" as "
       "\"1-02-2006\": cannot parse \"4-2025\" as \"02\"\n"},
      {{"-w", wf, "-i", "1s"},
       "Using workflow manifest to create task\nError creating task: first problem\nsecond "
       "problem\n\n"},
      {{"-w", wf},
       "Using workflow manifest to create task\nWorkflow manifest requires that an "
       "interval be set via a command-line flag.\n"},
      {{"-t", typed},
       "Using task manifest to create task\nError parsing JSON file input - json: cannot "
       "unmarshal string into Go struct field task.max-failures of type int64\n\n"},
      {{"-t", empty},
       "Using task manifest to create task\nError: Task manifest included an empty schedule. Task "
       "manifests need to include a schedule.\n"},
      {{"-t", v3},
       "Using task manifest to create task\nError: Invalid version provided for task "
       "manifest\n"},
      {{"-t", upper}, "Using task manifest to create task\nUnsupported file type .JSON\n\n"},
      {{"-t", dir.File("x.json")},
       "Using task manifest to create task\nFile error [.json] - open " + dir.File("x.json") +
           ": No such file or directory\n\n"},
      {{"-t", cron, "-i", "5s"},
       "Using task manifest to create task\nUsage error; cannot replace existing schedule of "
       "type 'cron' with a new, 'simple' schedule\n"},
      {{"-w", wf, "-i", "1s", "--count", "-1"},
       "Using workflow manifest to create task\nUsage error (bad count format); Value '-1' cannot "
       "be parsed as an unsigned integer (invalid syntax)\n"},
      {{"-w", wf, "-i", "0 * * * * *", "-d", "1m"},
       "Using workflow manifest to create task\nUsage error; cannot use a cron entry ('0 * * * * "
       "*') as the interval for a 'windowed' schedule\n"},
      {{"-w", wf, "-i", "1s", "--max-failures", "abc"},
       "Using workflow manifest to create task\nValue 'abc' cannot be parsed as an integer "
       "(invalid syntax)\n"},
      {{"--pm", plugins, "-i", "1s"},
       "Using plugin manifest to create task\nError creating task: first problem -- second "
       "problem\nfirst problem -- second problem\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-u", url, "task", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tolzelk(args);
    // The second argument, usually the manifest path, is printed on a mismatch to help tell which
    // case failed.
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  // Only the two cases that got as far as sending reached the daemon.
  EXPECT_EQ(fake->Requests().size(), 2u);

  // This manifest already failed in the table above; it is run again for its standard error, which
  // gives the line in the file, while standard output carries the other wording.
  auto typed_run = Tolzelk({"-u", url, "task", "create", "-t", typed});
  EXPECT_EQ(typed_run.err,
            "Fail: The JSON type 'string' cannot be converted into the C++ 'int64' type. See input "
            "file line 4\n");
  auto broken_run = Tolzelk({"-u", url, "task", "create", "-t", broken});
  // Only the start is compared, up to the line number, because the rest is the parser's own
  // description.
  EXPECT_TRUE(
      broken_run.err.starts_with("Fail: Cannot parse JSON due to a syntax error at line 3: "))
      << broken_run.err;
}

// Two good events are followed by a line that is not JSON. The watch has to end there quietly,
// with status 0 and nothing printed for that line.
TEST(ProgramTest, WatchPrintsUntilTheStreamEnds) {
  auto fake = Fake([](const Request&) {
    return Response{
        .body =
            R"({"namespace":"/zelk/mock/foo","data":1000000,"timestamp":"2026-01-02T10:00:00Z","tags":{"a":"b"},"source_task_id":"t"})"
            "\n"
            R"({"namespace":"/zelk/mock/bar","data":7,"timestamp":"2026-01-02T10:00:01Z","tags":null,"source_task_id":"t"})"
            "\nnot json\n",
        .close_after = true};
  });
  auto plain = Tolzelk({"-u", fake->URL(), "task", "watch", "t"});
  EXPECT_EQ(plain.status, 0);
  // The plain form shortens the number 1000000 to "1e+06", while the JSON form below keeps all its
  // digits.
  EXPECT_EQ(plain.out,
            "[2026-01-02T10:00:00Z] /zelk/mock/foo = 1e+06\n"
            "[2026-01-02T10:00:01Z] /zelk/mock/bar = 7\n");
  auto as_json = Tolzelk({"-u", fake->URL(), "task", "watch", "t", "--as-json"});
  EXPECT_EQ(as_json.status, 0);
  // The keys follow the program's own order, not the server's: "tags" was sent after "timestamp"
  // and is printed before it.
  EXPECT_TRUE(as_json.out.starts_with(
      "{\n  \"namespace\": \"/zelk/mock/foo\",\n  \"data\": 1000000,\n  \"tags\": {\n    \"a\": "
      "\"b\"\n  },\n  \"timestamp\": \"2026-01-02T10:00:00Z\",\n  \"source_task_id\": \"t\"\n}\n"))
      << as_json.out;

  // Here the reply stops before it is complete. That counts as a failure with status 1, unlike the
  // stream above, which simply came to its end.
  auto cut = Fake([](const Request&) { return Response{.body = "{", .missing_bytes = 9}; });
  auto broken = Tolzelk({"-u", cut->URL(), "task", "watch", "t"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.out.starts_with("can't read response: ")) << broken.out;
}

// Goes through the ways of not reaching a daemon: a socket file that does not exist, a closed
// port, a server that accepts but never answers, and a URL without a scheme.
TEST(ProgramTest, DaemonDown) {
  testing::support::TempDir dir;
  // The socket path lies in a fresh temporary directory, so it is certain not to exist, and the
  // message can be compared in full.
  auto missing = Tolzelk({"-u", "http+unix://" + dir.File("none.sock"), "task", "list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "error getting tasks:\nURL target is not available. dial unix " +
                             dir.File("none.sock") + ": connect: no such file or directory\n\n");
  auto closed = Tolzelk({"-u", "http://127.0.0.1:1", "plugin", "list"});
  EXPECT_EQ(closed.status, 1);
  // The system's reason for the failed connection follows this prefix and is left unchecked.
  EXPECT_TRUE(closed.out.starts_with("error getting plugin list: URL target is not available. "))
      << closed.out;
  // The server takes the request and sends nothing, so only the client's own timeout can end the
  // run.
  auto silent = Fake([](const Request&) { return Response{.silent = true}; });
  auto start = std::chrono::steady_clock::now();
  auto cut = Tolzelk({"-u", silent->URL(), "--timeout", "500ms", "task", "start", "t"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(cut.out.starts_with("can't start task: URL target is not available. ")) << cut.out;
  // The bound is far above the 500ms asked for, to allow for a slow machine, yet below the 60
  // seconds after which Tolzelk gives up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // "localhost:8181" has no http or https in front, and is turned down for that reason alone,
  // whether or not something listens there.
  auto bad = Tolzelk({"-u", "localhost:8181", "task", "list"});
  EXPECT_EQ(bad.out, "invalid url scheme, missing http(s)\n");
}

// The variable stands for a yes-or-no switch, not for the password itself. The whole output is
// compared, so this also shows that the rejected value is not repeated on the screen.
TEST(ProgramTest, PasswordSwitchFromTheEnvironmentMustBeATruthValue) {
  auto r = Tolzelk({"task", "list"}, {"ZELK_REST_PASSWORD=hunter2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "invalid value for environment variable ZELK_REST_PASSWORD: not a truth value\n");
}

// Runs tolzelk in a pseudo-terminal, answers the prompt (or interrupts it when `answer` is
// "^C") and returns what the terminal showed; `echo_after` tells whether echo was on again.
std::string RunInTerminal(const std::vector<std::string>& args, const std::string& answer,
                          int* status, bool* echo_after = nullptr) {
  int master = -1;
  // The child gets the pseudo-terminal as its controlling terminal and standard streams. Without
  // that, the prompt would be skipped and a typed Ctrl-C would not become a signal.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv;
    std::string path = ZELK_TOLZELK_PATH;
    argv.push_back(path.data());
    // execv wants writable char pointers, so the strings are copied and the vector is complete
    // before pointers into it are taken. If the exec fails, _exit ends the child without running
    // the test program's cleanup a second time.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("TZ", "UTC", 1);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  std::string seen;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The wait is cut to 100 milliseconds so that the echo check below is repeated even when the
    // program prints nothing more after its prompt.
    pollfd p = {master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof(buf));
      // Once the child has ended and its side of the terminal is closed, the read on Linux fails
      // with EIO, which is the normal way out of this loop.
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    if (!answered && seen.find("Password:") != std::string::npos) {
      // Wait until echo is off before typing.
      termios t{};
      // The prompt can appear before echo is switched off. An answer typed in between would show
      // on the screen, and could be lost too, because TCSAFLUSH throws away unread input.
      if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) {
        // Byte 3 is what the Ctrl-C key sends; the terminal itself turns it into SIGINT. An empty
        // answer is just the newline.
        std::string line = answer == "^C" ? std::string(1, '\x03') : answer + "\n";
        (void)::write(master, line.data(), line.size());
        // Set after the write so that the answer goes in once; the loop then only collects output.
        answered = true;
      }
    }
  }
  // The child is waited for before the echo state is read, so what is seen is the state it left
  // behind. Its end is reported as an exit code, or as 128 plus the signal number.
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Reads the settings through the master side, so this has to happen before it is closed.
  if (echo_after != nullptr) {
    termios t{};
    *echo_after = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  ::close(master);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return seen;
}

TEST(ProgramTest, PasswordPromptInATerminal) {
  // The reply "null" is taken as an empty task list, so the runs that reach the server end with
  // status 0.
  auto fake = Fake([](const Request&) { return Response{.body = "null"}; });
  int status = 0;
  std::string screen = RunInTerminal({"-u", fake->URL(), "-p", "task", "list"}, "s3cret", &status);
  EXPECT_EQ(status, 0) << screen;
  // The terminal turns the newline after the prompt into "\r\n". Being at the very start, the
  // prompt also shows that nothing was printed ahead of it.
  EXPECT_TRUE(screen.starts_with("Password:\r\n")) << screen;
  EXPECT_EQ(screen.find("s3cret"), std::string::npos);
  ASSERT_EQ(fake->Requests().size(), 1u);
  // The answer typed at the prompt must reach the server as HTTP basic authentication, without the
  // newline that ended it.
  EXPECT_EQ(fake->Requests()[0].Header("authorization"), "Basic emVsazpzM2NyZXQ=");

  // An empty answer sends no authentication at all.
  screen = RunInTerminal({"-u", fake->URL(), "-p", "task", "list"}, "", &status);
  // The run still succeeds and sends its request; the Authorization header is simply missing,
  // which Header() reports as an empty string.
  EXPECT_EQ(status, 0) << screen;
  ASSERT_EQ(fake->Requests().size(), 2u);
  EXPECT_EQ(fake->Requests()[1].Header("authorization"), "");

  // Ctrl-C at the prompt ends the run with echo back on and nothing sent.
  bool echo = false;
  screen = RunInTerminal({"-u", fake->URL(), "-p", "task", "list"}, "^C", &status, &echo);
  // 128 + SIGINT means that the signal itself ended the process, as it would without a handler. A
  // handler that called exit would give a different status.
  EXPECT_EQ(status, 128 + SIGINT) << screen;
  EXPECT_TRUE(echo);
  // Still two, the requests of the runs before: the interrupted one never got to its own.
  EXPECT_EQ(fake->Requests().size(), 2u);
}

// Uses a real TLS server to check the certificate both ways: accepted with the authority that
// signed it, and refused with another one. Then it checks the hint given when one side speaks TLS
// and the other does not.
TEST(ProgramTest, TlsVerifiesTheDaemon) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  // openssl's test server answers any request with a page of its own over TLS.
  int port = 0;
  // Declared outside the loop so that the server that came up is kept until the end of the test.
  std::optional<process::Process> server;
  for (int attempt = 0; attempt < 20 && !server; ++attempt) {
    // Ports lie between 20000 and 39999 and depend on the process id, so that parallel runs seldom
    // meet. Process 1000 starts at 27000 and tries 27131 next if that port does not work out.
    port = 20000 + (::getpid() * 7 + attempt * 131) % 20000;
    auto p = process::Process::Spawn(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
         certs->server.cert, "-key", certs->server.key, "-www", "-quiet"},
        {.stderr_mode = process::StderrMode::kCapture});
    ASSERT_TRUE(p) << p.error().Text();
    // Starting the process does not mean that it listens yet, so a client is run repeatedly until
    // a handshake succeeds or five seconds are over.
    bool up = testing::support::Eventually(
        [&] {
          auto probe = process::Run(
              {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-brief"},
              {}, std::chrono::seconds(5));
          return probe && probe->status == 0;
        },
        std::chrono::seconds(5));
    // A server that did not answer is left to go out of scope, and the next round tries another
    // port.
    if (up) server = std::move(*p);
  }
  // Stops here if none of the 20 attempts gave a working server, as the checks below all need one.
  ASSERT_TRUE(server);
  const std::string https = "https://127.0.0.1:" + std::to_string(port);

  // SSL_CERT_FILE names the authority to believe in. The status is 1 in this case too, so it is
  // the message that tells a good handshake from a bad one.
  auto trusted = Tolzelk({"-u", https, "task", "list"}, {"SSL_CERT_FILE=" + certs->ca.cert});
  EXPECT_EQ(trusted.status, 1);
  // The page is no task list: TLS itself went through.
  EXPECT_TRUE(trusted.out.starts_with("error getting tasks:\ninvalid format of task list: "))
      << trusted.out;
  // The same server with an unrelated authority: now the connection itself must fail, and no page
  // is read.
  auto refused = Tolzelk({"-u", https, "task", "list"}, {"SSL_CERT_FILE=" + certs->other_ca.cert});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.starts_with("error getting tasks:\nURL target is not available. "))
      << refused.out;

  // Plain HTTP sent to the TLS port has to produce the hint about the scheme, with the URL exactly
  // as it was given.
  auto plain_to_tls = Tolzelk({"-u", "http://127.0.0.1:" + std::to_string(port), "task", "list"});
  EXPECT_EQ(plain_to_tls.out,
            "error getting tasks:\nerror connecting to API URI: http://127.0.0.1:" +
                std::to_string(port) + ". Can be an http/https mismatch.\n\n");
  auto fake = Fake([](const Request&) { return Response{.body = "null"}; });
  // The opposite mix-up, TLS spoken to a plain server, must lead to the same hint.
  auto tls_to_plain =
      Tolzelk({"-u", "https://127.0.0.1:" + std::to_string(fake->port()), "task", "list"});
  EXPECT_EQ(tls_to_plain.out,
            "error getting tasks:\nerror connecting to API URI: https://127.0.0.1:" +
                std::to_string(fake->port()) + ". Can be an http/https mismatch.\n\n");
}

}  // namespace
}  // namespace zelk::cmd::zelkctl
