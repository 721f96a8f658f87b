#include "plugins/zelk-plugin-collector-mesos/mesos/mesos.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/mesos/mesos.h"
#include "testing/support/free_port.h"

namespace zelk::plugins::mesos::mesos {
namespace {

namespace fake = ::zelk::testing::mesos;
using pkg::value::Value;

plugin::Metric Request(const std::string& role, plugin::Config cfg) {
  plugin::Metric m;
  m.Namespace = plugin::NewNamespace({"mesos", role});
  m.Config = std::move(cfg);
  return m;
}

// A request of the namespace mesos alone.
plugin::Metric Short() {
  plugin::Metric m;
  m.Namespace = plugin::NewNamespace({"mesos"});
  return m;
}

plugin::Metric Agent(const std::string& address) {
  return Request("agent", {{"agent", Value(address)}});
}

plugin::Metric Master(const std::string& address, bool resolve = false) {
  return Request("master", {{"master", Value(address)}, {"resolve_local_ips", Value(resolve)}});
}

// Namespace text (dynamic elements as [name=value]) to the metric.
std::map<std::string, plugin::Metric> ByName(const std::vector<plugin::Metric>& metrics) {
  std::map<std::string, plugin::Metric> out;
  for (const auto& m : metrics) {
    std::string name;
    for (const auto& e : m.Namespace) {
      name += "/" + (e.IsDynamic() ? "[" + e.Name + "=" + e.Value + "]" : e.Value);
    }
    EXPECT_TRUE(out.emplace(name, m).second) << "twice: " << name;
  }
  return out;
}

size_t CountPrefix(const std::map<std::string, plugin::Metric>& by, const std::string& prefix) {
  size_t n = 0;
  for (const auto& [name, m] : by) n += name.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(Mesos, PolicyCatalogueAndVersion) {
  Mesos m(pluginVersion());
  EXPECT_EQ(m.PluginVersion, 14);
  auto policy = m.GetConfigPolicy();
  ASSERT_TRUE(policy);
  const plugin::Config defaults = policy->GetDefaults();
  EXPECT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults.GetString("master"), "127.0.0.1:5050");
  EXPECT_EQ(defaults.GetString("agent"), "127.0.0.1:5051");
  EXPECT_EQ(defaults.GetBool("resolve_local_ips"), true);
  EXPECT_EQ(policy->string_rules().at("mesos.agent").rules.count("agent"), 1u);
  EXPECT_EQ(policy->bool_rules().at("mesos.master").rules.count("resolve_local_ips"), 1u);
  auto types = m.GetMetricTypes({});
  ASSERT_TRUE(types);
  ASSERT_EQ(types->size(), 2u);
  EXPECT_EQ((*types)[0].Namespace.String(), "/mesos/master");
  EXPECT_EQ((*types)[1].Namespace.String(), "/mesos/agent");
  EXPECT_EQ((*types)[1].Version, 14);
}

TEST(Mesos, LeadingMasterAndAgent) {
  auto master = fake::StartMaster();
  ASSERT_TRUE(master) << master.error().Text();
  auto agent = fake::StartAgent();
  ASSERT_TRUE(agent) << agent.error().Text();
  Mesos m(14);
  auto got = m.CollectMetrics({Master((*master)->Address()), Agent((*agent)->Address()),
                               Request("other", {}), Request("", {}), Short()});
  ASSERT_TRUE(got) << got.error().Text();
  const auto by = ByName(*got);
  const auto data = [&](const std::string& name) -> plugin::Data {
    auto it = by.find(name);
    if (it == by.end()) {
      ADD_FAILURE() << "no " << name;
      return {};
    }
    return it->second.Data;
  };
  EXPECT_EQ(data("/mesos/master/master/cpus_total"), plugin::Data(4.0));
  EXPECT_EQ(data("/mesos/master/framework/[framework_id=f1]/id"), plugin::Data("f1"));
  EXPECT_EQ(data("/mesos/master/framework/[framework_id=f1]/active"), plugin::Data(true));
  EXPECT_EQ(data("/mesos/master/framework/[framework_id=f1]/offered_resources/gpus"),
            plugin::Data(0.0));
  EXPECT_EQ(data("/mesos/master/framework/[framework_id=f1]/used_resources/mem"),
            plugin::Data(128.0));
  // Only the members of a framework record.
  EXPECT_FALSE(by.contains("/mesos/master/framework/[framework_id=f1]/hostname"));
  EXPECT_EQ(CountPrefix(by, "/mesos/master/framework/"), 15u);
  EXPECT_EQ(data("/mesos/agent/slave/mem_total"), plugin::Data(1024.0));
  EXPECT_EQ(data("/mesos/agent/executor/[executor_id=e1]/executor_id"), plugin::Data("e1"));
  EXPECT_EQ(data("/mesos/agent/executor/[executor_id=e1]/statistics/mem_rss_bytes"),
            plugin::Data(1073741824.0));
  EXPECT_EQ(data("/mesos/agent/executor/[executor_id=e2]/statistics/net_snmp_statistics/tcp_stats/"
                 "CurrEstab"),
            plugin::Data(2.0));
  for (const auto& [name, metric] : by) {
    EXPECT_EQ(metric.Version, 14) << name;
    EXPECT_EQ(metric.Tags.size(), 1u) << name;
    const bool master_side = name.starts_with("/mesos/master/");
    EXPECT_EQ(metric.Tags.at("source"), master_side ? (*master)->Address() : (*agent)->Address())
        << name;
    EXPECT_EQ(metric.Config.count(master_side ? "master" : "agent"), 1u) << name;
    EXPECT_NE(metric.Data.kind(), plugin::Data::Kind::kOther) << name;
    EXPECT_FALSE(name.find("net_traffic_control_statistics") != std::string::npos) << name;
    EXPECT_FALSE(name.find("unknown_member") != std::string::npos) << name;
    EXPECT_FALSE(name.find("not_a_member") != std::string::npos) << name;
  }
  // The first collection has no CPU figures.
  EXPECT_EQ(CountPrefix(by, "/mesos/agent/executor/[executor_id=e1]/statistics/cpus_util"), 0u);
}

TEST(Mesos, CpuFigureFromTheSecondReadingOfEachAgent) {
  auto a = fake::StartAgent();
  ASSERT_TRUE(a) << a.error().Text();
  auto b = fake::StartAgent();
  ASSERT_TRUE(b) << b.error().Text();
  Mesos m(14);
  const std::string figure = "/mesos/agent/executor/[executor_id=e1]/statistics/cpus_util_pc_diff";
  const auto collect = [&](const fake::Fake& agent) {
    auto got = m.CollectMetrics({Agent(agent.Address())});
    EXPECT_TRUE(got) << got.error().Text();
    return got ? ByName(*got) : std::map<std::string, plugin::Metric>{};
  };
  const auto first = collect(**a);
  EXPECT_FALSE(first.contains(figure));
  // Another agent's collection in between neither gives it a figure nor moves a's reading.
  EXPECT_FALSE(collect(**b).contains(figure));
  (*a)->Set("/monitor/statistics",
            {.body = fake::Statistics({{"e1", 2, 1, 2}, {"e2", 0, 0, 1}, {"e3", 5, 5, 1}})});
  const auto second = collect(**a);
  ASSERT_TRUE(second.contains(figure));
  const int64_t t1 = first.at("/mesos/agent/slave/cpus_total").Timestamp.time_since_epoch().count();
  const int64_t t2 =
      second.at("/mesos/agent/slave/cpus_total").Timestamp.time_since_epoch().count();
  // 1.5 s of CPU more over t2 - t1, on a limit of 2.
  const double want = cpuUtilization(3, 1.5, t2, t1, 2);
  EXPECT_EQ(second.at(figure).Data, plugin::Data(want));
  EXPECT_GT(want, 0);
  EXPECT_EQ(second.at(figure).Timestamp, second.at("/mesos/agent/slave/cpus_total").Timestamp);
  // e2 reports no CPU times; e3 is seen for the first time.
  EXPECT_EQ(CountPrefix(second, "/mesos/agent/executor/[executor_id=e2]/statistics/cpus_util"), 0u);
  EXPECT_EQ(CountPrefix(second, "/mesos/agent/executor/[executor_id=e3]/statistics/cpus_util"), 0u);

  // No CPU used since: 0. A limit of 0, or CPU times that went back (a restarted executor): none.
  (*a)->Set("/monitor/statistics",
            {.body = fake::Statistics({{"e1", 2, 1, 2}, {"e2", 0, 0, 1}, {"e3", 1, 1, 0}})});
  const auto third = collect(**a);
  ASSERT_TRUE(third.contains(figure));
  EXPECT_EQ(third.at(figure).Data, plugin::Data(0.0));
  EXPECT_EQ(CountPrefix(third, "/mesos/agent/executor/[executor_id=e3]/statistics/cpus_util"), 0u);
  (*a)->Set("/monitor/statistics", {.body = fake::Statistics({{"e1", 1, 1, 2}})});
  EXPECT_FALSE(collect(**a).contains(figure));
  EXPECT_EQ(cpuUtilization(3, 1.5, 2'000'000'000, 1'000'000'000, 2), 75.0);
  // Readings 100 ns apart at today's clock: a figure, not the 0 / 0 of stamps turned into
  // doubles first.
  constexpr int64_t kToday = 1'798'000'000'000'000'000;
  EXPECT_EQ(cpuUtilization(1, 1, kToday + 100, kToday, 2), 0.0);
  EXPECT_NEAR(cpuUtilization(1.000001, 1, kToday + 100, kToday, 1), 1000.0, 1e-6);
}

TEST(Mesos, ConcurrentCollectionsShareTheReadingsSafely) {
  auto agent = fake::StartAgent();
  ASSERT_TRUE(agent) << agent.error().Text();
  Mesos m(14);
  std::atomic<int> figures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto got = m.CollectMetrics({Agent((*agent)->Address())});
        ASSERT_TRUE(got) << got.error().Text();
        for (const auto& metric : *got) {
          if (metric.Namespace.size() < 6 || metric.Namespace[5].Value != "cpus_util_pc_diff") {
            continue;
          }
          // The fake's CPU times never change: every figure is 0, never a negative or an
          // infinite one from readings taken out of order.
          EXPECT_EQ(metric.Data, plugin::Data(0.0));
          ++figures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(figures.load(), 0);
}

TEST(Mesos, AgentFailuresLoseOnlyTheAgent) {
  auto agent = fake::StartAgent();
  ASSERT_TRUE(agent) << agent.error().Text();
  auto sink = pkg::log::CaptureForTest();
  Mesos m(14);
  // Statistics unreadable: the snapshot's metrics alone.
  (*agent)->Set("/monitor/statistics", {.status = 500});
  auto got = m.CollectMetrics({Agent((*agent)->Address())});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ByName(*got).size(), 2u);
  EXPECT_TRUE(sink->Contains("fetch error: 500"));
  // A text in the snapshot: nothing of this agent, the body quoted in the log.
  (*agent)->Set("/metrics/snapshot", {.body = R"({"slave/cpus_total":"four"})"});
  got = m.CollectMetrics({Agent((*agent)->Address())});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->empty());
  bool quoted = false;
  for (const auto& r : sink->Records()) {
    quoted = quoted || (r.level == pkg::log::Level::kWarning &&
                        r.message.starts_with(R"(unmarshal error: {"slave/cpus_total":"four"}: )"));
  }
  EXPECT_TRUE(quoted);
  got = m.CollectMetrics({Agent("127.0.0.1:" + std::to_string(testing::support::FreePort()))});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->empty());
}

