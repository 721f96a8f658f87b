// REST API v1 end to end: the real server on a temporary Unix socket over the real plugin control
// v1 and scheduler, with the test plugin programs of testing/plugins.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "mgmt/rest/server/v1/response.h"
#include "mgmt/rest/server/v2/shared.h"
#include "testing/rest12/rest12_fixture.h"
#include "testing/support/eventually.h"

namespace zelk::mgmt::rest::server::v1 {
namespace {

using namespace std::chrono_literals;
using ::zelk::testing::controlv1::MockEnv;
using ::zelk::testing::controlv1::PublisherEnv;
using ::zelk::testing::plugins::FilePublisherPath;
using ::zelk::testing::plugins::MockCollectorPath;
using ::zelk::testing::rest12::Multipart;
using ::zelk::testing::rest12::MultipartType;
using ::zelk::testing::rest12::ReadFileBytes;
using ::zelk::testing::rest12::Rest12Fixture;
using ::zelk::testing::support::Eventually;
using json = nlohmann::json;

// The envelope of an answer, read back as a client of v1 reads it.
APIResponse Read(const std::string& body) {
  APIResponse r;
  auto ok = r.UnmarshalJSON(body);
  // A body that does not parse fails the test here but does not stop it; the caller still gets an
  // envelope, whose Body may be null. That is why callers check the result of their cast before
  // using it.
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text()) << "\n" << body;
  return r;
}

// The arguments are pasted into the JSON as they are, so `name` and `file` must need no escaping.
// `extra` goes between two members and has to begin with its own comma, as in `,"max-failures":1`;
// `collect_config` must be a whole JSON value. The 200ms interval keeps the waits for a run short.
std::string Manifest(const std::string& name, const std::string& file,
                     const std::string& extra = "", const std::string& collect_config = "{}") {
  return R"({"version":1,"name":")" + name +
         R"(","schedule":{"type":"simple","interval":"200ms"})" + extra +
         R"(,"workflow":{"collect":{"metrics":{"/zelk/mock/foo":{}},"config":{"/zelk/mock":)" +
         collect_config + R"(},"publish":[{"plugin_name":"mock-file","config":{"file":")" + file +
         R"("}}]}}})";
}

