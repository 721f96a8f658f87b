/*
 * Runs the leader probe and the endpoint readers against fake HTTP servers on this machine, and
 * the address match against its real interfaces. Each server's URL without its scheme serves as
 * the configured master address. Besides the results, the tests look at the requests the servers
 * recorded, to check how the probe asks and that it stops at the redirect.
 */
#include "plugins/zelk-plugin-collector-mesos/mesos/master/master.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "pkg/log/log.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/support/free_port.h"

namespace zelk::plugins::mesos::master {
namespace {

namespace fakehttp = ::zelk::testing::fakehttp;

// One server serves all cases: `answer` sets the next status and Location, then the probe runs.
TEST(MesosLeader, TheRedirectNamesTheLeader) {
  std::mutex mu;
  std::string location;  // guarded by mu
  int status = 307;      // guarded by mu
  const auto answer = [&](int s, std::string l) {
    std::lock_guard lock(mu);
    status = s;
    location = std::move(l);
  };
  auto server = fakehttp::Server::Start([&](const fakehttp::Request&) {
    // The handler may run on another thread than the test, so both sides take the lock.
    std::lock_guard lock(mu);
    fakehttp::Response r{.status = status};
    // An empty location sends no header at all, which is how the missing-header case below is
    // made.
    if (!location.empty()) r.headers = {{"Location", location}};
    return r;
  });
  ASSERT_TRUE(server) << server.error().Text();
  const std::string self = (*server)->URL().substr(7);  // 127.0.0.1:<port>
  const std::string port = std::to_string((*server)->port());
  struct Case {
    std::string name;
    std::string configured;
    std::string location;
    bool resolve;
    bool want;
  };
  // `self` is the server by its IP address. "localhost" reaches the same server but differs from
  // it as text, so those cases can match only through `resolve`. The "//a" case fails if the
  // comparison ever looks for a part instead of the whole.
  const std::vector<Case> cases = {
      {"own address", self, "//" + self, false, true},
      {"own address with a path", self, "http://" + self + "/master/redirect", false, true},
      {"relative location keeps the request's host", self, "/master", false, true},
      {"another master", self, "//10.0.0.2:5050", false, false},
      {"a longer host holding the address", self, "//a" + self, false, false},
      {"a local address", "localhost:" + port, "//" + self, true, true},
      {"a local address, not resolved", "localhost:" + port, "//" + self, false, false},
      {"a local address on another port", "localhost:" + port, "//127.0.0.1:1", true, false},
      // 127.0.0.1 is local, and a prefix of 127.0.0.12, which is not.
      {"an address starting like a local one", self, "//127.0.0.12:" + port, true, false},
  };
  for (const Case& c : cases) {
    answer(307, c.location);
    auto leads = IsLeader(c.configured, c.resolve);
    ASSERT_TRUE(leads) << c.name << ": " << leads.error().Text();
    EXPECT_EQ(*leads, c.want) << c.name;
  }
  // Checked before the failing probes below, so this covers the requests of the table alone.
  for (const auto& r : (*server)->Requests()) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.target, "/redirect");
  }

  // The capture has to start before the probe whose log line is looked for.
  auto sink = pkg::log::CaptureForTest();
  answer(200, "//" + self);
  auto ok = IsLeader(self, true);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "error: expected HTTP 307, got 200");
  EXPECT_TRUE(sink->Contains("error: expected HTTP 307, got 200"));
  answer(307, "");
  auto bare = IsLeader(self, true);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(), "http: no Location header in response");
  // A free port is expected to have no listener, so the connection itself fails; the next probe
  // fails earlier, on the space in its host.
  auto refused = IsLeader("127.0.0.1:" + std::to_string(testing::support::FreePort()), true);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(IsLeader("bad host", true));
}

TEST(MesosLeader, TheRedirectIsNotFollowed) {
  // Had the probe followed the redirect, it would have met this 200 and ended in an error, and the
  // request would show in the list checked last.
  auto other = fakehttp::Server::Start(
      [](const fakehttp::Request&) { return fakehttp::Response{.status = 200}; });
  ASSERT_TRUE(other) << other.error().Text();
  auto server = fakehttp::Server::Start([&](const fakehttp::Request&) {
    return fakehttp::Response{.status = 307, .headers = {{"Location", (*other)->URL() + "/"}}};
  });
  ASSERT_TRUE(server) << server.error().Text();
  auto leads = IsLeader((*server)->URL().substr(7), false);
  ASSERT_TRUE(leads) << leads.error().Text();
  // The two servers differ only in their port, which is enough for "not leading".
  EXPECT_FALSE(*leads);
  EXPECT_TRUE((*other)->Requests().empty());
}

TEST(MesosLeader, LocalAddressesMatchWholeHosts) {
  EXPECT_TRUE(matchLocalIps("127.0.0.1:5050"));
  EXPECT_TRUE(matchLocalIps("127.0.0.1"));
  EXPECT_FALSE(matchLocalIps("127.0.0.12:5050"));
  EXPECT_FALSE(matchLocalIps("203.0.113.7:5050"));
  EXPECT_FALSE(matchLocalIps(""));
}

TEST(MesosMaster, FrameworksOfTheDocument) {
  auto server = fakehttp::Server::Start([](const fakehttp::Request& r) {
    // Any other path gets a 404, which the snapshot request at the end of the test relies on.
    if (r.path != "/frameworks") return fakehttp::Response{.status = 404};
    // "f2" leaves out most members and "x" is unknown; neither may make the document unreadable.
    return fakehttp::Response{
        .body = R"({"frameworks":[{"id":"f1","active":true},{"id":"f2"}],"x":1})"};
  });
  ASSERT_TRUE(server) << server.error().Text();
  auto got = GetFrameworks((*server)->URL().substr(7));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "f1");
  EXPECT_TRUE((*got)[0].Active);
  EXPECT_EQ((*got)[1].ID, "f2");
  // A refused snapshot has to come back as an error with the status, not as an empty map.
  auto snapshot = GetMetricsSnapshot((*server)->URL().substr(7));
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().Text(), "fetch error: 404");
}

}  // namespace
}  // namespace zelk::plugins::mesos::master