TEST(Mesos, MasterLeadershipAndFailures) {
  auto master = fake::StartMaster();
  ASSERT_TRUE(master) << master.error().Text();
  auto agent = fake::StartAgent();
  ASSERT_TRUE(agent) << agent.error().Text();
  auto sink = pkg::log::CaptureForTest();
  Mesos m(14);
  const auto collect = [&] {
    return m.CollectMetrics({Master((*master)->Address()), Agent((*agent)->Address())});
  };
  // Another master leads: none of the master's metrics and no error; the agent's still come.
  (*master)->Set("/redirect", fake::Redirect("//10.0.0.2:5050"));
  auto got = collect();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(CountPrefix(ByName(*got), "/mesos/master/"), 0u);
  EXPECT_GT(CountPrefix(ByName(*got), "/mesos/agent/"), 0u);
  EXPECT_EQ((*master)->Count("/metrics/snapshot"), 0);
  // A master that does not answer the probe with a redirect.
  (*master)->Set("/redirect", {.status = 200});
  got = collect();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(CountPrefix(ByName(*got), "/mesos/master/"), 0u);
  EXPECT_TRUE(sink->Contains("error: expected HTTP 307, got 200"));
  // The leader's snapshot or frameworks failing fails the collection.
  (*master)->Set("/redirect", fake::Redirect("//" + (*master)->Address()));
  (*master)->Set("/metrics/snapshot", {.body = R"({"master/elected":"yes"})"});
  got = collect();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with(R"(unmarshal error: {"master/elected":"yes"}: )"))
      << got.error().Text();
  (*master)->Set("/metrics/snapshot", {.body = R"({"master/elected":1})"});
  (*master)->Set("/frameworks", {.status = 404});
  got = collect();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "fetch error: 404");
  // A framework whose resources are null: one leaf without data.
  (*master)->Set("/frameworks", {.body = R"({"frameworks":[{"id":"f9","resources":null}]})"});
  got = collect();
  ASSERT_TRUE(got) << got.error().Text();
  const auto by = ByName(*got);
  ASSERT_TRUE(by.contains("/mesos/master/framework/[framework_id=f9]/resources"));
  EXPECT_TRUE(by.at("/mesos/master/framework/[framework_id=f9]/resources").Data.IsNone());
}

