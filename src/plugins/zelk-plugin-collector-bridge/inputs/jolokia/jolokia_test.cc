#include "plugins/zelk-plugin-collector-bridge/inputs/jolokia/jolokia.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-bridge/bridge/v1/bridge.h"
#include "plugins/zelk-plugin-collector-bridge/internal/common/common.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "testing/bridgehttp/bridgehttp.h"
#include "testing/bridgepeers/recorder.h"

namespace zelk::plugins::bridge::inputs::jolokia {
namespace {

namespace fakehttp = ::zelk::testing::fakehttp;
namespace bridgehttp = ::zelk::testing::bridgehttp;
using nlohmann::json;
using testing::bridgepeers::Recorder;

constexpr char kPassword[] = "pw-7c1e9a";
constexpr char kProxyPassword[] = "px-09ee";

const char kMetrics[] = R"(
[[metrics]]
name = "heap_memory_usage"
mbean = "java.lang:type=Memory"
attribute = "HeapMemoryUsage"
[[metrics]]
name = "thread_count"
mbean = "java.lang:type=Threading"
attribute = "ThreadCount,PeakThreadCount"
[[metrics]]
name = "missing"
mbean = "java.lang:type=Nope"
[[metrics]]
name = "non_heap_used"
mbean = "java.lang:type=Memory"
attribute = "NonHeapMemoryUsage"
path = "used"
)";

std::string AllText(const Recorder& acc, const pkg::log::MemorySink& logs) {
  std::string all;
  for (const auto& m : acc.Metrics()) {
    for (const auto& [k, v] : m.tags) all += k + "=" + v + " ";
  }
  for (const auto& e : acc.Errors()) all += e + "\n";
  for (const auto& l : logs.Lines()) all += l + "\n";
  return all;
}

// One POST per server holding a read request per metric; one measurement per server with the
// metrics' fields; the reply with status 404 is an error and the others are kept.
TEST(JolokiaGather, LocalServers) {
  auto logs = pkg::log::CaptureForTest();
  auto a = fakehttp::Server::Start(bridgehttp::JolokiaAgent());
  auto b = fakehttp::Server::Start(bridgehttp::JolokiaAgent());
  ASSERT_TRUE(a && b);
  Jolokia input;
  auto r = toml::Unmarshal(fmt::format(R"(delimiter = "."
[[servers]]
name = "as-1"
host = "127.0.0.1"
port = {}
username = "alice"
password = "{}"
[[servers]]
name = "as-2"
host = "127.0.0.1"
port = {}
{})",
                                       (*a)->port(), kPassword, (*b)->port(), kMetrics),
                           input.Settings());
  ASSERT_TRUE(r) << r.error().Text();
  common::SetInputLogger("jolokia", input);
  ASSERT_TRUE(input.Init());
  Recorder acc;
  ASSERT_TRUE(input.Gather(acc));

  ASSERT_EQ(acc.Metrics().size(), 2u);
  for (const auto& m : acc.Metrics()) {
    EXPECT_EQ(m.name, "jolokia");
    EXPECT_EQ(m.tags.at("jolokia_host"), "127.0.0.1");
    EXPECT_EQ(m.fields.at("heap_memory_usage.used").AsInt(), 123456789);
    EXPECT_EQ(m.fields.at("thread_count.ThreadCount").AsInt(), 42);
    EXPECT_EQ(m.fields.at("thread_count.PeakThreadCount").AsInt(), 50);
    EXPECT_EQ(m.fields.at("non_heap_used").AsInt(), 45678901);
    EXPECT_EQ(m.fields.size(), 7u);
  }
  std::map<std::string, std::string> ports;  // servers are read at once: in any order
  for (const auto& m : acc.Metrics()) ports[m.tags.at("jolokia_name")] = m.tags.at("jolokia_port");
  EXPECT_EQ(ports, (std::map<std::string, std::string>{{"as-1", std::to_string((*a)->port())},
                                                       {"as-2", std::to_string((*b)->port())}}));
  const auto errors = acc.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("metric missing: status 404"), std::string::npos) << errors[0];

  for (const auto& server : {&*a, &*b}) {
    const auto seen = (*server)->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/jolokia/");
    const json body = json::parse(seen[0].body);
    ASSERT_EQ(body.size(), 4u) << body;
    EXPECT_EQ(body[0], json({{"type", "read"},
                             {"mbean", "java.lang:type=Memory"},
                             {"attribute", "HeapMemoryUsage"}}));
    EXPECT_EQ(body[1]["attribute"], json({"ThreadCount", "PeakThreadCount"}));
    EXPECT_FALSE(body[2].contains("attribute"));
    EXPECT_EQ(body[3]["path"], "used");
    EXPECT_FALSE(body[0].contains("target"));
  }
  EXPECT_EQ((*a)->Requests()[0].Header("authorization"), "Basic YWxpY2U6cHctN2MxZTlh");
  EXPECT_FALSE((*b)->Requests()[0].headers.contains("authorization"));
  const std::string all = AllText(acc, *logs);
  EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
}