TEST(V1Test, EnvelopeHeadersAndTasks) {
  Rest12Fixture f;
  // The manifest names a metric under /zelk/mock and the publisher mock-file, so both programs are
  // loaded before a task is posted.
  ASSERT_TRUE(f.control.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  ASSERT_TRUE(f.control.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));

  auto missing = f.Do("GET", "/v1/tasks/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.Get("Deprecated"), "true");
  EXPECT_EQ(missing.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The start of the body is compared byte for byte, which pins the two-space indentation and the
  // order of the keys as well as the values. The status 404 appears again as the code inside the
  // envelope.
  EXPECT_TRUE(missing.body.starts_with(
      "{\n  \"meta\": {\n    \"code\": 404,\n    \"message\": \"Task not found: ID(nope)\",\n"
      "    \"type\": \"error\",\n    \"version\": 1\n  },"))
      << missing.body;
  EXPECT_TRUE(missing.body.ends_with("}")) << "no final line feed";

  auto made = f.Do("POST", "/v1/tasks", Manifest("a&b<c", f.control.dir.File("out.json")));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_NE(made.body.find(R"("name": "a&b\u003cc")"), std::string::npos) << made.body;
  APIResponse created = Read(made.body);
  EXPECT_EQ(created.Meta.Type, "scheduled_task_created");
  auto task = std::dynamic_pointer_cast<AddScheduledTask>(created.Body);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->Name, "a&b<c");
  EXPECT_EQ(task->Href, "http://localhost/v1/tasks/" + task->ID);
  ASSERT_TRUE(task->Schedule);
  // The manifest asked for the type "simple", but the answer reports the schedule as "windowed".
  EXPECT_EQ(task->Schedule->Type, "windowed");
  const std::string id = task->ID;

  auto list = Read(f.Do("GET", "/v1/tasks").body);
  auto tasks = std::dynamic_pointer_cast<ScheduledTaskListReturned>(list.Body);
  ASSERT_NE(tasks, nullptr);
  ASSERT_EQ(tasks->ScheduledTasks.size(), 1u);
  // Entries of the task list carry no schedule, although the answer to the creation of the same
  // task did.
  EXPECT_FALSE(tasks->ScheduledTasks[0].Schedule);

  // Every action on a single task has to answer 404 for an unknown ID, the event stream included:
  // it must fail with a status and not open an empty stream.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"PUT", "/v1/tasks/nope/start"},
                                                        {"PUT", "/v1/tasks/nope/stop"},
                                                        {"PUT", "/v1/tasks/nope/enable"},
                                                        {"DELETE", "/v1/tasks/nope"},
                                                        {"GET", "/v1/tasks/nope/watch"}}) {
    EXPECT_EQ(f.Do(method, path).status, 404) << method << " " << path;
  }
  // The task was just created and never disabled, so there is nothing to enable; v1 reports this
  // as 500, not as a 4xx status.
  auto enable = f.Do("PUT", "/v1/tasks/" + id + "/enable");
  EXPECT_EQ(enable.status, 500);
  EXPECT_EQ(Read(enable.body).Meta.Message, "Task must be disabled");

  auto started = f.Do("PUT", "/v1/tasks/" + id + "/start");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Read(started.body).Meta.Message, "Scheduled task (" + id + ") started");
  // A started task cannot be removed. The refusal must leave it in place, since the stop that
  // follows still has to find it.
  auto removed = f.Do("DELETE", "/v1/tasks/" + id);
  EXPECT_EQ(removed.status, 500);
  EXPECT_EQ(Read(removed.body).Meta.Message, "Task must be stopped");
  EXPECT_EQ(f.Do("PUT", "/v1/tasks/" + id + "/stop").status, 200);
  // The removal is retried because the test does not count on the stop having taken full effect
  // when its answer arrives. The DELETE is itself the probe: the first 200 ends the wait, and the
  // task is gone.
  ASSERT_TRUE(Eventually([&] { return f.Do("DELETE", "/v1/tasks/" + id).status == 200; }));

  // A task that fails once is disabled: v1 refuses to start it with 409 and to stop it with 500.
  auto failing = Read(f.Do("POST", "/v1/tasks",
                           Manifest("failing", f.control.dir.File("out.json"),
                                    R"(,"max-failures":1)", R"({"fail":"broken"})"))
                          .body);
  auto ft = std::dynamic_pointer_cast<AddScheduledTask>(failing.Body);
  ASSERT_NE(ft, nullptr);
  ASSERT_EQ(f.Do("PUT", "/v1/tasks/" + ft->ID + "/start").status, 200);
  // The failure happens on the task's own schedule, after the start has already been answered, so
  // the state is polled. An answer that is not a task gives a null cast and counts as "not yet".
  ASSERT_TRUE(Eventually([&] {
    auto t = Read(f.Do("GET", "/v1/tasks/" + ft->ID).body);
    auto r = std::dynamic_pointer_cast<ScheduledTaskReturned>(t.Body);
    return r != nullptr && r->AddScheduledTask.State == "Disabled";
  }));
  EXPECT_EQ(f.Do("PUT", "/v1/tasks/" + ft->ID + "/start").status, 409);
  EXPECT_EQ(f.Do("PUT", "/v1/tasks/" + ft->ID + "/stop").status, 500);
  // Enabling takes the task out of "Disabled" but does not run it again: it ends up "Stopped" and
  // needs a start of its own. Unlike the answer to a creation, this one leaves Href empty.
  auto enabled = f.Do("PUT", "/v1/tasks/" + ft->ID + "/enable");
  EXPECT_EQ(enabled.status, 200);
  auto er = std::dynamic_pointer_cast<ScheduledTaskEnabled>(Read(enabled.body).Body);
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->AddScheduledTask.Href, "");
  EXPECT_EQ(er->AddScheduledTask.State, "Stopped");
}

