/*
 * Checks the collector from config text to logged errors: the server table parser, the policy and
 * metric catalogue, and whole collections against fake and real HTTP servers. A test writes its
 * servers into a config with Table, asks for metrics with Request, runs CollectMetrics and
 * flattens the answer with ByName to compare names and data. Failing servers show up in the
 * captured log and not in the result, so the sink has to be set up before the collection it
 * watches. Most expected values are worked out from the fixed page kPage.
 */
#include "plugins/zelk-plugin-collector-apache/apache/apache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-apache/apache/status.h"
#include "testing/apache2/apache2.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/support/free_port.h"

namespace zelk::plugins::collector_apache::apache {
namespace {

namespace fakehttp = ::zelk::testing::fakehttp;
using pkg::value::Value;

// Passing std::nullopt leaves the "safe" key out altogether, which is a different case from false:
// GetMetricTypes then fails instead of listing the extended names.
plugin::Config Table(const std::string& table, std::optional<bool> safe = false) {
  plugin::Config cfg;
  cfg["apache_mod_status_url"] = Value(table);
  if (safe) cfg["safe"] = Value(*safe);
  return cfg;
}

plugin::Metric Request(std::vector<std::string> names, const plugin::Config& cfg,
                       bool dynamic = true) {
  plugin::Namespace ns = plugin::NewNamespace({"apache"});
  if (dynamic) ns = ns.AddDynamicElement("webserver", "server name");
  plugin::Metric m;
  m.Namespace = ns.AddStaticElements(names);
  m.Config = cfg;
  return m;
}

// Namespace text (the server name in place of the dynamic element) to its data.
std::map<std::string, plugin::Data> ByName(const std::vector<plugin::Metric>& metrics) {
  std::map<std::string, plugin::Data> out;
  // Two metrics with the same namespace text collapse into the later one, so a size check on this
  // map counts distinct names, not answered metrics.
  for (const auto& m : metrics) out[m.Namespace.String()] = m.Data;
  return out;
}

// The oddities feed the expectations below: the first line has no key, "Server Built" is requested
// as Server_Built, CurrentTime is cut at its second ": " while the colons in 10:00:00 stay, and
// Uptime 0 gives way to ServerUptimeSeconds 3600. The scoreboard _W__.. counts as three Waiting,
// one Sending and two Open.
constexpr char kPage[] =
    "localhost\n"
    "ServerVersion: Apache/2.4.57 (Debian)\n"
    "ServerMPM: event\n"
    "Server Built: 2023-04-13T13:36:12\n"
    "Total Accesses: 7\n"
    "Total kBytes: 12\n"
    "Uptime: 0\n"
    "ServerUptimeSeconds: 3600\n"
    "CurrentTime: Tuesday, 29-Dec-2026 10:00:00 UTC: late\n"
    "BusyWorkers: 1\n"
    "IdleWorkers: 5\n"
    "Scoreboard: _W__..\n";

TEST(ApacheConfig, ServerTable) {
  struct Case {
    std::string table;
    std::vector<webserverConfig> want;
  };
  // Blank lines yield no server, tabs separate as spaces do, and a third word such as "extra" is
  // dropped. A port is part of the derived name only when the URL spells it out. A URL that parses
  // but has no host gives an empty name, whereas one that does not parse gives "unknown".
  const std::vector<Case> cases = {
      {kDefaultStatusURL, {{kDefaultStatusURL, "127.0.0.1:80"}}},
      {"http://a:81/server-status?auto one\nhttp://b/server-status?auto",
       {{"http://a:81/server-status?auto", "one"}, {"http://b/server-status?auto", "b"}}},
      {"\n\nhttp://a/s?auto\t one extra\n  \n\thttp://b:8080/s?auto \n\n",
       {{"http://a/s?auto", "one"}, {"http://b:8080/s?auto", "b:8080"}}},
      {"/server-status?auto", {{"/server-status?auto", ""}}},
      {":no-scheme", {{":no-scheme", "unknown"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseModStatusURLTable(c.table), c.want) << c.table;
}

TEST(ApacheConfig, PolicyAndCatalogue) {
  Apache a;
  EXPECT_EQ(pluginVersion(), 22);
  auto policy = a.GetConfigPolicy();
  ASSERT_TRUE(policy);
  const plugin::Config defaults = policy->GetDefaults();
  EXPECT_EQ(defaults.GetString("apache_mod_status_url"), kDefaultStatusURL);
  EXPECT_EQ(defaults.GetBool("safe"), false);
  // Twelve general names, eleven worker states and fifteen extended names make 38. One server
  // lists them with and without the server element, hence 76; safe drops the fifteen, so 23 twice
  // is 46. Two servers keep only the form with the element, hence 38.
  EXPECT_EQ(a.GetMetricTypes(defaults)->size(), 76u);
  EXPECT_EQ(a.GetMetricTypes(Table(kDefaultStatusURL, true))->size(), 46u);
  EXPECT_EQ(a.GetMetricTypes(Table("http://a/s?auto\nhttp://b/s?auto"))->size(), 38u);

  EXPECT_EQ(a.GetMetricTypes(Table(kDefaultStatusURL, std::nullopt)).error().Text(),
            "failed to parse given safe config");
  // The value must be a boolean: the text "true" is refused with the same error as a missing key.
  plugin::Config text_safe = Table(kDefaultStatusURL);
  text_safe["safe"] = Value(std::string("true"));
  EXPECT_EQ(a.GetMetricTypes(text_safe).error().Text(), "failed to parse given safe config");
  auto sink = pkg::log::CaptureForTest();
  // "safe" is set so that the missing table is the only thing wrong with this config.
  plugin::Config no_table;
  no_table["safe"] = Value(false);
  EXPECT_EQ(a.GetMetricTypes(no_table).error().Text(),
            "failed to parse given apache_mod_status_url");
  auto logged = sink->WithMessage("Missing apache_mod_status_url in config");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("error")), "config item not found");

  // An empty request list succeeds although it brings no config. A config without the table fails
  // the whole call, unlike a server that cannot be read.
  EXPECT_TRUE(a.CollectMetrics({})->empty());
  auto failed = a.CollectMetrics({Request({"BusyWorkers"}, no_table)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "failed to parse given apache_mod_status_url");
}

TEST(ApacheCollector, PageValuesAndFailingServers) {
  // The request target picks the behaviour, so one fake server plays three configured ones: a full
  // page, a page without a scoreboard and a 404.
  auto page = fakehttp::Server::Start([](const fakehttp::Request& r) {
    if (r.target == "/bare?auto") return fakehttp::Response{.body = "BusyWorkers: 1\n"};
    if (r.target == "/gone?auto") return fakehttp::Response{.status = 404};
    return fakehttp::Response{.body = kPage, .content_type = "text/plain"};
  });
  ASSERT_TRUE(page) << page.error().Text();
  const std::string url = (*page)->URL() + "/server-status?auto";
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing::support::FreePort()) + "/server-status?auto";
  const plugin::Config cfg = Table(url + " page\n" + closed + " closed\n" + (*page)->URL() +
                                   "/bare?auto bare\n" + (*page)->URL() + "/gone?auto gone\n");
  auto sink = pkg::log::CaptureForTest();
  Apache a;
  std::vector<plugin::Metric> requested;
  // Reading and Closing do not occur on the scoreboard, yet they must be answered as 0 rather than
  // reported as missing.
  for (const char* state : {"Waiting", "Sending", "Open", "Reading", "Closing"}) {
    requested.push_back(Request({"workers", state}, cfg));
  }
  for (const char* name :
       {"Total_kBytes", "Uptime", "ServerVersion", "Server_Built", "CurrentTime", "ServerMPM"}) {
    requested.push_back(Request({name}, cfg));
  }
  auto got = a.CollectMetrics(requested);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ByName(*got), (std::map<std::string, plugin::Data>{
                              {"/apache/page/workers/Waiting", int64_t{3}},
                              {"/apache/page/workers/Sending", int64_t{1}},
                              {"/apache/page/workers/Open", int64_t{2}},
                              {"/apache/page/workers/Reading", int64_t{0}},
                              {"/apache/page/workers/Closing", int64_t{0}},
                              {"/apache/page/Total_kBytes", int64_t{12}},
                              {"/apache/page/Uptime", int64_t{3600}},
                              {"/apache/page/ServerVersion", "Apache/2.4.57 (Debian)"},
                              {"/apache/page/Server_Built", "2023-04-13T13:36:12"},
                              {"/apache/page/CurrentTime", "Tuesday, 29-Dec-2026 10:00:00 UTC"},
                              {"/apache/page/ServerMPM", "event"},
                          }));
  std::map<std::string, std::string> errors;
  for (const auto& r : sink->WithMessage("Could not get metrics from apache")) {
    EXPECT_EQ(r.level, pkg::log::Level::kError);
    const std::string e = pkg::value::Sprint(r.fields.at("error"));
    // Keyed by the text before the first colon, such as "webserver gone", because the order in
    // which servers fail is not fixed. This works as long as the configured names hold no colon
    // themselves.
    errors[e.substr(0, e.find(':'))] = e;
  }
  ASSERT_EQ(errors.size(), 3u) << sink->Lines().size();
  EXPECT_TRUE(errors.contains("webserver closed")) << errors.begin()->second;
  // No scoreboard: the worker states are missing.
  EXPECT_NE(errors["webserver bare"].find("required"), std::string::npos)
      << errors["webserver bare"];
  EXPECT_EQ(errors["webserver gone"], "webserver gone: request to Apache webserver failed");

  // Every server failing is still a successful collection, without metrics.
  got = a.CollectMetrics({Request({"BusyWorkers"}, Table(closed))});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->empty());
}

TEST(ApacheCollector, RealApache2) {
  // The test is skipped, not failed, where no Apache can be started.
  auto web = testing::apache2::Apache2::Start();
  if (!web) GTEST_SKIP() << web.error().Text();
  auto other = fakehttp::Server::Start([](const fakehttp::Request&) {
    return fakehttp::Response{.body = kPage, .content_type = "text/plain"};
  });
  ASSERT_TRUE(other) << other.error().Text();
  Apache a;
  // One server under its own name, safe: the extended names are left out of the catalogue but
  // still answered.
  const plugin::Config one = Table((*web)->StatusURL(), true);
  auto types = a.GetMetricTypes(one);
  ASSERT_TRUE(types);
  EXPECT_EQ(types->size(), 46u);
  // IdleWorkers is requested without the server element, so its answer is looked up below as
  // /apache/IdleWorkers.
  std::vector<plugin::Metric> requested = {Request({"BusyWorkers"}, one),
                                           Request({"IdleWorkers"}, one, false),
                                           Request({"ServerVersion"}, one)};
  for (const auto& [state, unit_] : workerStateUnits()) {
    requested.push_back(Request({"workers", std::string(state)}, one));
  }
  auto got = a.CollectMetrics(requested);
  ASSERT_TRUE(got) << got.error().Text();
  const auto by = ByName(*got);
  const std::string server = "127.0.0.1:" + std::to_string((*web)->port());
  // Three single names plus the eleven worker states; fewer would mean a lost or doubled name.
  ASSERT_EQ(by.size(), 14u);
  // This very request is served by a busy worker.
  EXPECT_GE(*by.at("/apache/" + server + "/BusyWorkers").If<int64_t>(), 1);
  EXPECT_GE(*by.at("/apache/IdleWorkers").If<int64_t>(), 0);
  EXPECT_TRUE(
      by.at("/apache/" + server + "/ServerVersion").If<std::string>()->starts_with("Apache/2.4"));
  // How the slots spread over the states depends on the running server, so only their sum is
  // checked.
  int64_t workers = 0;
  for (const auto& [state, unit_] : workerStateUnits()) {
    workers += *by.at("/apache/" + server + "/workers/" + std::string(state)).If<int64_t>();
  }
  EXPECT_GT(workers, 0);

  // Two servers; a name only the fake's page lacks a value for fails that server alone.
  const plugin::Config two =
      Table((*web)->StatusURL() + " real\n" + (*other)->URL() + "/s?auto fake");
  auto sink = pkg::log::CaptureForTest();
  // The second request names "fake" outright, so "real" skips it and still answers BusyWorkers. On
  // "fake" the unknown Total_Duration discards the BusyWorkers value already gathered there, which
  // leaves one metric in all.
  got = a.CollectMetrics({Request({"BusyWorkers"}, two), [&] {
                            plugin::Metric m = Request({"Total_Duration"}, two);
                            m.Namespace[1].Value = "fake";
                            return m;
                          }()});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(ByName(*got).contains("/apache/real/BusyWorkers"));
  auto failed = sink->WithMessage("Could not get metrics from apache");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("error")),
            "webserver fake: metric does not exist: [apache fake Total_Duration]");
}

}  // namespace
}  // namespace zelk::plugins::collector_apache::apache