// Proxy mode: every request goes to the proxy with its server as target (the server's
// credentials inside), and the proxy's own credentials log in to the proxy.
TEST(JolokiaGather, ProxyMode) {
  auto logs = pkg::log::CaptureForTest();
  auto proxy = fakehttp::Server::Start(bridgehttp::JolokiaAgent("/jolokia"));
  ASSERT_TRUE(proxy);
  Jolokia input;
  auto r = toml::Unmarshal(fmt::format(R"(mode = "proxy"
context = "/jolokia"
[proxy]
host = "127.0.0.1"
port = {}
username = "admin"
password = "{}"
[[servers]]
name = "jvm-1"
host = "10.0.0.5"
port = 9999
username = "jmx"
password = "{}"
[[servers]]
name = "jvm-2"
host = "10.0.0.6"
port = 9998
{})",
                                       (*proxy)->port(), kProxyPassword, kPassword, kMetrics),
                           input.Settings());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(input.Init());
  Recorder acc;
  ASSERT_TRUE(input.Gather(acc));
  ASSERT_EQ(acc.Metrics().size(), 2u);
  std::map<std::string, Metric> by_name;
  for (const auto& m : acc.Metrics()) by_name[m.tags.at("jolokia_name")] = m;
  EXPECT_EQ(by_name["jvm-1"].tags.at("jolokia_host"), "10.0.0.5");
  EXPECT_EQ(by_name["jvm-1"].tags.at("jolokia_port"), "9999");
  EXPECT_EQ(by_name["jvm-1"].fields.at("heap_memory_usage_used").AsInt(), 123456789);
  EXPECT_EQ(by_name["jvm-2"].tags.at("jolokia_host"), "10.0.0.6");

  auto seen = (*proxy)->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // Servers are read at once: the request of jvm-1 first.
  if (seen[0].body.find("10.0.0.5") == std::string::npos) std::swap(seen[0], seen[1]);
  const json first = json::parse(seen[0].body);
  const json second = json::parse(seen[1].body);
  ASSERT_EQ(first.size(), 4u);
  for (const auto& req : first) {
    EXPECT_EQ(req["target"], json({{"url", "service:jmx:rmi:///jndi/rmi://10.0.0.5:9999/jmxrmi"},
                                   {"user", "jmx"},
                                   {"password", kPassword}}));
  }
  EXPECT_EQ(second[0]["target"],
            json({{"url", "service:jmx:rmi:///jndi/rmi://10.0.0.6:9998/jmxrmi"}}));
  for (const auto& q : seen) {
    EXPECT_EQ(q.target, "/jolokia");
    EXPECT_EQ(q.Header("authorization"), "Basic YWRtaW46cHgtMDllZQ==");
  }
  const std::string all = AllText(acc, *logs);
  EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
  EXPECT_EQ(all.find(kProxyPassword), std::string::npos) << all;
}

