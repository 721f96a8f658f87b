// REST API v2 end to end: the real server on a temporary Unix socket over the real plugin control
// v1 and scheduler, with the test plugin programs of testing/plugins.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "mgmt/rest/server/v2/shared.h"
#include "testing/rest12/rest12_fixture.h"
#include "testing/support/eventually.h"

namespace zelk::mgmt::rest::server::v2 {
namespace {

using namespace std::chrono_literals;
using ::zelk::testing::controlv1::MockEnv;
using ::zelk::testing::controlv1::PublisherEnv;
using ::zelk::testing::plugins::FilePublisherPath;
using ::zelk::testing::plugins::MockCollectorPath;
using ::zelk::testing::rest12::Multipart;
using ::zelk::testing::rest12::MultipartType;
using ::zelk::testing::rest12::Part;
using ::zelk::testing::rest12::ReadFileBytes;
using ::zelk::testing::rest12::Rest12Fixture;
using ::zelk::testing::support::Eventually;
using json = nlohmann::json;

json Parse(const std::string& body) { return json::parse(body, nullptr, false); }

// Folders of plugin copies left in the control's temporary folder.
int Copies(const Rest12Fixture& f) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.control.dir.path())) {
    if (e.path().filename().string().starts_with("zelk-plugin-")) ++n;
  }
  return n;
}

class V2Test : public ::testing::Test {
 protected:
  static std::string MockUpload(Rest12Fixture& f, bool gzip) {
    std::string bytes = ReadFileBytes(f.Launcher("mock", MockCollectorPath(), MockEnv("{}")));
    if (gzip) bytes = Gzip(bytes).value();
    return Multipart({{"plugin_data", "mock", bytes}});
  }
};

TEST_F(V2Test, AnswersCarryTheV2HeadersAndBody) {
  Rest12Fixture f;
  auto res = f.Do("PUT", "/v2/tasks/x");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; version=2; charset=utf-8");
  EXPECT_EQ(res.headers.Get("Version"), "beta");
  EXPECT_EQ(res.body,
            "{\n  \"message\": \"error 0: no action was specified in the request \",\n"
            "  \"fields\": {}\n}\n");

  auto empty = f.Do("GET", "/v2/plugins");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}\n");
  EXPECT_EQ(f.Do("GET", "/v2/tasks").body, "{\n  \"tasks\": []\n}\n");
  // No such route in v2.
  EXPECT_EQ(f.Do("GET", "/v2/plugins/collector").status, 404);
}

TEST_F(V2Test, UploadDownloadAndUnloadAPlugin) {
  Rest12Fixture f;
  const std::string launcher =
      ReadFileBytes(f.Launcher("mock", MockCollectorPath(), MockEnv("{}")));
  auto up = f.Do("POST", "/v2/plugins", MockUpload(f, true),
                 {MultipartType(), "Plugin-Compression: gzip"});
  ASSERT_EQ(up.status, 201) << up.body;
  json entry = Parse(up.body);
  EXPECT_EQ(entry["name"], "mock");
  EXPECT_EQ(entry["type"], "collector");
  EXPECT_EQ(entry["version"], "1.0.0");
  EXPECT_EQ(entry["href"], "http://localhost/v2/plugins/collector/mock/1.0.0");
  EXPECT_FALSE(entry.contains("config_policy"));

  const int copies = Copies(f);  // the loaded plugin runs from its copy
  auto again = f.Do("POST", "/v2/plugins", MockUpload(f, false), {MultipartType()});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(Parse(again.body)["message"].get<std::string>().find("plugin is already loaded"),
            std::string::npos);
  EXPECT_EQ(Copies(f), copies) << "the refused copy stays";

  auto down = f.Do("GET", "/v2/plugins/collector/mock/1?download=true");
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(down.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Gunzip(down.body, 0).value(), launcher);
  auto curl =
      testing::process::Run({"curl", "-s", "--compressed", "--unix-socket", f.socket,
                             "http://localhost/v2/plugins/collector/mock/1.0.0?download=1"});
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->out, launcher);

  auto yes = f.Do("GET", "/v2/plugins/collector/mock/1.0.0?download=yes");
  EXPECT_EQ(Parse(yes.body)["name"], "mock");

  // Filters: one given decides, two must both match.
  auto list = f.Do("GET", "/v2/plugins?type=collector");
  EXPECT_EQ(Parse(list.body)["plugins"].size(), 1u);
  EXPECT_EQ(Parse(f.Do("GET", "/v2/plugins?name=x&type=collector").body), json::object());

  EXPECT_EQ(f.Do("GET", "/v2/plugins/collector/mock/x").status, 400);
  EXPECT_EQ(f.Do("DELETE", "/v2/plugins/collector/nope/1.0.0").status, 404);
  EXPECT_EQ(f.Do("DELETE", "/v2/plugins/nonsense/mock/1.0.0").status, 404);
  auto gone = f.Do("DELETE", "/v2/plugins/collector/mock/1.0.0");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(f.Do("GET", "/v2/plugins/collector/mock/1.0.0").status, 404);
}

