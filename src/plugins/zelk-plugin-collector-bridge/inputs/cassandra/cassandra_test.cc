#include "plugins/zelk-plugin-collector-bridge/inputs/cassandra/cassandra.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "testing/bridgehttp/bridgehttp.h"
#include "testing/bridgepeers/recorder.h"

namespace zelk::plugins::bridge::inputs::cassandra {
namespace {

namespace fakehttp = ::zelk::testing::fakehttp;
namespace bridgehttp = ::zelk::testing::bridgehttp;
using testing::bridgepeers::Recorder;

constexpr char kPassword[] = "pw-44b2d1";

TEST(CassandraMetric, PartsAreEscapedAndCannotLeaveTheMBean) {
  struct Case {
    std::string text;
    std::string path;  // empty: refused
    std::string attribute;
  };
  for (const Case& c : std::vector<Case>{
           {"/java.lang:type=Memory/HeapMemoryUsage", "/java.lang:type=Memory/HeapMemoryUsage",
            "HeapMemoryUsage"},
           {"/java.lang:type=Memory", "/java.lang:type=Memory", ""},
           {"/java.lang:type=Memory/", "/java.lang:type=Memory", ""},
           {"/java.lang:type=Memory/HeapMemoryUsage/used",
            "/java.lang:type=Memory/HeapMemoryUsage/used", "HeapMemoryUsage_used"},
           {"/d:k=v/a!b\"c?d#e", "/d:k=v/a!!b!\"c?d#e", "a!b\"c?d#e"},
           {"/d:k=v/../../admin", "", ""},
           {"/d:k=v/./x", "", ""},
           {"/d:k=v//x", "", ""},
           {"java.lang:type=Memory/HeapMemoryUsage", "", ""},
           {"/Memory/HeapMemoryUsage", "", ""},
           {"/:type=Memory/x", "", ""},
       }) {
    auto m = ParseMetric(c.text);
    if (c.path.empty()) {
      EXPECT_FALSE(m) << c.text;
      continue;
    }
    ASSERT_TRUE(m) << c.text << ": " << m.error().Text();
    EXPECT_EQ(m->path, c.path) << c.text;
    EXPECT_EQ(m->attribute, c.attribute) << c.text;
  }
  EXPECT_EQ(EscapePart("a/b!c"), "a!/b!!c");
}

TEST(CassandraServer, UserInformationIsKeptApart) {
  auto s = ParseServer(std::string("monitor:") + kPassword + "@127.0.0.1:8778");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->user, "monitor");
  EXPECT_EQ(s->password, kPassword);
  EXPECT_EQ(s->address, "127.0.0.1:8778");
  EXPECT_EQ(s->host, "127.0.0.1");
  auto plain = ParseServer("node-1.local:8778");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->user.empty());
  for (const std::string& bad : std::vector<std::string>{
           std::string("u:") + kPassword + "@127.0.0.1", std::string("u:") + kPassword + "@h/x:1",
           "127.0.0.1:8778/jolokia", "http://127.0.0.1:8778", "127.0.0.1:99999"}) {
    auto r = ParseServer(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().find(kPassword), std::string::npos) << r.error().Text();
  }
}

