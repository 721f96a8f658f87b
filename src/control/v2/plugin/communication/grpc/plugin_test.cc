// The client set of an instance over in-process connections.
#include "control/v2/plugin/communication/grpc/plugin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/pluginrpcfake/serve.h"

namespace zelk::control::v2::plugin::communication::grpc {
namespace {

using core::plugin::PluginState;
using core::plugin::PluginType;
using testing::pluginrpcfake::ScriptedPlugin;
using testing::pluginrpcfake::ServeInProcess;

// Each call serves a fresh ScriptedPlugin, so connections made here do not share a plugin. The
// tests pass `publisher` as true exactly when the set is of the publisher type.
std::shared_ptr<ClientConn> Conn(bool publisher = false) {
  auto conn = NewClientConn(ServeInProcess(std::make_shared<ScriptedPlugin>(), publisher), {});
  EXPECT_TRUE(conn);
  return *conn;
}

TEST(ClientSetTest, ANewSetHasNothing) {
  Plugin set;
  EXPECT_EQ(set.State(), PluginState::kInitialized);
  // The controller can be called before Setup and answers with an error, while the other three
  // clients are null and have to be tested before use.
  EXPECT_EQ(set.Controller()->Kill().error().Text(), "No controller");
  EXPECT_EQ(set.Close().error().Text(), "no connection to close");
  EXPECT_EQ(set.Collector(), nullptr);
  EXPECT_EQ(set.Publisher(), nullptr);
  EXPECT_EQ(set.Streamer(), nullptr);
}

TEST(ClientSetTest, SetupMakesTheClientsOfTheType) {
  struct Case {
    PluginType type;
    bool collector, publisher, streamer;
  };
  // One row for each type. The processor row expects a working controller and none of the other
  // three clients.
  for (const Case& c : {Case{PluginType::kCollector, true, false, false},
                        Case{PluginType::kPublisher, false, true, false},
                        Case{PluginType::kStreamingCollector, false, false, true},
                        Case{PluginType::kProcessor, false, false, false}}) {
    Plugin set;
    ASSERT_TRUE(set.Setup(c.type, Conn(c.type == PluginType::kPublisher)));
    EXPECT_EQ(set.State(), PluginState::kRunning);
    EXPECT_TRUE(set.Controller()->Ping()) << core::plugin::String(c.type);
    EXPECT_EQ(set.Collector() != nullptr, c.collector);
    EXPECT_EQ(set.Publisher() != nullptr, c.publisher);
    EXPECT_EQ(set.Streamer() != nullptr, c.streamer);
    EXPECT_TRUE(set.Close());
  }
}

TEST(ClientSetTest, AnInvalidTypeChangesNothing) {
  Plugin set;
  // A state other than the kInitialized of a new set, so that the check below can tell "left
  // alone" from "reset".
  set.SetState(PluginState::kStarting);
  // 7 is none of the four types.
  auto r = set.Setup(static_cast<PluginType>(7), Conn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid plugin type");
  EXPECT_EQ(set.State(), PluginState::kStarting);
  EXPECT_EQ(set.Controller()->Kill().error().Text(), "No controller");
  // The connection is kept all the same.
  EXPECT_TRUE(set.Close());
}

TEST(ClientSetTest, ASecondSetupKeepsTheRememberedTasks) {
  Plugin set;
  ASSERT_TRUE(set.Setup(PluginType::kCollector, Conn()));
  auto first = set.Collector();
  first->StoreLoadParameters("t1", R"({"a":1})", {"/zelk/*"});
  // Stored and removed before the second Setup, so it must not turn up in the new client.
  first->StoreLoadParameters("t2", "{}", {});
  first->RemoveLoadParameters("t2");
  ASSERT_TRUE(set.Close());

  ASSERT_TRUE(set.Setup(PluginType::kCollector, Conn()));
  auto second = set.Collector();
  // The second Setup makes another client, so what it remembers has to be carried over from the
  // first.
  EXPECT_NE(second, first);
  std::map<std::string, std::string> seen;
  second->ForEachLoadParameters(
      [&](const std::string& task, const std::string& config, const std::vector<std::string>& s) {
        seen[task] = config + " " + (s.empty() ? "" : s[0]);
      });
  // Comparing the whole map also proves that t2 is gone.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"t1", R"({"a":1} /zelk/*)"}}));
  EXPECT_TRUE(second->Collect("t1").metrics.empty());

  Plugin publishers;
  ASSERT_TRUE(publishers.Setup(PluginType::kPublisher, Conn(true)));
  publishers.Publisher()->StoreLoadParameters("p1", "cfg");
  // No Close comes between the two setups here, unlike the collector case above.
  ASSERT_TRUE(publishers.Setup(PluginType::kPublisher, Conn(true)));
  int n = 0;
  publishers.Publisher()->ForEachLoadParameters([&](const std::string& task, const std::string& c) {
    EXPECT_EQ(task, "p1");
    EXPECT_EQ(c, "cfg");
    // The count is needed because the expectations in the callback would also pass if it were
    // never called.
    ++n;
  });
  EXPECT_EQ(n, 1);

  Plugin streamers;
  ASSERT_TRUE(streamers.Setup(PluginType::kStreamingCollector, Conn()));
  streamers.Streamer()->StoreLoadParameters("s1", "{}", {"/a"});
  ASSERT_TRUE(streamers.Setup(PluginType::kStreamingCollector, Conn()));
  // Reused from the publisher case, so it starts again at 0.
  n = 0;
  streamers.Streamer()->ForEachLoadParameters([&](auto&&...) { ++n; });
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace zelk::control::v2::plugin::communication::grpc
