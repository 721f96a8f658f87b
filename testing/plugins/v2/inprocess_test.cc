// The v2 test plugins run inside the test process as compiled-in plugins are run by the daemon:
// the runner's entry point on a thread, started through the in-process double.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "testing/plugins/v2/mock_plugins.h"
#include "testing/support/temp_dir.h"
#include "testing/v2inprocess/inprocess.h"
#include "testing/v2plugin/plugins.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::testing::plugins::v2 {
namespace {

using namespace std::chrono_literals;
namespace rpc = plugin_lib::v2::pluginrpc;
using v2inprocess::DaemonSettings;
using v2inprocess::Run;

// Gives each call its own context that expires 20 s from now, so a hung call fails the test
// instead of blocking it. The cancel functions are kept in a static vector that is never freed, so
// none is dropped while its context is in use. The vector has no lock: call this from the test's
// thread only.
pkg::sync::Context Deadline() {
  static auto* keep = new std::vector<pkg::sync::CancelFunc>();
  auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 20s);
  keep->push_back(cancel);
  return ctx;
}

// Only the name is set; the other settings keep their defaults.
ProcessSettings Settings(std::string name) {
  ProcessSettings s;
  s.name = std::move(name);
  return s;
}

// Returns the raw response, status line and headers included, from a server on 127.0.0.1. When the
// connection is refused the result is the empty string, which StatisticsOnLoopback uses to tell
// that the listener is gone.
std::string HttpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that accepts but stays silent makes recv fail after 30 s, which ends the read loop
  // with whatever has arrived by then.
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    // The request asks for "Connection: close", so the end of the response shows as recv returning
    // 0; an error returns -1 and ends the loop too.
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

TEST(V2InProcessTest, ACollectorHandsItsHandshakeThenItsChannelAndEndsOnKill) {
  auto sink = pkg::log::CaptureForTest();
  // The daemon's own log layout, which a plugin inside it leaves alone.
  auto daemon_layout = std::make_shared<pkg::log::PlainLayout>();
  // Set before the start, so that a layout chosen by the runner while starting would replace this
  // one and be noticed below.
  pkg::log::Default()->SetLayout(daemon_layout);
  auto run = Run::Start(std::make_shared<MockCollector>(Settings("mock-v2")), "mock-v2", "1.2.3",
                        DaemonSettings{.log_level = pkg::log::Level::kDebug, .profiling = true});
  ASSERT_TRUE(run) << run.error().Text();
  // The whole text is compared, so field order counts as well. Profiling was requested in the
  // settings above, yet the handshake reports it as not enabled. The address is "channel" with
  // port 0 because the calls go through the in-process channel.
  EXPECT_EQ((*run)->Handshake(),
            R"({"Meta":{"RPCVersion":"2.0.0"},"Plugin":{"Name":"mock-v2","Version":"1.2.3",)"
            R"("Type":0},"GRPC":{"IP":"channel","Port":0,"TLSEnabled":false},)"
            R"("Constraints":{"InstancesLimit":0,"TasksLimit":0},"Profiling":{"Enabled":false,)"
            R"("Location":""},"Stats":{"Enabled":false,"IP":"","Port":0}})");
  // Compares the shared pointers, not the layouts' contents: even another PlainLayout would fail
  // here.
  EXPECT_EQ(pkg::log::Default()->layout(), daemon_layout);

  auto collector = rpc::NewCollectorChannelClient((*run)->Channel());
  rpc::LoadCollectorRequest load;
  load.set_task_id("t1");
  load.set_json_config(R"({"count":250,"warnings":1})");
  ASSERT_TRUE(collector->Load(Deadline(), load, {}));
  rpc::CollectRequest req;
  req.set_task_id("t1");
  auto stream = collector->Collect(Deadline(), req, {});
  ASSERT_TRUE(stream);
  std::vector<std::pair<int, int>> messages;
  // Recv reports the end of the stream as an error too, so the loop leaves on the first error and
  // checks that it is Eof and not a real failure.
  for (;;) {
    auto msg = (*stream)->Recv();
    if (!msg) {
      EXPECT_TRUE(msg.error().Is(grpchan::Eof())) << msg.error().Text();
      break;
    }
    messages.emplace_back(msg->metric_set_size(), msg->warnings_size());
  }
  // The 250 metrics arrive in chunks of at most 100, so 100 + 100 + 50, and the single warning
  // follows in a message of its own without metrics.
  EXPECT_EQ(messages, (std::vector<std::pair<int, int>>{{100, 0}, {100, 0}, {50, 0}, {0, 1}}));

  // The plugin's entries go to the daemon's logger for it.
  auto received = sink->WithMessage("GRPC Collect() received");
  // Has to be an ASSERT, as the lines below index the first entry.
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].fields.at("module").AsString(), "plugin-rpc");
  EXPECT_EQ(received[0].fields.at("plugin-name").AsString(), "mock-v2");
  EXPECT_EQ(received[0].fields.at("plugin-runtime").AsInt(), 2);

  auto controller = rpc::NewControllerChannelClient((*run)->Channel());
  ASSERT_TRUE(controller->Ping(Deadline(), {}, {}));
  ASSERT_TRUE(controller->Kill(Deadline(), {}, {}));
  EXPECT_EQ((*run)->Wait(10s), 0);
  EXPECT_TRUE(sink->Contains("GRPC server stopped gracefully"));
}

