// The v2 test plugin programs as the daemon meets them: command line, standard output and error,
// exit status, and plugin protocol v2 over gRPC on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grpchan/grpcadapter/client.h"
#include "grpchan/status.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/rpcutil/rpcutil.h"
#include "testing/certs/certs.h"
#include "testing/plugins/plugin_process.h"
#include "testing/plugins/v2/paths.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::testing::plugins::v2 {
namespace {

using namespace std::chrono_literals;
namespace rpc = plugin_lib::v2::pluginrpc;
using support::Eventually;

// The arguments plugin control v2 starts a program with.
const std::vector<std::string> kDaemonArgs = {"--plugin-api-v2", "--grpc-ping-timeout", "6s",
                                              "--log-level", "info"};

// Changes the first match alone and returns the text as it was when there is none.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  if (size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The limit runs from this call, so a context is made for each request and not shared between
// them.
pkg::sync::Context Deadline(std::chrono::nanoseconds d = 20s) {
  static std::vector<pkg::sync::CancelFunc>* keep = new std::vector<pkg::sync::CancelFunc>();
  auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), d);
  keep->push_back(cancel);
  return ctx;
}

// A started program, its handshake read and a connection to it made.
class Program {
 public:
  // Uses EXPECT and a null result because gtest's ASSERT macros can't be used in a function that
  // returns a value. Callers must check the pointer with ASSERT_TRUE before using it.
  static std::unique_ptr<Program> Start(const std::string& path, std::vector<std::string> args,
                                        std::vector<std::string> env = {},
                                        std::shared_ptr<::grpc::ChannelCredentials> creds = {}) {
    auto p = PluginProcess::Start(path, args, env);
    // The message after the macro is evaluated just on failure, so error() is not called on a
    // successful result.
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return nullptr;
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<Program> prog(new Program(std::move(*p)));
    std::optional<std::string> line = prog->process.ReadLine(30s);
    EXPECT_TRUE(line) << prog->process.Stderr();
    if (!line) return nullptr;
    prog->handshake = *line;
    nlohmann::json doc = nlohmann::json::parse(*line, nullptr, false);
    // The program announces its port in the handshake, so the line has to be read before a
    // connection can be made.
    prog->port = doc["GRPC"]["Port"].get<int>();
    auto conn = pkg::rpcutil::GetClientConnectionWithCreds("127.0.0.1", prog->port, creds);
    EXPECT_TRUE(conn);
    auto ch = grpchan::grpcadapter::NewClientConn(*conn, creds != nullptr);
    // The three clients share one connection. They are made whatever the program's type, and a
    // test uses the ones its program serves.
    prog->controller = rpc::NewControllerChannelClient(ch);
    prog->collector = rpc::NewCollectorChannelClient(ch);
    prog->publisher = rpc::NewPublisherChannelClient(ch);
    return prog;
  }

  // Kills the plugin and waits for its exit status.
  std::optional<int> Kill() {
    // Asks over the controller service instead of sending a signal, so the exit status is the
    // program's own. The result is an optional: comparing it with 0 also fails when no status came
    // in time.
    auto r = controller->Kill(Deadline(), {}, {});
    EXPECT_TRUE(r) << r.error().Text();
    return process.Wait(20s);
  }