TEST_F(V2Test, UploadRefusals) {
  Rest12Fixture f([](Config& c) { c.MaxUploadedFileSize = 4096; });
  const std::string outside = f.Launcher("mock", MockCollectorPath(), MockEnv("{}"));
  const std::string inside =
      f.Launcher("mock", MockCollectorPath(), MockEnv("{}"), f.control.dir.path() + "/allowed");
  const std::string big(5000, 'x');
  const std::string bomb = Gzip(std::string(1 << 20, '\0')).value();
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"local uri outside the whitelist",
       Multipart({{"plugin_uri", "", outside}}),
       {MultipartType()},
       403,
       "cannot load plugin from a given location"},
      {"a whitelisted local uri has no checksum of its own",
       Multipart({{"plugin_uri", "", inside}}),
       {MultipartType()},
       400,
       "Error: CheckSum mismatch on requested plugin to load"},
      {"part too large", Multipart({{"plugin_data", "mock", big}}), {MultipartType()}, 413, ""},
      {"decompression bomb",
       Multipart({{"plugin_data", "mock", bomb}}),
       {MultipartType(), "Plugin-Compression: gzip"},
       413,
       ""},
      {"not gzip",
       Multipart({{"plugin_data", "mock", "plain"}}),
       {MultipartType(), "Plugin-Compression: gzip"},
       500,
       ""},
      {"dot-dot file name",
       Multipart({{"plugin_data", "..", "x"}}),
       {MultipartType()},
       400,
       "Error: An unknown file found .."},
      {"unknown field",
       Multipart({{"other", "readme.txt", "x"}}),
       {MultipartType()},
       400,
       "Error: An unknown file found readme.txt"},
      {"no plugin",
       Multipart({{"sig", "mock.asc", "x"}}),
       {MultipartType()},
       400,
       "Error: no plugin was passed"},
      {"missing certificate file",
       Multipart({{"plugin_data", "mock", "x"}, {"plugin_cert", "", "/nonexistent/crt"}}),
       {MultipartType()},
       500,
       "stat /nonexistent/crt: no such file or directory"},
      {"half a TLS pair",
       Multipart({{"plugin_data", "mock", "x"}, {"plugin_cert", "", outside}}),
       {MultipartType()},
       500,
       "Error: TLS setup incomplete - Both plugin TLS certificate and the key are required"},
      {"not multipart", R"({"uri":"x"})", {"Content-Type: application/json"}, 415, ""},
      {"unreadable media type", "x", {"Content-Type: /"}, 415, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = f.Do("POST", "/v2/plugins", c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Parse(res.body)["message"], c.message) << res.body;
    }
    EXPECT_EQ(res.headers.Get("Version"), "beta");
    EXPECT_EQ(Copies(f), 0);
  }
  EXPECT_EQ(Parse(f.Do("GET", "/v2/plugins").body), json::object());

  // A URL-encoded body under the multipart type without boundary names a remote plugin.
  auto remote = f.Do("POST", "/v2/plugins", "plugin_uri=http%3A%2F%2F127.0.0.1%3A1%2F",
                     {"Content-Type: multipart/form-data"});
  EXPECT_EQ(remote.status, 500) << remote.body;
}