TEST(V2InProcessTest, APublisherAndAStreamingCollector) {
  support::TempDir dir;
  const std::string out = dir.File("out.jsonl");
  auto pub = Run::Start(std::make_shared<FilePublisher>(Settings("file")), "file", "1", {});
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_NE((*pub)->Handshake().find(R"("Type":2},"GRPC":{"IP":"channel","Port":0,)"),
            std::string::npos);
  auto publisher = rpc::NewPublisherChannelClient((*pub)->Channel());
  rpc::LoadPublisherRequest load;
  load.set_task_id("t1");
  // The path is pasted into the JSON unescaped, so it must not contain a quote or a backslash.
  load.set_json_config(R"({"file":")" + out + R"("})");
  ASSERT_TRUE(publisher->Load(Deadline(), load, {}));
  auto stream = publisher->Publish(Deadline(), {});
  ASSERT_TRUE(stream);
  rpc::PublishRequest req;
  req.set_task_id("t1");
  for (int i = 0; i < 3; ++i) {
    auto* m = req.add_metric_set();
    m->add_namespace_()->set_value("m" + std::to_string(i));
    m->add_namespace_()->set_value("v");
    // The values are 0.5, 1.5 and 2.5, which a double holds exactly, so the last one can be
    // compared with == after its trip through JSON.
    m->mutable_value()->set_v_double(i + 0.5);
  }
  ASSERT_TRUE((*stream)->Send(req));
  // Closes the sending side and waits for the reply; the file is read only after that, when the
  // publish has been answered.
  ASSERT_TRUE((*stream)->CloseAndRecv());
  std::ifstream in(out);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  nlohmann::json doc = nlohmann::json::parse(line);
  EXPECT_EQ(doc["task_id"], "t1");
  ASSERT_EQ(doc["metrics"].size(), 3u);
  EXPECT_EQ(doc["metrics"][2]["namespace"], "/m2/v");
  EXPECT_EQ(doc["metrics"][2]["value"], 2.5);
  ASSERT_TRUE(rpc::NewControllerChannelClient((*pub)->Channel())->Kill(Deadline(), {}, {}));
  EXPECT_EQ((*pub)->Wait(10s), 0);

  auto streamer = Run::Start(std::make_shared<MockStreamingCollector>(Settings("s")), "s", "1", {});
  ASSERT_TRUE(streamer) << streamer.error().Text();
  EXPECT_NE((*streamer)->Handshake().find(R"("Type":3})"), std::string::npos);
  auto collector = rpc::NewCollectorChannelClient((*streamer)->Channel());
  rpc::LoadCollectorRequest sload;
  sload.set_task_id("s1");
  sload.set_json_config(R"({"count":2,"batches":2,"interval":"100ms"})");
  ASSERT_TRUE(collector->Load(Deadline(), sload, {}));
  rpc::CollectRequest creq;
  creq.set_task_id("s1");
  auto chunks = collector->Collect(Deadline(), creq, {});
  ASSERT_TRUE(chunks);
  // Any error ends this loop, not just Eof, so the total is what reveals a stream cut short: 2
  // batches of 2 metrics make 4.
  int metrics = 0;
  while (auto msg = (*chunks)->Recv()) metrics += msg->metric_set_size();
  EXPECT_EQ(metrics, 4);
  ASSERT_TRUE(rpc::NewControllerChannelClient((*streamer)->Channel())->Kill(Deadline(), {}, {}));
  EXPECT_EQ((*streamer)->Wait(10s), 0);
}

