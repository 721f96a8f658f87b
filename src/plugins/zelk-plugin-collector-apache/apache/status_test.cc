/*
 * Exercises the status record without any HTTP: decoding, the catalogue, and the answers to
 * requests. Page builds a value table that decodes, and tests add to it or erase from it to reach
 * one particular case. Request and WebServer build namespaces element by element, so the server
 * element can be a wildcard, empty or a fixed name. Together the tests pin which requests a server
 * answers, skips or fails on.
 */
#include "plugins/zelk-plugin-collector-apache/apache/status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zelk::plugins::collector_apache::apache {
namespace {

pkg::form::Values Page(std::map<std::string, std::string> extra = {}) {
  pkg::form::Values v;
  // All eleven worker states must be present or NewStatus fails, so they start at 0 and the tests
  // vary the rest.
  for (const char* state : {"Closing", "DNSLookup", "Finishing", "Idle_Cleanup", "Keepalive",
                            "Logging", "Open", "Reading", "Sending", "Starting", "Waiting"}) {
    v[state] = {"0"};
  }
  v["Waiting"] = {"3"};
  v["BusyWorkers"] = {"2"};
  v["ReqPerSec"] = {".5"};
  // Applied last, so an entry in extra replaces a default of the same key.
  for (auto& [k, text] : extra) v[k] = {text};
  return v;
}

plugin::Metric Request(std::vector<plugin::NamespaceElement> elements) {
  plugin::Metric m;
  m.Namespace = plugin::Namespace(std::move(elements));
  // The unit, tags and config are fixed whatever the name, so that a test can see them copied from
  // the request instead of taken from the unit tables.
  m.Unit = "workers";
  m.Tags = {{"t", "v"}};
  m.Config["apache_mod_status_url"] = pkg::value::Value(std::string("x"));
  return m;
}

plugin::NamespaceElement WebServer(std::string value) {
  return {.Value = std::move(value), .Description = "server name", .Name = "webserver"};
}

TEST(ApacheStatus, DecodingOverTheDefaults) {
  // Covers three rules at once: Uptime 0 yields to the 3600 seconds, a key the form does not know
  // is ignored, and fields absent from the page keep their defaults.
  auto s = NewStatus(Page({{"Uptime", "0"}, {"ServerUptimeSeconds", "3600"}, {"Unknown", "x"}}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->ServerVersion, "Not Found");
  EXPECT_EQ((*s)->Waiting, 3);
  EXPECT_EQ((*s)->ReqPerSec, 0.5);
  auto got = (*s)->ReturnDesignatedMetrics(
      {Request({{"apache"}, {"Uptime"}}), Request({{"apache"}, {"ServerVersion"}}),
       Request({{"apache"}, {"ServerUptime"}})},
      "one");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Data, plugin::Data(int64_t{3600}));
  EXPECT_EQ((*got)[1].Data, plugin::Data("Not Found"));
  EXPECT_EQ((*got)[2].Data, plugin::Data("Not Found"));

  // Without a scoreboard, or with a value that is not its number, the page does not decode.
  pkg::form::Values no_scoreboard = Page();
  // One missing state is enough to fail, and the error has to name it.
  no_scoreboard.erase("Open");
  auto missing = NewStatus(no_scoreboard);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("Open"), std::string::npos) << missing.error().Text();
  // An integer field refuses a fraction instead of rounding it.
  EXPECT_FALSE(NewStatus(Page({{"BusyWorkers", "1.5"}})));
  EXPECT_FALSE(NewStatus(Page({{"Load1", "high"}})));
}

TEST(ApacheStatus, CatalogueSizesAndEntries) {
  EXPECT_EQ(getApacheMetrics(false, false).size(), 76u);
  EXPECT_EQ(getApacheMetrics(true, false).size(), 46u);
  EXPECT_EQ(getApacheMetrics(false, true).size(), 38u);
  EXPECT_EQ(getApacheMetrics(true, true).size(), 23u);
  std::map<std::string, std::string> units;
  for (const auto& m : getApacheMetrics(false, false)) {
    EXPECT_EQ(m.Version, 0);
    EXPECT_TRUE(m.Description.empty());
    EXPECT_TRUE(m.Data.IsNone());
    units[m.Namespace.String()] = m.Unit;
    if (m.Namespace.size() > 1 && m.Namespace[1].IsDynamic()) {
      EXPECT_EQ(m.Namespace[1], WebServer("*"));
    }
  }
  // The map is keyed by namespace text, so 76 entries here prove that no two catalogue entries
  // share a name.
  EXPECT_EQ(units.size(), 76u);
  EXPECT_EQ(units.at("/apache/*/BusyWorkers"), "workers");
  EXPECT_EQ(units.at("/apache/Total_kBytes"), "B");
  EXPECT_EQ(units.at("/apache/*/workers/Idle_Cleanup"), "workers");
  EXPECT_EQ(units.at("/apache/workers/Waiting"), "workers");
  EXPECT_EQ(units.at("/apache/*/Load5"), "load/5M");
  EXPECT_EQ(units.at("/apache/ServerMPM"), "");
  std::set<std::string> safe_names;
  // CPULoad is a general metric and stays in safe mode, while ServerVersion is an extended one and
  // goes.
  for (const auto& m : getApacheMetrics(true, true)) safe_names.insert(m.Namespace.String());
  EXPECT_FALSE(safe_names.contains("/apache/*/ServerVersion"));
  EXPECT_TRUE(safe_names.contains("/apache/*/CPULoad"));
}