  // Returns the error instead of checking it, so that the test decides what to expect.
  Result<void> Load(const std::string& task, const std::string& config,
                    std::vector<std::string> selectors = {}) {
    rpc::LoadCollectorRequest req;
    req.set_task_id(task);
    req.set_json_config(config);
    for (auto& s : selectors) req.add_metric_selectors(s);
    auto r = collector->Load(Deadline(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }

  // The messages of one collect (metric count, warning count) and its end.
  struct Collected {
    // One pair per received message, in order of arrival: {100, 0} is a message with 100 metrics
    // and no warnings.
    std::vector<std::pair<int, int>> messages;
    std::optional<Error> error;
  };
  // Reads until the stream ends. Messages that came before an error are kept, so a test can check
  // both what was delivered and how the collect failed.
  Collected Collect(const std::string& task, std::chrono::nanoseconds limit = 20s) {
    Collected out;
    rpc::CollectRequest req;
    req.set_task_id(task);
    auto stream = collector->Collect(Deadline(limit), req, {});
    if (!stream) {
      out.error = stream.error();
      return out;
    }
    for (;;) {
      auto msg = (*stream)->Recv();
      if (!msg) {
        // Eof is the normal end of a stream and leaves the error empty.
        if (!msg.error().Is(grpchan::Eof())) out.error = msg.error();
        return out;
      }
      out.messages.emplace_back(msg->metric_set_size(), msg->warnings_size());
    }
  }

  // Public, so that tests can look at the output, the exit status and the clients directly.
  PluginProcess process;
  std::string handshake;
  int port = 0;
  std::unique_ptr<rpc::ControllerClient> controller;
  std::unique_ptr<rpc::CollectorClient> collector;
  std::unique_ptr<rpc::PublisherClient> publisher;

 private:
  explicit Program(PluginProcess p) : process(std::move(p)) {}
};

// Compares a publisher's whole handshake line, then just the parts that differ for the two
// collector programs.
TEST(V2ProgramsTest, HandshakeLineFirstAndAPromptPing) {
  auto pub = Program::Start(FilePublisherPath(), kDaemonArgs,
                            {R"(ZELK_V2_FILE_PUBLISHER={"name":"example","version":"1.0.0"})"});
  ASSERT_TRUE(pub);
  // The port is not known beforehand, so it is swapped for 40123 to let the rest be compared
  // character by character. Type is 2 for the publisher; the checks below expect 0 for the
  // collector and 3 for the streaming one.
  EXPECT_EQ(Replace(pub->handshake, std::to_string(pub->port), "40123"),
            R"({"Meta":{"RPCVersion":"2.0.0"},"Plugin":{"Name":"example","Version":"1.0.0",)"
            R"("Type":2},"GRPC":{"IP":"127.0.0.1","Port":40123,"TLSEnabled":false},)"
            R"("Constraints":{"InstancesLimit":0,"TasksLimit":0},"Profiling":{"Enabled":false,)"
            R"("Location":""},"Stats":{"Enabled":false,"IP":"","Port":0}})");
  // The 2 second bound is far below the 20 seconds Deadline allows, so a slow answer fails here
  // although the call itself would succeed.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pub->controller->Ping(Deadline(), {}, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(pub->Kill(), 0);
  // Read after the exit, so output written during shutdown would show up too.
  EXPECT_EQ(pub->process.ReadAll(1s), "");  // nothing after the handshake line

  // The settings give no name, so the handshake shows the program's default, mock-v2. Limits of -1
  // and 2 must arrive unchanged, where the publisher above, with none set, reports 0.
  auto col = Program::Start(MockCollectorPath(), kDaemonArgs,
                            {R"(ZELK_V2_MOCK_COLLECTOR={"tasks_limit":-1,"instances_limit":2})"});
  ASSERT_TRUE(col);
  EXPECT_NE(col->handshake.find(R"("Plugin":{"Name":"mock-v2","Version":"1.0.0","Type":0})"),
            std::string::npos);
  EXPECT_NE(col->handshake.find(R"("Constraints":{"InstancesLimit":2,"TasksLimit":-1})"),
            std::string::npos);
  EXPECT_EQ(col->Kill(), 0);

  auto stream = Program::Start(MockStreamingCollectorPath(), kDaemonArgs);
  ASSERT_TRUE(stream);
  EXPECT_NE(stream->handshake.find(R"("Type":3})"), std::string::npos) << stream->handshake;
  EXPECT_EQ(stream->Kill(), 0);
  // A requested kill must not be logged as a major error.
  EXPECT_EQ(stream->process.Stderr().find("Major error"), std::string::npos);
}

// Covers bad options, a bad environment value and a bad key pair, then two options that print
// something and end with status 0.
TEST(V2ProgramsTest, StartUpRefusalsExitWithStatusOneAndNoHandshake) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // A part of the expected error output; it also labels the case when a check fails.
    std::string in_stderr;
  };
  // The chunk size option is refused by the publisher program, and the streaming collector reads
  // its chunk size from the environment, where abc is not a number.
  const std::vector<Case> cases = {
      {MockCollectorPath(), {"--nope"}, {}, "flag provided but not defined: -nope\nUsage of "},
      {MockCollectorPath(),
       {"--plugin-api-v2", "task.json"},
       {},
       "unexpected option(s) provided: [task.json] 1"},
      {FilePublisherPath(),
       {"--collect-chunk-size", "10"},
       {},
       "flag provided but not defined: -collect-chunk-size"},
      {MockStreamingCollectorPath(),
       {"--plugin-api-v2"},
       {"ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=abc"},
       "Error occurred during plugin startup while parsing env"},
      {MockCollectorPath(),
       {"--enable-stats-server"},
       {},
       "-enable-stats should be set when -enable-stats-server=1"},
  };
  for (const Case& c : cases) {
    auto p = PluginProcess::Start(c.path, c.args, c.env);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Wait(30s), 1) << c.in_stderr;
    // Standard output must stay empty, because its first line is what the starting side reads as
    // the handshake.
    EXPECT_EQ(p->ReadAll(1s), "") << c.in_stderr;
    EXPECT_NE(p->Stderr().find(c.in_stderr), std::string::npos) << c.in_stderr << "\n"
                                                                << p->Stderr();
  }

  // The server is made after the handshake line: a bad key pair ends the program there.
  auto tls = PluginProcess::Start(FilePublisherPath(),
                                  {"--tls", "--cert-path", "/no/cert", "--key-path", "/no/key"});
  // Standard output is not checked here, unlike in the cases above, since the handshake line comes
  // before this failure.
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->Wait(30s), 1);
  EXPECT_NE(tls->Stderr().find("Can't initialize GRPC Server"), std::string::npos) << tls->Stderr();
  EXPECT_NE(tls->Stderr().find("invalid TLS certificate: "), std::string::npos) << tls->Stderr();

  // No settings are given, so the template shows the publisher's default name, mock-file-v2, and a
  // placeholder for the collector.
  auto ex = PluginProcess::Start(FilePublisherPath(), {"--print-example-task"});
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Wait(30s), 0);
  const std::string text = ex->ReadAll(1s);
  EXPECT_TRUE(text.starts_with("---\n\n# THIS IS AN AUTOMATICALLY GENERATED TASK TEMPLATE"))
      << text;
  EXPECT_NE(text.find("  - plugin_name: collector-name\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      - plugin_name: mock-file-v2\n"), std::string::npos) << text;

  // The option is written with a single dash here; the other options in this test have two.
  auto version = PluginProcess::Start(MockCollectorPath(), {"-version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Wait(30s), 0);
  EXPECT_EQ(version->ReadAll(1s), "mock-v2 version 1.0.0\n\tbuilt with:\n\tplugin-lib (" +
                                      std::string(ZELK_PROJECT_VERSION) + ")\n");
}

// The first program is never pinged and must give up by itself; the second has the same short
// timeout but is told to stop.
TEST(V2ProgramsTest, MissedPingsEndTheProgramAndKillEndsItQuietly) {
  auto p = Program::Start(MockCollectorPath(), {"--plugin-api-v2", "--grpc-ping-timeout", "200ms"});
  ASSERT_TRUE(p);
  // Giving up after missed pings still ends with status 0, so the log is what tells it from a
  // normal end.
  EXPECT_EQ(p->process.Wait(30s), 0);
  const std::string err = p->process.Stderr();
  // The position moves forward through the log, so the three messages must appear in this order,
  // with the shutdown message after the third.
  size_t at = 0;
  for (const char* missed : {"missed=1", "missed=2", "missed=3"}) {
    at = err.find("Ping timeout occurred", at);
    ASSERT_NE(at, std::string::npos) << err;
    const size_t eol = err.find('\n', at);
    // The count is looked for on the same line as its timeout message, not anywhere in the log.
    EXPECT_NE(err.substr(at, eol - at).find(missed), std::string::npos) << err;
    at = eol;
  }
  EXPECT_NE(err.find("Major error occurred - plugin will be shut down", at), std::string::npos)
      << err;

  auto k = Program::Start(MockCollectorPath(), {"--plugin-api-v2", "--grpc-ping-timeout", "200ms"});
  ASSERT_TRUE(k);
  // Killed right after the handshake, before missed pings can add up to a shutdown, so the major
  // error must be absent.
  EXPECT_EQ(k->Kill(), 0);
  EXPECT_EQ(k->process.Stderr().find("Major error occurred"), std::string::npos)
      << k->process.Stderr();
}

// The daemon's arguments at debug level, so that a test can see a call arrive.
std::vector<std::string> DebugArgs() {
  return {"--plugin-api-v2", "--grpc-ping-timeout", "6s", "--log-level", "debug"};
}

// Goes on one character after each match, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One process serves all the tasks here, which also shows that a failing or throwing collect
// leaves it usable for the next.
TEST(V2ProgramsTest, CollectsInChunksWithWarningsErrorsAndThrows) {
  auto p =
      Program::Start(MockCollectorPath(), DebugArgs(), {"ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=100"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Load("big", R"({"count":250,"warnings":3,"tags":{"a":"b"}})"));
  auto big = p->Collect("big");
  EXPECT_FALSE(big.error) << big.error->Text();
  // With a chunk size of 100, 250 metrics arrive as 100, 100 and 50; the warnings follow in a
  // message of their own.
  EXPECT_EQ(big.messages, (std::vector<std::pair<int, int>>{{100, 0}, {100, 0}, {50, 0}, {0, 3}}));

  ASSERT_TRUE(p->Load("fails", R"({"count":2,"warnings":1,"fail_collect":"disk gone"})"));
  auto fails = p->Collect("fails");
  // The failure comes after the batch, so both metrics and the warning are delivered before the
  // stream ends with the error.
  EXPECT_EQ(fails.messages, (std::vector<std::pair<int, int>>{{2, 0}, {0, 1}}));
  ASSERT_TRUE(fails.error);
  EXPECT_NE(fails.error->Text().find("plugin errored while collecting metrics: user-defined "
                                     "Collect method ended with error: disk gone"),
            std::string::npos)
      << fails.error->Text();

  ASSERT_TRUE(p->Load("throws", R"({"count":2,"throw":"boom"})"));
  auto throws = p->Collect("throws");
  ASSERT_TRUE(throws.error);
  EXPECT_NE(throws.error->Text().find("user-defined function has ended with panic: boom"),
            std::string::npos)
      << throws.error->Text();
  ASSERT_TRUE(p->controller->Ping(Deadline(), {}, {}));  // the process lives

  // Of two collects of one task at a time, the later to take the task is refused; an unload
  // cancels the one that runs. The plugin logs a call's arrival before the call takes the task, so
  // the second call may still overtake the first: either may be the one refused.
  ASSERT_TRUE(p->Load("slow", R"({"count":1,"delay":"30s"})"));
  Program::Collected first;
  Program::Collected second;
  std::atomic<bool> first_done = false;
  std::atomic<bool> second_done = false;
  // Taken before the thread starts, because the earlier collects have logged the same text.
  const size_t collects = Count(p->process.Stderr(), "GRPC Collect() received");
  // Declared after the results and flags it writes, so if an ASSERT returns early, the thread is
  // joined before they are destroyed.
  std::jthread running([&] {
    first = p->Collect("slow", 60s);
    // Set after the result is stored, so whoever sees the flag as true may read the result.
    first_done = true;
  });
  ASSERT_TRUE(Eventually(
      [&] { return Count(p->process.Stderr(), "GRPC Collect() received") > collects; }, 20s));
  std::jthread other([&] {
    second = p->Collect("slow", 60s);
    second_done = true;
  });
  // The accepted collect waits 30 seconds and this check gives up after 20, so the call that
  // finishes first has to be the refused one.
  ASSERT_TRUE(Eventually([&] { return first_done || second_done; }, 20s));
  const Program::Collected& refused = second_done ? second : first;
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->Text().find("can't process collect request, other request for the "
                                       "same id (slow) is in progress"),
            std::string::npos)
      << refused.error->Text();
  const auto unload_at = std::chrono::steady_clock::now();
  rpc::UnloadCollectorRequest unload;
  unload.set_task_id("slow");
  // Unloading is what ends the accepted collect: its 30 second delay is cut short.
  ASSERT_TRUE(p->collector->Unload(Deadline(), unload, {}));
  running.join();
  other.join();
  // Measured after both joins. Well under the 30 second delay, so the collect was cancelled and
  // did not just run out.
  EXPECT_LT(std::chrono::steady_clock::now() - unload_at, 10s);
  EXPECT_EQ(p->Kill(), 0);
}

// The batches come at about 0.5, 1.5 and 2.5 seconds, so each falls in the middle of a one-second
// chunk and small delays don't move it into the next.
TEST(V2ProgramsTest, AStreamHandsOverOneChunkASecond) {
  auto p = Program::Start(MockStreamingCollectorPath(), kDaemonArgs);
  ASSERT_TRUE(p);
  // Batches half-way between the library's one-second chunks: each chunk holds one batch.
  ASSERT_TRUE(
      p->Load("s", R"({"count":5,"warnings":2,"delay":"500ms","interval":"1s","batches":3})"));
  auto s = p->Collect("s", 60s);
  EXPECT_FALSE(s.error) << s.error->Text();
  // Three chunks of two messages each: five metrics, then two warnings.
  EXPECT_EQ(s.messages,
            (std::vector<std::pair<int, int>>{{5, 0}, {0, 2}, {5, 0}, {0, 2}, {5, 0}, {0, 2}}));
  EXPECT_EQ(p->Kill(), 0);
}

// Builds /mock/<i> with value i. The index also goes into the nanoseconds, so that metrics differ
// in their timestamps.
rpc::Metric ProtoMetric(int i, int type = 1) {
  rpc::Metric m;
  auto* e = m.add_namespace_();
  e->set_value("mock");
  auto* n = m.add_namespace_();
  n->set_value(std::to_string(i));
  m.mutable_value()->set_v_int64(i);
  // The type is passed as an int and cast, so a test can send a number the protocol does not
  // define, such as 7.
  m.set_type(static_cast<rpc::MetricType>(type));
  m.mutable_timestamp()->set_sec(1700000000);
  m.mutable_timestamp()->set_nsec(i);
  return m;
}

// Covers three publishes: one sent in several requests, one with unusual metrics, and two that
// overlap on the same task.
TEST(V2ProgramsTest, PublishesGatherTheStreamIntoOneLine) {
  support::TempDir dir;
  const std::string out = dir.File("published.jsonl");
  auto p = Program::Start(FilePublisherPath(), DebugArgs());
  ASSERT_TRUE(p);
  rpc::LoadPublisherRequest load;
  load.set_task_id("t1");
  load.set_json_config(R"({"file":")" + out + R"("})");
  ASSERT_TRUE(p->publisher->Load(Deadline(), load, {}));

  auto stream = p->publisher->Publish(Deadline(), {});
  ASSERT_TRUE(stream);
  int next = 0;
  // The counter runs on across the requests, giving 100 + 100 + 7 = 207 metrics numbered 0 to 206.
  for (int chunk : {100, 100, 7}) {
    rpc::PublishRequest req;
    req.set_task_id("t1");
    for (int i = 0; i < chunk; ++i) *req.add_metric_set() = ProtoMetric(next++);
    ASSERT_TRUE((*stream)->Send(req));
  }
  // The file is read after the replies, so the lines are complete by then.
  auto reply = (*stream)->CloseAndRecv();
  ASSERT_TRUE(reply) << reply.error().Text();

  // A histogram whose bounds were out of order, and a metric of an unknown type.
  auto second = p->publisher->Publish(Deadline(), {});
  ASSERT_TRUE(second);
  rpc::PublishRequest req;
  req.set_task_id("t1");
  rpc::Metric h = ProtoMetric(0);
  auto* hist = h.mutable_value()->mutable_v_histogram();
  hist->set_count(3);
  hist->set_sum(6);
  // The pairs are 10 with 1, 1 with 2 and 5 with 3; sorted by bound they read 1, 5, 10 with 2, 3,
  // 1, which the checks below expect.
  for (double b : {10.0, 1.0, 5.0}) hist->add_bounds(b);
  for (double v : {1.0, 2.0, 3.0}) hist->add_values(v);
  *req.add_metric_set() = h;
  *req.add_metric_set() = ProtoMetric(1, 7);
  ASSERT_TRUE((*second)->Send(req));
  // The publish succeeds although one of its metrics has an unknown type.
  ASSERT_TRUE((*second)->CloseAndRecv());

  std::ifstream in(out);
  std::string line1, line2;
  ASSERT_TRUE(std::getline(in, line1));
  ASSERT_TRUE(std::getline(in, line2));
  nlohmann::json doc1 = nlohmann::json::parse(line1);
  EXPECT_EQ(doc1["task_id"], "t1");
  EXPECT_EQ(doc1["config"]["file"], out);
  // One line holds the metrics of all three requests, so the plugin publishes once per stream and
  // not per request.
  ASSERT_EQ(doc1["metrics"].size(), 207u);
  EXPECT_EQ(doc1["metrics"][206]["namespace"], "/mock/206");
  EXPECT_EQ(doc1["metrics"][206]["value"], 206);
  nlohmann::json doc2 = nlohmann::json::parse(line2);
  // The metric of type 7 is left out and the histogram is kept.
  ASSERT_EQ(doc2["metrics"].size(), 1u);
  EXPECT_EQ(doc2["metrics"][0]["kind"], "histogram");
  // Sent with the bounds 10, 1, 5 and the values 1, 2, 3: the same table comes back.
  EXPECT_EQ(doc2["metrics"][0]["value"]["bounds"], nlohmann::json({1.0, 5.0, 10.0}));
  EXPECT_EQ(doc2["metrics"][0]["value"]["values"], nlohmann::json({2.0, 3.0, 1.0}));
  // The program's log arrives separately from the reply, so the text may show up a little later
  // and is polled for.
  EXPECT_TRUE(Eventually(
      [&] { return p->process.Stderr().find("unknown metric type: 7 (7)") != std::string::npos; },
      10s))
      << p->process.Stderr();

  // A publish of a task whose publish runs is refused.
  rpc::LoadPublisherRequest slow;
  slow.set_task_id("slow");
  slow.set_json_config(R"({"file":")" + out + R"(","delay":"3s"})");
  ASSERT_TRUE(p->publisher->Load(Deadline(), slow, {}));
  // Any of the three steps may report the refusal, so the errors of opening, sending and closing
  // are all returned the same way.
  auto publish = [&]() -> Result<rpc::PublishResponse> {
    auto s = p->publisher->Publish(Deadline(), {});
    if (!s) return Unexpected(s.error());
    rpc::PublishRequest r;
    r.set_task_id("slow");
    *r.add_metric_set() = ProtoMetric(0);
    if (auto sent = (*s)->Send(r); !sent) return Unexpected(sent.error());
    return (*s)->CloseAndRecv();
  };
  // Starts as an error, so the final check can't pass unless the thread has stored a real reply.
  Result<rpc::PublishResponse> first = Fail("not run");
  // Counted beforehand, since the publishes above logged the same text.
  const size_t publishes = Count(p->process.Stderr(), "metric will be published");
  std::jthread running([&] { first = publish(); });
  ASSERT_TRUE(Eventually(
      [&] { return Count(p->process.Stderr(), "metric will be published") > publishes; }, 20s));
  // Sent once the first publish is logged; its 3 second delay keeps the task busy meanwhile.
  auto refused = publish();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("can't process publish request, other request for the "
                                        "same id (slow) is in progress"),
            std::string::npos)
      << refused.error().Text();
  // The result must not be read before the thread that writes it has ended.
  running.join();
  // The refused call must not disturb the one already running.
  EXPECT_TRUE(first) << first.error().Text();
  EXPECT_EQ(p->Kill(), 0);
}