TEST_F(V2Test, MetricsCarryQueryHrefs) {
  Rest12Fixture f;
  ASSERT_TRUE(f.control.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  auto res = f.Do("GET", "/v2/metrics?ns=/zelk/mock/*");
  ASSERT_EQ(res.status, 200) << res.body;
  json m = Parse(res.body)["metrics"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]["namespace"], "/zelk/mock/*/baz");
  EXPECT_TRUE(m[0]["dynamic"].get<bool>());
  EXPECT_EQ(m[0]["dynamic_elements"][0]["index"], 2);
  EXPECT_EQ(m[0]["dynamic_elements"][0]["name"], "host");
  EXPECT_TRUE(
      m[2]["href"].get<std::string>().ends_with("/v2/metrics?ns=%2Fzelk%2Fmock%2Ffoo&ver=1.0.0"))
      << m[2]["href"];
  EXPECT_EQ(f.Do("GET", "/v2/metrics?ns=/zelk/mock/&ver=1").status, 404);
  EXPECT_EQ(f.Do("GET", "/v2/metrics?ns=/zelk&ver=x").status, 400);
  EXPECT_EQ(Parse(f.Do("GET", "/v2/metrics?ns=/zelk&ver=2").body), json::object());
  EXPECT_EQ(Parse(f.Do("GET", "/v2/metrics?ver=x").body)["metrics"].size(), 3u);
}

TEST_F(V2Test, PluginConfiguration) {
  Rest12Fixture f;
  auto put =
      f.Do("PUT", "/v2/plugins/publisher/p/2.0.0/config", R"({"a":1,"b":1.5,"c":"x","d":true})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\n  \"a\": 1,\n  \"b\": 1.5,\n  \"c\": \"x\",\n  \"d\": true\n}\n");
  EXPECT_EQ(Parse(f.Do("GET", "/v2/plugins/2/p/2.0.0/config").body)["c"], "x");
  EXPECT_EQ(Parse(f.Do("GET", "/v2/plugins/publisher/p/1.0.0/config").body), json::object());

  auto del = f.Do("DELETE", "/v2/plugins/publisher/p/2.0.0/config", R"(["a","zz"])");
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(Parse(del.body).contains("a"));
  EXPECT_TRUE(Parse(del.body).contains("b"));

  // No version: every version of the plugin; no type: every plugin.
  // YAML reads as JSON does (with YAML 1.1 scalars).
  f.Do("PUT", "/v2/plugins/publisher/q//config", "e: yes\nnum: 3\n");
  EXPECT_EQ(Parse(f.Do("GET", "/v2/plugins/publisher/q/7.0.0/config").body),
            Parse(R"({"e":true,"num":3})"));
  auto all = f.Do("PUT", "/v2/plugins////config", R"({"all":"here"})");
  EXPECT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Parse(all.body)["all"], "here") << all.body;
  EXPECT_EQ(Parse(f.Do("GET", "/v2/plugins/collector/other/1.0.0/config").body)["all"], "here");

  struct Case {
    std::string method, path, body, message;
  };
  const std::vector<Case> refused = {
      {"GET", "/v2/plugins/7/p/1.0.0/config", "", "invalid plugin type id given 7"},
      {"GET", "/v2/plugins/Publisher/p/1.0.0/config", "",
       "invalid plugin type name given Publisher"},
      {"PUT", "/v2/plugins//p/x.y/config", "{}", ""},
      {"PUT", "/v2/plugins/collector/p/1.0.0/config", "[1]", ""},
      {"PUT", "/v2/plugins/publisher/p/1.0.0/config", "[1", ""},
  };
  for (const auto& c : refused) {
    auto res = f.Do(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.path << " " << res.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Parse(res.body)["message"], c.message);
    }
  }
}

// A version-1 manifest collecting from the mock and publishing to a file.
std::string Manifest(const std::string& file, const std::string& extra = "",
                     const std::string& collect_config = "{}") {
  return R"({"version":1,"schedule":{"type":"simple","interval":"200ms"})" + extra +
         R"(,"workflow":{"collect":{"metrics":{"/zelk/mock/foo":{}},"config":{"/zelk/mock":)" +
         collect_config + R"(},"publish":[{"plugin_name":"mock-file","config":{"file":")" + file +
         R"("}}]}}})";
}