TEST(V2InProcessTest, StatisticsOnLoopback) {
  auto run = Run::Start(std::make_shared<MockCollector>(Settings("mock-v2")), "mock-v2", "1",
                        DaemonSettings{.stats = true});
  ASSERT_TRUE(run) << run.error().Text();
  nlohmann::json hs = nlohmann::json::parse((*run)->Handshake());
  EXPECT_EQ(hs["Stats"]["Enabled"], true);
  EXPECT_EQ(hs["Stats"]["IP"], "127.0.0.1");
  const int port = hs["Stats"]["Port"].get<int>();
  // Stops here without a usable port, since HttpGet narrows it to 16 bits.
  ASSERT_GT(port, 0);
  const std::string ok = HttpGet(port, "/stats");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  // The body must start right after the blank line that ends the headers, indented by four spaces,
  // with "Plugin info" as its first key.
  EXPECT_NE(ok.find("\r\n\r\n{\n    \"Plugin info\": {\n        \"Name\": \"mock-v2\""),
            std::string::npos)
      << ok;
  // The path is matched exactly: a trailing slash is already a different, unknown page.
  EXPECT_TRUE(HttpGet(port, "/stats/").starts_with("HTTP/1.1 404 Not Found\r\n"));
  ASSERT_TRUE(rpc::NewControllerChannelClient((*run)->Channel())->Kill(Deadline(), {}, {}));
  EXPECT_EQ((*run)->Wait(10s), 0);
  // Must come after Wait, which has seen the run end; before that the listener could still answer.
  EXPECT_EQ(HttpGet(port, "/stats"), "");  // the listener closed with the run
}

TEST(V2InProcessTest, AFailedStartEndsOnlyThatStart) {
  auto sink = pkg::log::CaptureForTest();
  // A definition the library refuses.
  auto refused = std::make_shared<v2plugin::TestCollector>();
  // The callback itself returns success, so the start fails because of the metric defined with an
  // empty name and not because of an error reported here.
  refused->on_definition = [](plugin::CollectorDefinition& def) {
    def.DefineMetric("", "", false, "");
    return Result<void>();
  };
  auto bad = Run::Start(refused, "bad", "1", {});
  ASSERT_FALSE(bad);
  // The failure comes back as an error carrying status 1, while the test process that hosts the
  // plugin keeps running.
  EXPECT_EQ(bad.error().Text(), "plugin start failed before its handshake (status 1)");

  // The environment the daemon runs with.
  auto& seams = plugin_lib::v2::runner::Seams();
  // The seams are shared by the whole process, so this replacement affects every start until it is
  // taken back.
  seams.environment = [] {
    return std::vector<std::string>{"ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=abc"};
  };
  auto env = Run::Start(std::make_shared<FilePublisher>(Settings("file")), "file", "1", {});
  // Reset before the assertion, because a failing ASSERT leaves the test at once and would let the
  // bad environment leak into later starts.
  seams.environment = nullptr;
  ASSERT_FALSE(env);
  auto entries = sink->WithMessage("Error occurred during plugin startup while parsing env");
  ASSERT_EQ(entries.size(), 1u);
  // "abc" is not a number, so parsing the chunk size fails; the entry still carries the plugin's
  // name, which tells the daemon's log whose start went wrong.
  EXPECT_EQ(entries[0].level, pkg::log::Level::kError);
  EXPECT_EQ(entries[0].fields.at("plugin-name").AsString(), "file");

  // This process goes on and the next start works.
  auto good = Run::Start(std::make_shared<MockCollector>(Settings("mock-v2")), "mock-v2", "1", {});
  // Shows that neither failed start left anything behind in the process that blocks a new run.
  ASSERT_TRUE(good) << good.error().Text();
  ASSERT_TRUE(rpc::NewControllerChannelClient((*good)->Channel())->Kill(Deadline(), {}, {}));
  EXPECT_EQ((*good)->Wait(10s), 0);
}

}  // namespace
}  // namespace zelk::testing::plugins::v2