// The folder holds a CA certificate, a text file and a sub-folder with a second CA, so one start
// covers reading, skipping and descending.
TEST(V2ProgramsTest, MutualTLSWithACAFolder) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  namespace fs = std::filesystem;
  const fs::path cas = fs::path(certs->dir()) / "cas";
  fs::create_directories(cas / "sub");
  fs::copy_file(certs->ca.cert, cas / "ca.crt");
  // Not a certificate: it must be skipped with a warning and not stop the program.
  std::ofstream(cas / "notes.txt") << "not a certificate\n";
  fs::copy_file(certs->other_ca.cert, cas / "sub" / "other.crt");
  auto creds = [&](const testing::certs::Pair& pair) {
    ::grpc::SslCredentialsOptions o;
    // The client checks the server against the first CA whatever pair it presents itself, so the
    // two client connections differ just in their own certificate.
    o.pem_root_certs = pkg::fileutils::ReadFile(certs->ca.cert).value();
    o.pem_cert_chain = pkg::fileutils::ReadFile(pair.cert).value();
    o.pem_private_key = pkg::fileutils::ReadFile(pair.key).value();
    return ::grpc::SslCredentials(o);
  };
  std::vector<std::string> args = kDaemonArgs;
  // The folder has to stay last, because the final case below replaces args.back().
  for (const std::string& a : {std::string("--tls"), std::string("--cert-path"), certs->server.cert,
                               std::string("--key-path"), certs->server.key,
                               std::string("--root-cert-paths"), cas.string()}) {
    args.push_back(a);
  }
  // Start gets credentials here, as a plain connection would not reach a TLS server.
  auto p = Program::Start(MockCollectorPath(), args, {}, creds(certs->client));
  ASSERT_TRUE(p);
  EXPECT_NE(p->handshake.find(R"("TLSEnabled":true)"), std::string::npos);
  ASSERT_TRUE(p->controller->Ping(Deadline(), {}, {}));
  // The certificate in the sub-folder is trusted too.
  auto conn =
      pkg::rpcutil::GetClientConnectionWithCreds("127.0.0.1", p->port, creds(certs->other_client));
  ASSERT_TRUE(conn);
  auto other = rpc::NewControllerChannelClient(grpchan::grpcadapter::NewClientConn(*conn, true));
  EXPECT_TRUE(other->Ping(Deadline(), {}, {}));
  // Made without credentials. The connection object is not checked itself; the refusal shows when
  // the ping fails, with a 3 second limit to keep the wait short.
  auto plain = pkg::rpcutil::GetClientConnectionWithCreds("127.0.0.1", p->port, nullptr);
  auto refused = rpc::NewControllerChannelClient(grpchan::grpcadapter::NewClientConn(*plain));
  EXPECT_FALSE(refused->Ping(Deadline(3s), {}, {}));
  EXPECT_EQ(p->Kill(), 0);
  // Read after the exit, so the log is no longer growing while the warnings are counted.
  const std::string err = p->process.Stderr();
  size_t warnings = 0;
  for (size_t at = err.find("given file is not a certificate"); at != std::string::npos;
       at = err.find("given file is not a certificate", at + 1)) {
    ++warnings;
  }
  // Exactly one: the text file is reported once and neither certificate is.
  EXPECT_EQ(warnings, 1u) << err;

  // The same folder with a colon added must be refused at start-up with status 1, although the
  // folder itself was accepted above.
  args.back() = cas.string() + ":";
  auto trailing = PluginProcess::Start(MockCollectorPath(), args);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->Wait(30s), 1);
  EXPECT_NE(trailing->Stderr().find("can't read client CA Cert(s)"), std::string::npos)
      << trailing->Stderr();
}

}  // namespace
}  // namespace zelk::testing::plugins::v2