TEST(ApacheStatus, EachServerAnswersItsOwnRequests) {
  auto s = NewStatus(Page());
  ASSERT_TRUE(s) << s.error().Text();
  // The four ways to address a server: the wildcard, a fixed name, no server element, and an empty
  // value, which acts like the wildcard.
  const std::vector<plugin::Metric> requested = {
      Request({{"apache"}, WebServer("*"), {"BusyWorkers"}}),
      Request({{"apache"}, WebServer("one"), {"ReqPerSec"}}),
      Request({{"apache"}, {"workers"}, {"Waiting"}}),
      Request({{"apache"}, WebServer(""), {"workers"}, {"Sending"}}),
  };
  // The same record answers under both names. "one" returns all four requests; "two" leaves out
  // ReqPerSec, which is addressed to "one", and returns three.
  for (const std::string server : {"one", "two"}) {
    auto got = (*s)->ReturnDesignatedMetrics(requested, server);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> names;
    for (const auto& m : *got) {
      std::string name;
      // Joined from the element values, so the filled-in server name is what gets compared.
      for (const auto& e : m.Namespace) name += "/" + e.Value;
      names.push_back(name);
      EXPECT_EQ(m.Timestamp, (*got)[0].Timestamp);
      EXPECT_NE(m.Timestamp, plugin::kZeroTime);
      EXPECT_EQ(m.Version, 0);
      EXPECT_EQ(m.Unit, "workers");
      EXPECT_EQ(m.Tags, (std::map<std::string, std::string>{{"t", "v"}}));
      EXPECT_EQ(m.Config.count("apache_mod_status_url"), 1u);
    }
    std::vector<std::string> want = {"/apache/" + server + "/BusyWorkers"};
    if (server == "one") want.push_back("/apache/one/ReqPerSec");
    want.push_back("/apache/workers/Waiting");
    want.push_back("/apache/" + server + "/workers/Sending");
    EXPECT_EQ(names, want);
    EXPECT_EQ((*got)[0].Data, plugin::Data(int64_t{2}));
    EXPECT_EQ((*got)[0].Namespace[1], WebServer(server));
  }
  // The request list is left as it was.
  EXPECT_EQ(requested[0].Namespace[1].Value, "*");
  auto one = (*s)->ReturnDesignatedMetrics(requested, "one");
  EXPECT_EQ((*one)[1].Data, plugin::Data(0.5));
}

TEST(ApacheStatus, UnknownNamesFailTheServer) {
  auto s = NewStatus(Page());
  ASSERT_TRUE(s) << s.error().Text();
  // The last three cases are namespaces that end too early: no state after "workers", nothing
  // after "apache", and nothing after the server element. They fail like an unknown name, and the
  // wildcard already reads "one" in the message.
  const std::vector<std::pair<plugin::Metric, std::string>> cases = {
      {Request({{"apache"}, WebServer("*"), {"Total_Duration"}}),
       "metric does not exist: [apache one Total_Duration]"},
      {Request({{"apache"}, {"workers"}, {"Lazy"}}),
       "metric does not exist: [apache workers Lazy]"},
      {Request({{"apache"}, {"workers"}}), "metric does not exist: [apache workers]"},
      {Request({{"apache"}}), "metric does not exist: [apache]"},
      {Request({{"apache"}, WebServer("*")}), "metric does not exist: [apache one]"},
  };
  for (const auto& [request, want] : cases) {
    // The valid Uptime request comes first to show that one bad name discards metrics found before
    // it.
    auto got = (*s)->ReturnDesignatedMetrics({Request({{"apache"}, {"Uptime"}}), request}, "one");
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
  // A request that belongs to another server is not this server's failure.
  auto other = (*s)->ReturnDesignatedMetrics(
      {Request({{"apache"}, WebServer("two"), {"Total_Duration"}})}, "one");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace zelk::plugins::collector_apache::apache