TEST(V1Test, UploadsAndUnloads) {
  Rest12Fixture f;
  // The launcher's bytes are what gets uploaded, so the server has to work from its own copy and
  // not from the path of this file.
  const std::string launcher =
      ReadFileBytes(f.Launcher("mock", MockCollectorPath(), MockEnv("{}")));
  auto up = f.Do("POST", "/v1/plugins", Multipart({{"", "mock", launcher}}), {MultipartType()});
  ASSERT_EQ(up.status, 201) << up.body;
  APIResponse loaded = Read(up.body);
  EXPECT_EQ(loaded.Meta.Type, "plugins_loaded");
  EXPECT_EQ(loaded.Meta.Message, "Plugins loaded: mock(collector v1.0.0)");

  // The same bytes a second time are a conflict, 409. Loading the same plugin by URI further down
  // answers 500 instead, so clients see a different status for each way of loading.
  auto again = f.Do("POST", "/v1/plugins", Multipart({{"", "mock", launcher}}), {MultipartType()});
  EXPECT_EQ(again.status, 409) << again.body;

  // By URI: a local file outside the whitelist is refused before anything is copied; inside it
  // the already loaded plugin answers 500.
  const std::string outside = f.control.dir.File("mock");
  auto refused = f.Do("POST", "/v1/plugins", json{{"uri", outside}}.dump(),
                      {"Content-Type: application/json"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Read(refused.body).Meta.Message, "cannot load plugin from a given location");
  const std::string inside =
      f.Launcher("mock", MockCollectorPath(), MockEnv("{}"), f.control.dir.path() + "/allowed");
  auto dup =
      f.Do("POST", "/v1/plugins", json{{"uri", inside}}.dump(), {"Content-Type: application/json"});
  EXPECT_EQ(dup.status, 500) << dup.body;
  EXPECT_NE(Read(dup.body).Meta.Message.find("plugin is already loaded"), std::string::npos);

  // An empty `message` means that the text is not compared; the status and the "error" type are
  // checked for every case.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string message;
  };
  // Each part is given by its file name and content, and the name decides how the part is treated.
  // Six parts are one over the limit of five. The content of a crt.pem part is a path, not a
  // certificate: /nonexistent is reported as not available, whereas `outside` gets past that check
  // and fails because no key came with it. Having no part at all is the one upload here that
  // answers 400.
  const std::vector<Case> cases = {
      {"six parts",
       Multipart({{"", "p", "x"},
                  {"", "a.asc", "s"},
                  {"", "b.asc", "s"},
                  {"", "c.asc", "s"},
                  {"", "d.asc", "s"},
                  {"", "e.asc", "s"}}),
       {MultipartType()},
       500,
       "Error: More than five files passed to the load plugin API"},
      {"signature first",
       Multipart({{"", "p.asc", "x"}}),
       {MultipartType()},
       500,
       "Error: first file passed to load plugin api can not be signature file"},
      {"no file name",
       Multipart({{"", "", "x"}}),
       {MultipartType()},
       500,
       "Error: CheckSum mismatch on requested plugin to load"},
      {"missing certificate",
       Multipart({{"", "p", "x"}, {"", "crt.pem", "/nonexistent"}}),
       {MultipartType()},
       500,
       "Error: given certificate file is not available"},
      {"half a TLS pair",
       Multipart({{"", "p", "x"}, {"", "crt.pem", outside}}),
       {MultipartType()},
       500,
       "Error: TLS setup incomplete - missing one of pair: certificate, key files"},
      {"unknown part",
       Multipart({{"", "p", "x"}, {"", "readme.txt", "x"}}),
       {MultipartType()},
       500,
       "Error: unrecognized file was passed"},
      {"dot-dot part",
       Multipart({{"", "..", "x"}}),
       {MultipartType()},
       500,
       "Error: unrecognized file was passed"},
      {"no part at all", Multipart({}), {MultipartType()}, 400, "Error: no plugin was passed"},
      {"other media type", "x", {"Content-Type: text/plain"}, 415, ""},
      {"JSON that is not a table of texts",
       R"({"uri":1})",
       {"Content-Type: application/json"},
       500,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = f.Do("POST", "/v1/plugins", c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    APIResponse r = Read(res.body);
    EXPECT_EQ(r.Meta.Type, "error");
    if (!c.message.empty()) {
      EXPECT_EQ(r.Meta.Message, c.message);
    }
  }

  auto details = Read(f.Do("GET", "/v1/plugins/collector?details").body);
  auto list = std::dynamic_pointer_cast<PluginList>(details.Body);
  ASSERT_NE(list, nullptr);
  // Exactly one collector also shows that neither the repeated loads nor the refused uploads above
  // left another one behind.
  ASSERT_EQ(list->LoadedPlugins.size(), 1u);
  EXPECT_EQ(list->LoadedPlugins[0].Href, "http://localhost/v1/plugins/collector/mock/1.0.0");
  // This test loads no publisher, yet the filter must still answer with a body that decodes, not
  // with a missing one.
  EXPECT_EQ(Read(f.Do("GET", "/v1/plugins/publisher").body).Body != nullptr, true);

  // The short version 1 finds the plugin that was loaded as 1.0.0.
  auto one = Read(f.Do("GET", "/v1/plugins/collector/mock/1").body);
  EXPECT_EQ(one.Meta.Type, "plugin_returned");
  // A version that cannot be parsed is refused with 400 before it can count as "not found". The
  // details show it as 0.0.0, not as the x that was sent.
  EXPECT_EQ(f.Do("GET", "/v1/plugins/collector/mock/x").status, 400);
  EXPECT_EQ(Read(f.Do("GET", "/v1/plugins/collector/mock/x").body).Meta.Message,
            "invalid version, details: map[plugin-name:mock plugin-type:collector "
            "plugin-version:0.0.0]");

  // An unknown plugin type is not rejected as such when unloading: it ends as a plugin that was
  // not found, with status 500.
  auto unknown = f.Do("DELETE", "/v1/plugins/nonsense/mock/1.0.0");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_TRUE(Read(unknown.body).Meta.Message.starts_with("plugin not found"));
  auto gone = f.Do("DELETE", "/v1/plugins/collector/mock/1.0.0");
  EXPECT_EQ(gone.status, 200) << gone.body;
  // The message joins name and version without a space, so mock at 1.0.0 reads mockv1.0.0.
  EXPECT_EQ(Read(gone.body).Meta.Message, "Plugin successfully unloaded (mockv1.0.0)");
}

TEST(V1Test, UploadPartsAreBoundedAlsoAfterDecompression) {
  Rest12Fixture f([](Config& c) { c.MaxUploadedFileSize = 4096; });
  // 1 << 20 is 1048576 zero bytes, 256 times the limit of 4096 set above. Gzip shrinks such a run
  // to a tiny fraction, so the case is about the size after unpacking.
  const std::string bomb = v2::Gzip(std::string(1 << 20, '\0')).value();
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
  };
  // 5000 bytes exceed the limit of 4096 in the first two cases. The second puts them behind a
  // one-byte plugin, which shows that signature parts are bounded too and not just the plugin. The
  // third needs the Plugin-Compression header for the server to unpack the part.
  const std::vector<Case> cases = {
      {"plugin part", Multipart({{"", "mock", std::string(5000, 'x')}}), {MultipartType()}},
      {"later part",
       Multipart({{"", "mock", "x"}, {"", "m.asc", std::string(5000, 'x')}}),
       {MultipartType()}},
      {"decompressed part",
       Multipart({{"", "mock", bomb}}),
       {MultipartType(), "Plugin-Compression: gzip"}},
  };
  for (const auto& c : cases) {
    auto res = f.Do("POST", "/v1/plugins", c.body, c.headers);
    EXPECT_EQ(res.status, 413) << c.name << ": " << res.body;
    EXPECT_EQ(Read(res.body).Meta.Type, "error") << c.name;
  }
  // Copies are recognized by their name prefix, directly in the test's folder. The check is
  // repeated because a copy may be deleted only after the client has its answer.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(f.control.dir.path())) {
      if (e.path().filename().string().starts_with("zelk-plugin-")) return false;
    }
    return true;
  })) << "a refused upload left its copy";
}

