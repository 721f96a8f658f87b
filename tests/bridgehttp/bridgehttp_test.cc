// The consul, cassandra and jolokia bridge programs as a user meets them: run by hand, and loaded
// into the built daemon with the client, running the example tasks against the canned agents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/yaml/yaml.h"
#include "testing/bridgehttp/bridgehttp.h"
#include "testing/certs/certs.h"
#include "testing/daemon/daemon.h"
#include "testing/daemon/fixture.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/relay.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::bridgehttp {
namespace {

namespace daemon = ::zelk::testing::daemon;
namespace fakehttp = ::zelk::testing::fakehttp;
namespace agents = ::zelk::testing::bridgehttp;
using nlohmann::json;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using namespace std::chrono_literals;

constexpr char kToken[] = "tok-5be0c7d2";
constexpr char kPassword[] = "pw-7c1e9a";

const std::vector<std::string>& Programs() {
  static const std::vector<std::string> p = {ZELK_BRIDGE_CONSUL_PATH, ZELK_BRIDGE_CASSANDRA_PATH,
                                             ZELK_BRIDGE_JOLOKIA_PATH};
  return p;
}

testing::process::Output RunProgram(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  auto r = testing::process::Run(args, {}, 120s);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : testing::process::Output{};
}

std::string Example(const std::string& input) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/bridge-" + input + "-file.yaml");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The collector's configuration of a task text, as JSON.
json ConfigOf(const std::string& task_yaml) {
  // The printed task comes after a document marker of the library's and one of the bridge's.
  const size_t last = task_yaml.rfind("---\n");
  auto doc = pkg::yaml::ToJSON(last == std::string::npos ? task_yaml : task_yaml.substr(last));
  EXPECT_TRUE(doc) << doc.error().Text();
  return doc ? (*doc)["plugins"][0]["config"] : json();
}

// Plugin library v2's debug mode: one collection of `config`, printed.
testing::process::Output Debug(const std::string& program, const json& config) {
  return RunProgram(program, {"--plugin-api-v2", "--debug-mode", "--plugin-config", config.dump()});
}

TEST(Programs, HelpNamesTheKeysAndTheExample) {
  for (const auto& [program, input] :
       std::vector<std::pair<std::string, std::string>>{{ZELK_BRIDGE_CONSUL_PATH, "consul"},
                                                        {ZELK_BRIDGE_CASSANDRA_PATH, "cassandra"},
                                                        {ZELK_BRIDGE_JOLOKIA_PATH, "jolokia"}}) {
    auto out = RunProgram(program, {"--help"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.out.find("under the key \"" + input + "\""), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("examples/tasks/bridge-" + input + "-file.yaml"), std::string::npos);
  }
  auto jolokia = RunProgram(ZELK_BRIDGE_JOLOKIA_PATH, {"--help"});
  EXPECT_NE(jolokia.out.find("they need plugin library v2"), std::string::npos) << jolokia.out;
}

// consul on plugin library v2 (debug mode) and v1 (the diagnostic report): the passing check,
// the request with data centre, token and login, and no secret in what the program prints.
TEST(ConsulProgram, BothLibraries) {
  auto agent = fakehttp::Server::Start(agents::ConsulAgent(agents::ConsulChecks(3)));
  ASSERT_TRUE(agent) << agent.error().Text();
  const json settings = {{"address", fmt::format("127.0.0.1:{}", (*agent)->port())},
                         {"token", kToken},
                         {"username", "alice"},
                         {"password", kPassword},
                         {"datacenter", "dc1"},
                         {"tag_delimiter", ":"}};
  auto v2 = Debug(ZELK_BRIDGE_CONSUL_PATH, {{"consul", settings}});
  ASSERT_EQ(v2.status, 0) << v2.err;
  const std::string tags =
      " {map[check_id:service:web-1 collector_plugin:consul env:prod node:node-1 primary:primary "
      "service_name:web]}\n";
  for (const std::string line :
       {"/consul/consul_health_checks/passing 1", "/consul/consul_health_checks/critical 0",
        "/consul/consul_health_checks/warning 0", "/consul/consul_health_checks/status passing"}) {
    EXPECT_NE(v2.out.find(line + tags), std::string::npos) << line << "\n" << v2.out;
  }

  json flat = settings;
  flat["bridge_use_json_fields"] = false;
  auto v1 = RunProgram(ZELK_BRIDGE_CONSUL_PATH, {"-config", flat.dump()});
  ASSERT_EQ(v1.status, 0) << v1.err;
  EXPECT_NE(v1.out.find("Namespace: /consul/consul_health_checks/passing  Type: int64       "
                        "Value: 1 "),
            std::string::npos)
      << v1.out;

  const auto seen = (*agent)->Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "/v1/health/state/any?dc=dc1");
    EXPECT_EQ(r.Header("x-consul-token"), kToken);
    EXPECT_EQ(r.Header("authorization"), "Basic YWxpY2U6cHctN2MxZTlh");
  }
  for (const std::string& text : std::vector<std::string>{v2.out, v2.err, v1.out, v1.err}) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
}

