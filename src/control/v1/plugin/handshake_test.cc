// The handshake of the real test plugin program, started with a launch argument by the process
// runner and read into a Response.
#include <gtest/gtest.h>

#include <chrono>

#include "control/v1/plugin/execution/arg.h"
#include "control/v1/plugin/response.h"
#include "core/plugin/executable_plugin.h"
#include "pkg/log/log.h"
#include "testing/certs/certs.h"
#include "testing/v1testplugin/test_plugin.h"

namespace zelk::control::v1::plugin {
namespace {

namespace log = pkg::log;
using core::plugin::ExecutablePlugin;
using core::plugin::NewExecutablePluginWithEnv;
using execution::Arg;
using std::chrono::seconds;
using ::zelk::testing::v1testplugin::TestPluginPath;

// Starts the test plugin as a real process and catches what the default logger receives meanwhile.
// Make builds the plugin but does not start it; a test calls Run for that.
class HandshakeTest : public ::testing::Test {
 protected:
  // The capture has to be in place before Run, because the lines a plugin prints ahead of its
  // handshake are logged while Run reads them.
  void SetUp() override { sink_ = log::CaptureForTest(log::Default()); }

  // The test plugin with `behaviour` (ZELK_TEST_PLUGIN) and `arg` as its last argument.
  std::unique_ptr<ExecutablePlugin> Make(const std::string& behaviour, const Arg& arg) {
    auto ep = NewExecutablePluginWithEnv({TestPluginPath(), arg.ToJSON()},
                                         {"ZELK_TEST_PLUGIN=" + behaviour});
    EXPECT_TRUE(ep) << ep.error().Text();
    return ep ? std::move(*ep) : nullptr;
  }

  static Arg InfoArg() {
    return Arg{.LogLevel = 4, .PingTimeoutDuration = std::chrono::seconds(6)};
  }

  std::shared_ptr<log::MemorySink> sink_;
};

// The behaviour sets only type, name, version and two extra output lines, so the other metadata
// expected below, such as RPC version 1.0.1 and concurrency 5, comes from the test plugin itself.
TEST_F(HandshakeTest, LinesBeforeTheHandshakeAreLoggedAndTheResponseRead) {
  auto ep = Make(R"({"type":"processor","name":"Handshake-Test","version":2,)"
                 R"("stdout_lines":["first line","time=1 level=warning msg=second"]})",
                 InfoArg());
  Response response;
  ASSERT_TRUE(ep->Run(seconds(30), response, true));

  EXPECT_EQ(response.Meta.Name, "Handshake-Test");
  EXPECT_EQ(response.Meta.Version.String(), "2.0.0");
  EXPECT_EQ(response.Meta.RPCVersion.String(), "1.0.1");
  EXPECT_EQ(response.Meta.Type, core::plugin::PluginType::kProcessor);
  EXPECT_EQ(response.Meta.RPCType, rpcType::kGRPC);
  EXPECT_EQ(response.Meta.ConcurrencyCount, 5);
  EXPECT_TRUE(response.Meta.Unsecure);
  EXPECT_FALSE(response.Meta.TLSEnabled);
  EXPECT_EQ(response.Type, core::plugin::PluginType::kProcessor);
  EXPECT_EQ(response.State, PluginResponseState::kPluginSuccess);
  EXPECT_TRUE(response.ListenAddress.starts_with("127.0.0.1:")) << response.ListenAddress;
  EXPECT_EQ(response.PprofAddress, "0");

  // A line without a level is logged at info behind a marker, while the second line names its own
  // level, is logged at warning and keeps its whole text.
  auto first = sink_->WithMessage("(unknown log level) first line");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].level, log::Level::kInfo);
  auto second = sink_->WithMessage("time=1 level=warning msg=second");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].level, log::Level::kWarning);

  // Exited is asked straight after Kill with no wait between them, so the exit has to be known by
  // the time Kill returns.
  ASSERT_TRUE(ep->Kill());
  EXPECT_TRUE(ep->Exited().first);
}

// The behaviour names only the type, so the TLSEnabled that comes back can only stem from the
// launch argument; with the plain InfoArg the test above reads it as false.
TEST_F(HandshakeTest, TheLaunchArgumentReachesThePlugin) {
  auto certs = ::zelk::testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  const Arg arg = InfoArg()
                      .SetCertPath(certs->server.cert)
                      .SetKeyPath(certs->server.key)
                      .SetCACertPaths(certs->ca.cert)
                      .SetTLSEnabled(true);
  auto ep = Make(R"({"type":"collector"})", arg);
  Response response;
  ASSERT_TRUE(ep->Run(seconds(30), response, true));
  EXPECT_TRUE(response.Meta.TLSEnabled);
  EXPECT_EQ(response.Meta.Type, core::plugin::PluginType::kCollector);
  ASSERT_TRUE(ep->Kill());
}

TEST_F(HandshakeTest, FailedStartsAndRefusedResponses) {
  struct Case {
    std::string behaviour;
    std::string error;  // empty: Run succeeds
  };
  // Exit status 3 and exit status 0 give different messages. In the version rows the number
  // 1000000 turns into "1e+06" and null into "<nil>", and the version reader refuses both; its own
  // error text is computed here, so only the prefix and the text handed to it are fixed.
  const std::vector<Case> cases = {
      {R"({"exit_before_handshake":3})", "plugin has prematurely exited: exit status 3"},
      {R"({"exit_before_handshake":0})", "plugin exited before sending its handshake"},
      {R"({"version":1000000})",
       "error reading plugin output: cannot parse plugin version semver: " +
           pkg::semverutil::FromString("1e+06").error().Text()},
      {R"({"meta_extra":{"RPCVersion":null}})",
       "error reading plugin output: cannot parse RPC version semver: " +
           pkg::semverutil::FromString("<nil>").error().Text()},
      {R"({"state":1,"error_message":"bad config","omit_meta":true})", ""},
  };
  for (const auto& c : cases) {
    auto ep = Make(c.behaviour, InfoArg());
    Response response;
    Result<> r = ep->Run(seconds(30), response, true);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      // Run succeeds even though the plugin reports a failure, so whoever calls it must look at
      // State before using the plugin.
      EXPECT_EQ(static_cast<int>(response.State), 1);
      EXPECT_EQ(response.ErrorMessage, "bad config");
      // Without "Meta" the metadata is never decoded, so the missing version is no error and the
      // default 0.0.0 stays.
      EXPECT_EQ(response.Meta.Version.String(), "0.0.0");
    } else {
      ASSERT_FALSE(r) << c.behaviour;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace zelk::control::v1::plugin