TEST(V1Test, MetricsByQueryAndPath) {
  Rest12Fixture f;
  ASSERT_TRUE(f.control.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  // The version 1 matches metrics of 1.0.0, as the links in the answer show.
  auto three = Read(f.Do("GET", "/v1/metrics/zelk/mock/*?ver=1").body);
  auto list = std::dynamic_pointer_cast<MetricsReturned>(three.Body);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Metrics.size(), 3u);
  // This relies on the order of the list, where /zelk/mock/foo comes last. The link goes to the
  // query form of the route, so the slashes of the namespace are encoded as %2F.
  EXPECT_TRUE(list->Metrics[2].Href.ends_with("/v1/metrics?ns=%2Fzelk%2Fmock%2Ffoo&ver=1.0.0"));

  // The star is an element of this metric's own namespace. As the path ends in a name, the answer
  // holds a single metric and not a list.
  auto one = f.Do("GET", "/v1/metrics/zelk/mock/*/baz?ver=1");
  ASSERT_EQ(one.status, 200) << one.body;
  auto single = Read(one.body);
  EXPECT_EQ(single.Meta.Type, "metric_returned");
  auto m = std::dynamic_pointer_cast<MetricReturned>(single.Body);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->Metric);
  EXPECT_EQ(m->Metric->Namespace, "/zelk/mock/*/baz");

  const std::vector<std::pair<std::string, size_t>> lists = {
      {"/v1/metrics?ver=x", 3},
      {"/v1/metrics/", 3},
      {"/v1/metrics/*", 3},
      {"/v1/metrics/zelk/mock/", 3},
      {"/v1/metrics?ns=/zelk/mock/*", 3},
      {"/v1/metrics/zelk/*?ver=2", 0},
  };
  for (const auto& [path, n] : lists) {
    auto res = f.Do("GET", path);
    EXPECT_EQ(res.status, 200) << path << res.body;
    auto body = std::dynamic_pointer_cast<MetricsReturned>(Read(res.body).Body);
    ASSERT_NE(body, nullptr) << path;
    EXPECT_EQ(body->Metrics.size(), n) << path;
  }
  EXPECT_EQ(f.Do("GET", "/v1/metrics/zelk/mock/*/nope?ver=1").status, 404);
  // Here the star stands in for "mock"; since the path ends in foo, the answer is again a single
  // metric.
  EXPECT_EQ(Read(f.Do("GET", "/v1/metrics/zelk/*/foo?ver=1").body).Meta.Type, "metric_returned");
  EXPECT_EQ(f.Do("GET", "/v1/metrics/zelk/nope/*").status, 404);
  EXPECT_EQ(f.Do("GET", "/v1/metrics/zelk/mock/*?ver=x").status, 400);
}