TEST(Mesos, ConfigurationErrorsFailTheCollection) {
  Mesos m(14);
  const std::vector<std::pair<plugin::Metric, std::string>> cases = {
      {Request("agent", {}), "config item not found"},
      {Request("agent", {{"agent", Value(int64_t{5051})}}), "config item is not a string"},
      {Request("master", {}), "config item not found"},
      {Request("master", {{"master", Value(std::string("h:1"))}}), "config item not found"},
      {Request("master", {{"master", Value(std::string("h:1"))},
                          {"resolve_local_ips", Value(std::string("true"))}}),
       "config item is not a boolean"},
  };
  for (const auto& [request, want] : cases) {
    auto got = m.CollectMetrics({request});
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(Mesos, NamesSplitAtEverySlash) {
  auto agent = fake::StartAgent();
  ASSERT_TRUE(agent) << agent.error().Text();
  (*agent)->Set("/metrics/snapshot", {.body = R"({"a//b":1,"/lead":2,"plain":3})"});
  (*agent)->Set("/monitor/statistics", {.body = "[]"});
  Mesos m(14);
  auto got = m.CollectMetrics({Agent((*agent)->Address())});
  ASSERT_TRUE(got) << got.error().Text();
  std::set<std::vector<std::string>> names;
  for (const auto& metric : *got) names.insert(metric.Namespace.Strings());
  EXPECT_EQ(names, (std::set<std::vector<std::string>>{{"mesos", "agent", "a", "", "b"},
                                                       {"mesos", "agent", "", "lead"},
                                                       {"mesos", "agent", "plain"}}));
}

TEST(Mesos, DecodeTreeFlattensObjectsOnly) {
  std::map<std::string, nlohmann::json> out;
  decodeTree(nlohmann::json::parse(R"({"a":1,"b":{"c":"x","d":{"e":true}},"f":[1,{"g":2}],
      "h":null,"i":{}})"),
             out);
  EXPECT_EQ(out,
            (std::map<std::string, nlohmann::json>{{"/a", 1},
                                                   {"/b/c", "x"},
                                                   {"/b/d/e", true},
                                                   {"/f", nlohmann::json::parse(R"([1,{"g":2}])")},
                                                   {"/h", nullptr}}));
}

}  // namespace
}  // namespace zelk::plugins::mesos::mesos