// Two servers that never answer are waited for at the same time: the gather ends after about
// one client_timeout.
TEST(JolokiaGather, SilentServersAtOnce) {
  auto silent = std::make_shared<std::atomic<bool>>(true);
  auto a = fakehttp::Server::Start(bridgehttp::Switchable(bridgehttp::JolokiaAgent(), silent));
  auto b = fakehttp::Server::Start(bridgehttp::Switchable(bridgehttp::JolokiaAgent(), silent));
  ASSERT_TRUE(a && b);
  Jolokia input;
  ASSERT_TRUE(toml::Unmarshal(fmt::format(R"(client_timeout = "2s"
[[servers]]
name = "a"
host = "127.0.0.1"
port = {}
[[servers]]
name = "b"
host = "127.0.0.1"
port = {}
{})",
                                          (*a)->port(), (*b)->port(), kMetrics),
                              input.Settings()));
  ASSERT_TRUE(input.Init());
  Recorder acc;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(input.Gather(acc));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3900)) << "the servers were waited for in turn";
  EXPECT_EQ(acc.Errors().size(), 2u);
  EXPECT_TRUE(acc.Metrics().empty());
}

TEST(JolokiaInit, RefusesBadModesAndAddresses) {
  for (const char* settings :
       {"mode = \"remote\"", "[[servers]]\nname = \"x\"\nhost = \"h/x\"\nport = 80",
        "[[servers]]\nname = \"x\"\nhost = \"u@h\"\nport = 80",
        "[[servers]]\nname = \"x\"\nhost = \"h\"\nport = 0", "mode = \"proxy\""}) {
    Jolokia input;
    ASSERT_TRUE(toml::Unmarshal(settings, input.Settings())) << settings;
    EXPECT_FALSE(input.Init()) << settings;
  }
}

namespace p1 = ::zelk::plugin_lib::v1::plugin;

p1::Metric Requested(p1::Config cfg) {
  p1::Metric m;
  m.Namespace = p1::NewNamespace({"jolokia"})
                    .AddDynamicElement("metric", "input metric name")
                    .AddStaticElement("all");
  m.Config = std::move(cfg);
  return m;
}

// On plugin library v1 the lists of tables cannot be set: the policy has no rule for them, a
// text given for servers fails the input with the decoder's error, and an input without servers
// says once why it collects nothing.
TEST(JolokiaOnV1, PolicyAndListsOfTables) {
  Register();
  const std::vector<common::InputSpec> specs = {{"jolokia", "jolokia", {}, false, true}};
  {
    v1::Bridge b(specs, v1::ConfigBridge{","}, false);
    auto policy = b.GetConfigPolicy();
    ASSERT_TRUE(policy);
    const auto& s = policy->string_rules().at("bridge.jolokia").rules;
    EXPECT_EQ(s.at("context").default_value, "/jolokia/");
    EXPECT_EQ(s.at("mode").default_value, "local");
    EXPECT_EQ(s.at("delimiter").default_value, "_");
    EXPECT_EQ(s.at("response_header_timeout").default_value, "3s");
    EXPECT_EQ(s.at("client_timeout").default_value, "4s");
    for (const char* none : {"servers", "metrics", "proxy"}) EXPECT_FALSE(s.contains(none)) << none;
    EXPECT_FALSE(policy->integer_rules().contains("bridge.jolokia"));
    EXPECT_FALSE(policy->float_rules().contains("bridge.jolokia"));
  }
  {
    auto logs = pkg::log::CaptureForTest();
    v1::Bridge b(specs, v1::ConfigBridge{","}, false);
    auto got = b.CollectMetrics({Requested({{"servers", "127.0.0.1:8080"}})});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    auto recs = logs->WithMessage("Error configuring input");
    ASSERT_EQ(recs.size(), 1u);
    std::string all;
    for (const auto& l : logs->Lines()) all += l;
    EXPECT_NE(all.find("type is not assignable"), std::string::npos) << all;
  }
  {
    auto logs = pkg::log::CaptureForTest();
    v1::Bridge b(specs, v1::ConfigBridge{","}, false);
    for (int i = 0; i < 3; ++i) {
      auto got = b.CollectMetrics({Requested({{"context", "/jolokia/"}})});
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->empty());
    }
    size_t warnings = 0;
    for (const auto& r : logs->Records()) {
      if (r.message.find("no servers or metrics configured") != std::string::npos) {
        EXPECT_EQ(r.level, pkg::log::Level::kWarning);
        EXPECT_NE(r.message.find("plugin library v2"), std::string::npos);
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, 1u);
  }
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs::jolokia