TEST(V1Test, PluginConfiguration) {
  Rest12Fixture f;
  // No plugin p is loaded in this test: configuration can be stored for a plugin that is not
  // there.
  auto put = f.Do("PUT", "/v1/plugins/publisher/p/2.0.0/config", R"({"a":1,"b":1.5})");
  ASSERT_EQ(put.status, 200);
  auto set = std::dynamic_pointer_cast<SetPluginConfigItem>(Read(put.body).Body);
  ASSERT_NE(set, nullptr);
  // Compared as text to show that the numbers keep their form: 1 does not turn into 1.0, and 1.5
  // keeps its fraction.
  EXPECT_EQ(set->Node->MarshalJSON().value(), R"({"a":1,"b":1.5})");
  // The body of the DELETE is a JSON array of the keys to remove. Removing "a" from the two stored
  // items leaves "b", which the GET below confirms from what the server kept.
  auto del = Read(f.Do("DELETE", "/v1/plugins/publisher/p/2.0.0/config", R"(["a"])").body);
  EXPECT_EQ(del.Meta.Type, "config_plugin_item_deleted");
  auto got = Read(f.Do("GET", "/v1/plugins/publisher/p/2.0.0/config").body);
  EXPECT_EQ(got.Meta.Type, "config_plugin_item_returned");
  EXPECT_EQ(std::dynamic_pointer_cast<PluginConfigItem>(got.Body)->Node->MarshalJSON().value(),
            R"({"b":1.5})");
  // The type segment takes names such as publisher; the number 7 is no known type and is quoted
  // back in the message.
  auto bad = f.Do("GET", "/v1/plugins/7/p/2.0.0/config");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Read(bad.body).Meta.Message, "invalid plugin type id given 7");
}