// consul over HTTPS: verified with tls_ca; without it the certificate error is logged as an input
// error and the collection succeeds empty, nothing sent; insecure_skip_verify reads and warns.
TEST(ConsulProgram, Https) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  auto agent = fakehttp::Server::StartTLS(certs->server.cert, certs->server.key,
                                          agents::ConsulAgent(agents::ConsulChecks(1)));
  ASSERT_TRUE(agent) << agent.error().Text();
  const json base = {{"address", fmt::format("127.0.0.1:{}", (*agent)->port())},
                     {"scheme", "https"}};

  auto refused = Debug(ZELK_BRIDGE_CONSUL_PATH, {{"consul", base}});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out.find("/consul/"), std::string::npos) << refused.out;
  EXPECT_NE(refused.err.find("input error (collect)"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("certificate"), std::string::npos) << refused.err;
  EXPECT_EQ((*agent)->Handshakes(), 0);

  json with_ca = base;
  with_ca["tls_ca"] = certs->ca.cert;
  auto verified = Debug(ZELK_BRIDGE_CONSUL_PATH, {{"consul", with_ca}});
  EXPECT_NE(verified.out.find("/consul/consul_health_checks/passing 1"), std::string::npos)
      << verified.out << verified.err;
  EXPECT_EQ(verified.err.find("insecure_skip_verify"), std::string::npos) << verified.err;

  json insecure = base;
  insecure["insecure_skip_verify"] = true;
  auto skipped = Debug(ZELK_BRIDGE_CONSUL_PATH, {{"consul", insecure}});
  EXPECT_NE(skipped.out.find("/consul/consul_health_checks/passing 1"), std::string::npos)
      << skipped.out << skipped.err;
  EXPECT_NE(skipped.err.find("level=warning"), std::string::npos) << skipped.err;
  EXPECT_NE(skipped.err.find("insecure_skip_verify is on"), std::string::npos) << skipped.err;
}