TEST_F(V2Test, TasksAndTheirEventStream) {
  Rest12Fixture f;
  ASSERT_TRUE(f.control.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  ASSERT_TRUE(f.control.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));
  const std::string out = f.control.dir.File("out.json");

  auto made = f.Do("POST", "/v2/tasks", Manifest(out));
  ASSERT_EQ(made.status, 201) << made.body;
  json task = Parse(made.body);
  const std::string id = task["id"];
  EXPECT_EQ(task["schedule"]["type"], "windowed");
  EXPECT_EQ(task["href"], "http://localhost/v2/tasks/" + id);
  EXPECT_EQ(task["task_state"], "Stopped");
  EXPECT_EQ(task["last_run_timestamp"], -1);
  EXPECT_EQ(Parse(f.Do("GET", "/v2/tasks/" + id).body)["workflow"]["collect"]["metrics"].size(),
            1u);
  EXPECT_FALSE(Parse(f.Do("GET", "/v2/tasks").body)["tasks"][0].contains("schedule"));

  for (const std::string path : {"/v2/tasks/nope", "/v2/tasks/nope/watch"}) {
    EXPECT_EQ(f.Do("GET", path).status, 404) << path;
  }
  EXPECT_EQ(f.Do("PUT", "/v2/tasks/nope?action=start").status, 404);
  EXPECT_EQ(f.Do("DELETE", "/v2/tasks/nope").status, 404);
  auto wrong = f.Do("PUT", "/v2/tasks/" + id + "?action=x");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(Parse(wrong.body)["message"], "error 0: wrong action requested ");
  EXPECT_EQ(f.Do("PUT", "/v2/tasks/" + id + "?action=enable").status, 500);

  auto stream = f.Watch("/v2/tasks/" + id + "/watch");
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_EQ(stream->ReadLine(20s), R"(data: {"type":"stream-open","message":"Stream opened"})");
  EXPECT_EQ(stream->ReadLine(20s), "");
  EXPECT_EQ(f.Do("PUT", "/v2/tasks/" + id + "?action=start&action=stop").status, 204);
  std::optional<std::string> line;
  bool metrics = false;
  while (!metrics && (line = stream->ReadLine(20s))) {
    if (line->empty()) continue;
    json e = Parse(line->substr(6));
    if (e["type"] == "metric-event") {
      metrics = true;
      EXPECT_EQ(e["event"][0]["namespace"], "/zelk/mock/foo");
    }
  }
  ASSERT_TRUE(metrics);
  EXPECT_EQ(f.Do("DELETE", "/v2/tasks/" + id).status, 500);
  EXPECT_EQ(f.Do("PUT", "/v2/tasks/" + id + "?action=stop").status, 204);
  bool stopped = false;
  while (!stopped && (line = stream->ReadLine(20s))) {
    stopped = *line == R"(data: {"type":"task-stopped","message":""})";
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(stream->Wait(20s), 0) << "the stream ends after task-stopped";
  ASSERT_TRUE(Eventually([&] { return f.Do("DELETE", "/v2/tasks/" + id).status == 204; }));
}

TEST_F(V2Test, ServerStopEndsOpenStreams) {
  auto f = std::make_unique<Rest12Fixture>();
  ASSERT_TRUE(f->control.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  ASSERT_TRUE(f->control.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));
  auto made = f->Do("POST", "/v2/tasks", Manifest(f->control.dir.File("out.json")));
  ASSERT_EQ(made.status, 201);
  const std::string id = Parse(made.body)["id"];
  auto stream = f->Watch("/v2/tasks/" + id + "/watch", {"-H", "Origin: http://evil.example"});
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->ReadLine(20s));
  f->server->Stop();  // returns once the stream has ended
  EXPECT_EQ(stream->Wait(20s), 0);
}

}  // namespace
}  // namespace zelk::mgmt::rest::server::v2