TEST(V1Test, EventStreamEndsWithItsEnvelope) {
  Rest12Fixture f([](Config& c) { c.AllowedOrigins = "http://localhost:3000"; });
  ASSERT_TRUE(f.control.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  ASSERT_TRUE(f.control.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));
  auto made = Read(f.Do("POST", "/v1/tasks", Manifest("w", f.control.dir.File("out.json"))).body);
  auto task = std::dynamic_pointer_cast<AddScheduledTask>(made.Body);
  ASSERT_NE(task, nullptr);

  auto stream =
      f.Watch("/v1/tasks/" + task->ID + "/watch", {"-i", "-H", "Origin: http://localhost:3000"});
  ASSERT_TRUE(stream);
  std::vector<std::string> headers;
  // The `-i` option puts the header lines ahead of the body. ReadLine drops the line feed but
  // leaves the carriage return, so the blank line that ends the headers reads as "\r", and the
  // lines compared below end in one too.
  for (std::optional<std::string> line; (line = stream->ReadLine(20s)) && *line != "\r";) {
    headers.push_back(*line);
  }
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      "Access-Control-Allow-Origin: http://localhost:3000\r"),
            headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Content-Type: text/event-stream\r"),
            headers.end());
  // Reading this event before the start makes sure that the stream is open by then, so what the
  // task does next arrives after it.
  EXPECT_EQ(stream->ReadLine(20s), R"(data: {"type":"stream-open","message":"Stream opened"})");
  ASSERT_EQ(f.Do("PUT", "/v1/tasks/" + task->ID + "/start").status, 200);
  std::optional<std::string> line;
  bool metrics = false;
  // Skips blank lines and other events until the first one with metrics. Its data varies from run
  // to run, so only the beginning is compared. When no line comes, the loop ends with `metrics`
  // still false and the assertion fails.
  while (!metrics && (line = stream->ReadLine(20s))) {
    metrics = line->starts_with(R"(data: {"type":"metric-event","message":"","event":[)");
  }
  ASSERT_TRUE(metrics);
  // Stopped only once metrics have been seen, so the task has run at least once; further metric
  // events may still come before "task-stopped" and are skipped.
  ASSERT_EQ(f.Do("PUT", "/v1/tasks/" + task->ID + "/stop").status, 200);
  bool stopped = false;
  while (!stopped && (line = stream->ReadLine(20s))) {
    stopped = *line == R"(data: {"type":"task-stopped","message":""})";
  }
  ASSERT_TRUE(stopped);
  std::string rest;
  while ((line = stream->ReadLine(20s))) rest += *line + "\n";
  // The server ends the stream by itself after the task stopped, so the client finishes with
  // status 0 without being cut off.
  EXPECT_EQ(stream->Wait(20s), 0);
  // The closing envelope follows the last event without "data: " (its last line, which has no
  // line feed, is not read here).
  EXPECT_TRUE(rest.starts_with("\n{\n  \"meta\": {\n    \"code\": 200,\n")) << rest;
  // `rest` begins with the blank line that closes the last event, then the envelope follows. It
  // reports 200 and names the end of the watch as its type, so a client can tell a finished stream
  // from a broken one.
  EXPECT_NE(rest.find(R"("type": "schedule_task_watch_ended")"), std::string::npos) << rest;
}

}  // namespace
}  // namespace zelk::mgmt::rest::server::v1