// The cassandra program's printed example task loads: its configuration, pointed at the agent,
// gives metrics through debug mode.
TEST(CassandraProgram, PrintedExampleTaskLoads) {
  auto agent = fakehttp::Server::Start(agents::JolokiaAgent());
  ASSERT_TRUE(agent) << agent.error().Text();
  auto printed =
      RunProgram(ZELK_BRIDGE_CASSANDRA_PATH, {"--plugin-api-v2", "--print-example-task"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  json config = ConfigOf(printed.out);
  ASSERT_TRUE(config.contains("cassandra")) << config;
  config["cassandra"]["servers"] =
      json::array({fmt::format("monitor:{}@127.0.0.1:{}", kPassword, (*agent)->port())});
  auto run = Debug(ZELK_BRIDGE_CASSANDRA_PATH, config);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("no inputs configured"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("/cassandra/javaMemory/HeapMemoryUsage_used 123456789 "
                         "{map[collector_plugin:cassandra host:127.0.0.1]}"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("/cassandra/cassandraTable/Count 1000 {map[collector_plugin:cassandra "
                         "host:127.0.0.1 keyspace:ks2 name:ReadLatency scope:events]}"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("/cassandra/cassandraCompaction/Value 17"), std::string::npos);
  for (const auto& r : (*agent)->Requests()) {
    EXPECT_EQ(r.Header("authorization"), "Basic bW9uaXRvcjpwdy03YzFlOWE=") << r.target;
  }
  EXPECT_EQ((run.out + run.err).find(kPassword), std::string::npos);
}

// jolokia on plugin library v2: the example's servers and metrics, one POST with a read request
// per metric, the fields tagged with the server.
TEST(JolokiaProgram, ExampleOnPluginLibraryV2) {
  auto agent = fakehttp::Server::Start(agents::JolokiaAgent());
  ASSERT_TRUE(agent) << agent.error().Text();
  json config = ConfigOf(Example("jolokia"));
  ASSERT_TRUE(config["jolokia"]["servers"].is_array()) << config;
  config["jolokia"]["servers"][0]["port"] = (*agent)->port();
  auto run = Debug(ZELK_BRIDGE_JOLOKIA_PATH, config);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(fmt::format("/jolokia/heap_memory_usage_used 123456789 "
                                     "{{map[collector_plugin:jolokia jolokia_host:127.0.0.1 "
                                     "jolokia_name:as-server-01 jolokia_port:{}]}}",
                                     (*agent)->port())),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("/jolokia/thread_count_ThreadCount 42"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/jolokia/class_count_LoadedClassCount 8000"), std::string::npos);
  const auto seen = (*agent)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/jolokia/");
  EXPECT_EQ(json::parse(seen[0].body).size(), 3u) << seen[0].body;
}

// jolokia on plugin library v1 (the diagnostic report): the policy has rules for context, mode,
// delimiter and the time limits but none for servers or metrics, and a text for servers fails
// the input with the decoder's error.
TEST(JolokiaProgram, PluginLibraryV1CannotSetTheLists) {
  auto run = RunProgram(ZELK_BRIDGE_JOLOKIA_PATH, {"-config", R"({"servers":"127.0.0.1:8080"})"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* key :
       {"context", "mode", "delimiter", "response_header_timeout", "client_timeout"}) {
    EXPECT_NE(run.out.find(std::string("bridge.jolokia \t ") + key), std::string::npos) << key;
  }
  for (const char* key : {"servers", "metrics", "proxy"}) {
    EXPECT_EQ(run.out.find(std::string("bridge.jolokia \t ") + key), std::string::npos) << key;
  }
  EXPECT_NE(run.err.find("msg=\"Error configuring input\""), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("type is not assignable"), std::string::npos) << run.err;
}

// The records of a file publisher's output so far.
std::vector<json> Records(const std::string& out) {
  return ::zelk::testing::support::JsonRecords(testing::support::ReadAll(out));
}

size_t Count(const std::string& out, const std::string& ns) {
  size_t n = 0;
  for (const auto& r : Records(out)) n += r.value("namespace", "") == ns;
  return n;
}

json Last(const std::string& out, const std::string& ns) {
  json found;
  for (auto& r : Records(out)) {
    if (r.value("namespace", "") == ns) found = r;
  }
  return found;
}

class BridgeHttpE2E : public daemon::ProgramsFixture {
 protected:
  BridgeHttpE2E() : ProgramsFixture(ZELK_TOLZELKD_PATH, ZELK_TOLZELK_PATH, Programs()) {}

  // An example task against the agent at `port`, collecting every second into `out`, with a
  // token and passwords where the example offers them.
  std::string FromExample(const std::string& input, int port, const std::string& out) {
    std::string yaml = Example(input);
    const std::string at = fmt::format("127.0.0.1:{}", port);
    std::vector<std::pair<std::string, std::string>> edits = {
        {"/var/log/Quorvel/Zelk/" + input + ".json", out}, {"interval: 10s", "interval: 1s"}};
    if (input == "consul") {
      edits.insert(edits.end(), {{"address: 127.0.0.1:8500", "address: " + at},
                                 {"# token: CHANGE_ME", std::string("token: ") + kToken},
                                 {"# username: CHANGE_ME", "username: alice"},
                                 {"# password: CHANGE_ME", std::string("password: ") + kPassword}});
    } else if (input == "cassandra") {
      edits.emplace_back("servers: [\"127.0.0.1:8778\"]",
                         fmt::format("servers: [\"monitor:{}@{}\"]", kPassword, at));
    } else {
      edits.emplace_back("port: 8080", fmt::format("port: {}", port));
    }
    for (const auto& [from, to] : edits) ReplaceAll(yaml, from, to);
    return yaml;
  }

  // The task's state and collections so far.
  std::pair<std::string, int64_t> StateOf(const std::string& id) {
    auto doc = json::parse(d_->Do("GET", "/v2/tasks/" + id).body, nullptr, false);
    const json* task = doc.is_object() && doc.contains("body") ? &doc["body"] : &doc;
    if (!task->is_object()) return {"", -1};
    return {task->value("task_state", ""), task->value("hit_count", int64_t{0})};
  }

  size_t InputErrors(const std::string& input) {
    size_t n = 0;
    for (const auto& line : d_->Lines()) {
      n += line.find("input error (collect)") != std::string::npos &&
           line.find("input-name=" + input) != std::string::npos;
    }
    return n;
  }

  void NoSecrets(const std::vector<std::string>& outputs) {
    const std::string log = d_->Log();
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    for (const auto& out : outputs) {
      const std::string text = testing::support::ReadAll(out);
      EXPECT_EQ(text.find(kToken), std::string::npos) << out;
      EXPECT_EQ(text.find(kPassword), std::string::npos) << out;
    }
  }
};

// The three programs load, and their example tasks publish into files.
TEST_F(BridgeHttpE2E, LoadAndRunTheExamples) {
  auto agent = fakehttp::Server::Start(agents::Agents(3));
  ASSERT_TRUE(agent) << agent.error().Text();
  ASSERT_TRUE(d_->Started()) << d_->Log();
  ASSERT_TRUE(Load(Programs()));
  const int port = (*agent)->port();
  std::map<std::string, std::string> out;
  for (const char* input : {"consul", "cassandra", "jolokia"}) {
    out[input] = dir_.File(std::string(input) + ".json");
    ASSERT_NE(Create(input, FromExample(input, port, out[input])), "") << input;
  }
  ASSERT_TRUE(Eventually(
      [&] { return !Last(out["consul"], "/consul/consul_health_checks/passing").is_null(); }, 120s))
      << d_->Log();
  json passing;
  for (const auto& r : Records(out["consul"])) {
    if (r.value("namespace", "") == "/consul/consul_health_checks/passing" &&
        r["tags"].value("service_name", "") == "web") {
      passing = r;
    }
  }
  ASSERT_FALSE(passing.is_null());
  EXPECT_EQ(passing["data"], 1) << passing;
  EXPECT_EQ(passing["tags"]["env"], "prod") << passing;
  EXPECT_EQ(passing["tags"]["check_id"], "service:web-1") << passing;
  EXPECT_EQ(passing["tags"]["collector_plugin"], "consul") << passing;

  ASSERT_TRUE(Eventually(
      [&] {
        return !Last(out["cassandra"], "/cassandra/javaMemory/HeapMemoryUsage_used").is_null();
      },
      120s))
      << d_->Log();
  EXPECT_EQ(Last(out["cassandra"], "/cassandra/javaMemory/HeapMemoryUsage_used")["data"],
            123456789);
  EXPECT_TRUE(Eventually(
      [&] { return Count(out["cassandra"], "/cassandra/cassandraTable/Count") >= 3; }, 60s));
  ASSERT_TRUE(Eventually(
      [&] { return !Last(out["jolokia"], "/jolokia/heap_memory_usage_used").is_null(); }, 120s))
      << d_->Log();
  auto heap = Last(out["jolokia"], "/jolokia/heap_memory_usage_used");
  EXPECT_EQ(heap["tags"]["jolokia_name"], "as-server-01") << heap;
  EXPECT_EQ(heap["tags"]["jolokia_port"], std::to_string(port)) << heap;
  NoSecrets({out["consul"], out["cassandra"], out["jolokia"]});
}

// A version-1 task of consul into the v1 file publisher: the flat configuration reaches the
// input, and no secret shows in the daemon's log.
TEST_F(BridgeHttpE2E, ConsulVersion1Task) {
  auto agent = fakehttp::Server::Start(agents::ConsulAgent(agents::ConsulChecks(2)));
  ASSERT_TRUE(agent) << agent.error().Text();
  ASSERT_TRUE(d_->Started()) << d_->Log();
  ASSERT_TRUE(Load({ZELK_BRIDGE_CONSUL_PATH, ZELK_FILE_PUBLISHER_PATH}));
  const std::string out = dir_.File("v1.json");
  ASSERT_NE(Create("v1", fmt::format("version: 1\nschedule:\n  type: simple\n  interval: 1s\n"
                                     "workflow:\n  collect:\n    metrics:\n"
                                     "      /consul/*/all: {{}}\n    config:\n      /consul:\n"
                                     "        address: 127.0.0.1:{}\n        token: {}\n"
                                     "        username: alice\n        password: {}\n"
                                     "        datacenter: dc1\n"
                                     "        bridge_use_json_fields: false\n"
                                     "    publish:\n      - plugin_name: mock-file\n"
                                     "        config:\n          file: {}\n",
                                     (*agent)->port(), kToken, kPassword, out)),
            "");
  std::string text;
  ASSERT_TRUE(Eventually(
      [&] {
        text = testing::support::ReadAll(out);
        return text.find("/consul/consul_health_checks/passing") != std::string::npos;
      },
      120s))
      << d_->Log();
  ASSERT_FALSE((*agent)->Requests().empty());
  const auto first = (*agent)->Requests()[0];
  EXPECT_EQ(first.target, "/v1/health/state/any?dc=dc1");
  EXPECT_EQ(first.Header("x-consul-token"), kToken);
  EXPECT_EQ(first.Header("authorization"), "Basic YWxpY2U6cHctN2MxZTlh");
  NoSecrets({out});
}

// The agents behind a relay: closed, each collection logs an input error and succeeds empty while
// the tasks run; opened again on the same port, metrics come again. An agent that falls silent is
// cut at the request's time limit, and the tasks go on.
TEST_F(BridgeHttpE2E, AgentsGoingAwayAndFallingSilent) {
  auto silent = std::make_shared<std::atomic<bool>>(false);
  auto agent = fakehttp::Server::Start(agents::Switchable(agents::Agents(3), silent));
  ASSERT_TRUE(agent) << agent.error().Text();
  testing::support::Relay relay((*agent)->port());
  ASSERT_TRUE(relay.Open());
  ASSERT_TRUE(d_->Started()) << d_->Log();
  ASSERT_TRUE(Load(Programs()));
  std::map<std::string, std::string> out, id;
  const std::map<std::string, std::string> ns = {
      {"consul", "/consul/consul_health_checks/passing"},
      {"cassandra", "/cassandra/javaMemory/HeapMemoryUsage_used"},
      {"jolokia", "/jolokia/heap_memory_usage_used"}};
  for (const auto& [input, n] : ns) {
    out[input] = dir_.File(input + ".json");
    std::string yaml = FromExample(input, relay.port(), out[input]);
    if (input == "jolokia") ReplaceAll(yaml, "client_timeout: 4s", "client_timeout: 2s");
    id[input] = Create(input, yaml);
    ASSERT_NE(id[input], "") << input;
  }
  for (const auto& [input, n] : ns) {
    ASSERT_TRUE(Eventually([&] { return Count(out[input], n) > 0; }, 120s)) << input << d_->Log();
  }

  relay.Close();
  std::map<std::string, size_t> errors_before;
  std::map<std::string, int64_t> hits;
  for (const auto& [input, n] : ns) {
    errors_before[input] = InputErrors(input);
    hits[input] = StateOf(id[input]).second;
  }
  for (const auto& [input, n] : ns) {
    EXPECT_TRUE(Eventually([&] { return InputErrors(input) >= errors_before[input] + 2; }, 60s))
        << input << d_->Log();
    EXPECT_TRUE(Eventually([&] { return StateOf(id[input]).second >= hits[input] + 2; }, 60s))
        << input;
    EXPECT_EQ(StateOf(id[input]).first, "Running") << input;
  }
  ASSERT_TRUE(relay.Open(relay.port()));
  std::map<std::string, size_t> counts;
  for (const auto& [input, n] : ns) counts[input] = Count(out[input], n);
  for (const auto& [input, n] : ns) {
    EXPECT_TRUE(Eventually([&] { return Count(out[input], n) > counts[input]; }, 120s))
        << input << d_->Log();
  }

  silent->store(true);
  for (const auto& [input, n] : ns) errors_before[input] = InputErrors(input);
  for (const auto& [input, n] : ns) {
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& line : d_->Lines()) {
            if (line.find("input error (collect)") != std::string::npos &&
                line.find("input-name=" + input) != std::string::npos &&
                line.find("imed out") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        60s))
        << input << d_->Log();
    EXPECT_EQ(StateOf(id[input]).first, "Running") << input;
  }
  silent->store(false);
  for (const auto& [input, n] : ns) counts[input] = Count(out[input], n);
  for (const auto& [input, n] : ns) {
    EXPECT_TRUE(Eventually([&] { return Count(out[input], n) > counts[input]; }, 120s))
        << input << d_->Log();
  }
  NoSecrets({out["consul"], out["cassandra"], out["jolokia"]});
}

}  // namespace
}  // namespace zelk::tests::bridgehttp
