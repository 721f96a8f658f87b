/*
 * Checks the collector at three levels: parsing of endpoint lines, the answers that need no
 * server, and a collect call over a mix of working and failing endpoints. The last one starts a
 * real memcached and is skipped where the program is not installed.
 */
#include "plugins/zelk-plugin-collector-memcache/memcached/memcached.h"

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/memcached/memcached.h"
#include "testing/support/free_port.h"

namespace zelk::plugins::memcache::memcached {
namespace {

plugin::Config Endpoints(std::string text) {
  plugin::Config cfg;
  cfg["endpoints"] = pkg::value::Value(std::move(text));
  return cfg;
}

TEST(MemcachedConfig, EndpointLines) {
  struct Case {
    std::string text;
    std::vector<endpointConfig> want;
  };
  // The cases cover the default protocol, trimming and lower-casing, an unknown protocol that
  // passes through, and a second bar that stays in the address. An empty line adds no endpoint,
  // but a line of blanks gives one with an empty address.
  const std::vector<Case> cases = {
      {"127.0.0.1:11211", {{"127.0.0.1:11211", "text"}}},
      {"  Binary |  h:1 \r\n\n text|h:2\n", {{"h:1", "binary"}, {"h:2", "text"}}},
      {"udp|h:3\n", {{"h:3", "udp"}}},
      {"a|b|c", {{"b|c", "a"}}},
      {"   \n", {{"", "text"}}},
  };
  for (const auto& c : cases) {
    auto got = getConfig(Endpoints(c.text));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  auto missing = getConfig(plugin::Config{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "missing endpoints: config item not found");
  // A value of the wrong type must give a different message from a missing one.
  plugin::Config number;
  number["endpoints"] = pkg::value::Value(int64_t{1});
  EXPECT_EQ(getConfig(number).error().Text(), "missing endpoints: config item is not a string");
}

TEST(Memcached, PolicyTypesAndEmptyRequests) {
  Memcached m;
  auto types = m.GetMetricTypes(Endpoints("whatever"));
  ASSERT_TRUE(types);
  EXPECT_EQ(types->size(), 181u);
  // The count must be the same with and without a configuration, since the types do not depend on
  // it.
  EXPECT_EQ(m.GetMetricTypes({})->size(), 181u);
  EXPECT_TRUE(m.GetConfigPolicy());
  auto none = m.CollectMetrics({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One metric is enough to get past the check for an empty request, so the missing configuration
  // now has to surface as an error.
  std::vector<plugin::Metric> no_config(1);
  no_config[0].Namespace = (*types)[0].Namespace;
  EXPECT_EQ(m.CollectMetrics(no_config).error().Text(), "missing endpoints: config item not found");
}

TEST(Memcached, EachEndpointFailsAlone) {
  if (!testing::memcached::Memcached::Program()) GTEST_SKIP() << "memcached is not installed";
  auto mc = testing::memcached::Memcached::Start();
  ASSERT_TRUE(mc) << mc.error().Text();
  // The capture has to be in place before collecting, because the log is the only place where
  // endpoint failures show up.
  auto sink = pkg::log::CaptureForTest();
  Memcached m;
  auto types = m.GetMetricTypes({});
  std::vector<plugin::Metric> requested = {(*types)[0], (*types)[1]};  // pid, uptime
  const std::string unreachable = "127.0.0.1:" + std::to_string(testing::support::FreePort());
  for (auto& r : requested) {
    // Two endpoints fail, one for its port and one for its protocol, ahead of two that work. This
    // shows that an early failure does not stop the later ones.
    r.Config = Endpoints(unreachable + "\nudp|" + mc->address() + "\nBinary | " + mc->address() +
                         "\n" + mc->address() + "\n");
  }
  auto got = m.CollectMetrics(requested);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);  // two of the binary endpoint, two of the text one
  for (const auto& metric : *got) {
    EXPECT_EQ(metric.Namespace[1].Value, mc->address());
    EXPECT_FALSE(metric.Tags.at("version").empty());
  }
  auto failed = sink->WithMessage("Could not gather metrics");
  // Servers are read in the order of their lines, so the refused connection is logged first and
  // the unknown protocol second.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("address")), unreachable);
  EXPECT_NE(pkg::value::Sprint(failed[0].fields.at("error")).find("connection refused"),
            std::string::npos);
  EXPECT_EQ(pkg::value::Sprint(failed[1].fields.at("error")), "[unknown protocol udp]");
  EXPECT_EQ(pkg::value::Sprint(failed[1].fields.at("protocol")), "udp");
}

}  // namespace
}  // namespace zelk::plugins::memcache::memcached