TEST(CassandraGather, MBeansPatternsAndFailuresAgainstTheAgent) {
  auto agent = fakehttp::Server::Start(bridgehttp::JolokiaAgent());
  ASSERT_TRUE(agent) << agent.error().Text();
  Cassandra input;
  auto r = toml::Unmarshal(
      fmt::format(
          "servers = [\"monitor:{}@127.0.0.1:{}\"]\nmetrics = ["
          "\"/java.lang:type=Memory/HeapMemoryUsage\", "
          "\"/java.lang:type=Nope/X\", "
          "\"/org.apache.cassandra.metrics:type=Table,keyspace=*,scope=*,name=ReadLatency\", "
          "\"/java.lang:type=Threading/ThreadCount,PeakThreadCount\", "
          "\"/java.lang:type=Memory/Heap!Memory\"]",
          kPassword, (*agent)->port()),
      input.Settings());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(input.Init());
  Recorder acc;
  ASSERT_TRUE(input.Gather(acc));

  auto memory = acc.Find("javaMemory");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->tags, (Tags{{"host", "127.0.0.1"}}));
  EXPECT_EQ(memory->fields.at("HeapMemoryUsage_used").AsInt(), 123456789);
  EXPECT_EQ(memory->fields.at("HeapMemoryUsage_max").AsInt(), 4294967296);
  EXPECT_EQ(memory->fields.size(), 4u);

  std::set<std::string> tables;
  for (const auto& m : acc.Metrics()) {
    if (m.name != "cassandraTable") continue;
    EXPECT_EQ(m.tags.at("name"), "ReadLatency");
    EXPECT_EQ(m.tags.at("host"), "127.0.0.1");
    EXPECT_FALSE(m.tags.contains("type"));
    EXPECT_EQ(m.fields.at("Count").AsInt(), 1000);
    EXPECT_DOUBLE_EQ(m.fields.at("Mean").AsFloat(), 250.5);
    tables.insert(m.tags.at("keyspace") + "/" + m.tags.at("scope"));
  }
  EXPECT_EQ(tables, (std::set<std::string>{"ks1/users", "ks1/orders", "ks2/events"}));

  auto threads = acc.Find("javaThreading");
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->fields.at("ThreadCount").AsInt(), 42);
  EXPECT_EQ(threads->fields.at("PeakThreadCount").AsInt(), 50);

  // The unknown MBean and the attribute with "!" (which reaches the agent whole) are errors; the
  // other metrics are kept.
  const auto errors = acc.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("status 404"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("InstanceNotFoundException"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("No such attribute: Heap!Memory"), std::string::npos) << errors[1];
  EXPECT_EQ(acc.Metrics().size(), 5u);

  const auto seen = (*agent)->Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/jolokia/read/java.lang:type=Memory/HeapMemoryUsage");
  EXPECT_EQ(seen[2].target,
            "/jolokia/read/org.apache.cassandra.metrics:type=Table,keyspace=%2A,scope=%2A,"
            "name=ReadLatency");
  std::string all;
  for (const auto& q : seen) {
    EXPECT_EQ(q.Header("authorization"), "Basic bW9uaXRvcjpwdy00NGIyZDE=");
  }
  for (const auto& m : acc.Metrics()) {
    for (const auto& [k, v] : m.tags) all += k + "=" + v + " ";
  }
  for (const auto& e : errors) all += e;
  EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
}

// A server that is not there is an error of its own; the next server is still read.
TEST(CassandraGather, OneServerDownTheOtherRead) {
  auto agent = fakehttp::Server::Start(bridgehttp::JolokiaAgent());
  ASSERT_TRUE(agent);
  Cassandra input;
  ASSERT_TRUE(toml::Unmarshal(fmt::format("servers = [\"127.0.0.1:1\", \"127.0.0.1:{}\"]\n"
                                          "metrics = [\"/java.lang:type=Runtime/Uptime\"]",
                                          (*agent)->port()),
                              input.Settings()));
  Recorder acc;
  ASSERT_TRUE(input.Gather(acc));
  ASSERT_EQ(acc.Errors().size(), 1u);
  EXPECT_NE(acc.Errors()[0].find("127.0.0.1:1"), std::string::npos) << acc.Errors()[0];
  auto runtime = acc.Find("javaRuntime");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->fields.at("Uptime").AsInt(), 3600000);
}

// Two silent servers with three metrics each and one that answers: the silent ones are waited
// for once each and at the same time, so the gather takes about one time limit, not six; the
// answering server's metrics all arrive.
TEST(CassandraGather, SilentServersCostOneTimeLimit) {
  auto silent = std::make_shared<std::atomic<bool>>(true);
  auto quiet1 = fakehttp::Server::Start(bridgehttp::Switchable(bridgehttp::JolokiaAgent(), silent));
  auto quiet2 = fakehttp::Server::Start(bridgehttp::Switchable(bridgehttp::JolokiaAgent(), silent));
  auto agent = fakehttp::Server::Start(bridgehttp::JolokiaAgent());
  ASSERT_TRUE(quiet1 && quiet2 && agent);
  Cassandra input;
  ASSERT_TRUE(toml::Unmarshal(
      fmt::format("servers = [\"127.0.0.1:{}\", \"127.0.0.1:{}\", \"127.0.0.1:{}\"]\n"
                  "metrics = [\"/java.lang:type=Runtime/Uptime\", "
                  "\"/java.lang:type=Memory/HeapMemoryUsage\", "
                  "\"/java.lang:type=Threading/ThreadCount\"]",
                  (*quiet1)->port(), (*quiet2)->port(), (*agent)->port()),
      input.Settings()));
  Recorder acc;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(input.Gather(acc));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, Cassandra::kTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(took, 2 * Cassandra::kTimeout) << "the silent servers were waited for in turn";
  EXPECT_EQ(acc.Metrics().size(), 3u);
  ASSERT_EQ(acc.Errors().size(), 2u);
  for (const auto& e : acc.Errors()) {
    EXPECT_NE(e.find("its other metrics are skipped this time"), std::string::npos) << e;
  }
  EXPECT_EQ((*quiet1)->Requests().size(), 1u);
  EXPECT_EQ((*quiet2)->Requests().size(), 1u);
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs::cassandra
