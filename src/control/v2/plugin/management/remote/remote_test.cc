// The remote kind: the handshake document served over HTTP on 127.0.0.1, the plugin itself a
// scripted server or a running plugin program.
#include "control/v2/plugin/management/remote/remote.h"

#include <gtest/gtest.h>

#include "pkg/netutil/url.h"
#include "testing/pluginrpcfake/http_document.h"
#include "testing/pluginrpcfake/serve.h"
#include "testing/process/process.h"

namespace zelk::control::v2::plugin::management::remote {
namespace {

using core::plugin::PluginType;
using testing::pluginrpcfake::HttpDocument;
using testing::pluginrpcfake::ScriptedPlugin;
using namespace std::chrono_literals;

// The load time-out of 20 seconds bounds the handshake fetch. The version is left empty and the
// name is a placeholder: once Run has decoded the handshake, the plugin goes by what that document
// says, which the tests below check.
std::shared_ptr<management::Plugin> New(std::string_view uri) {
  auto d = std::make_shared<core::Details>();
  auto url = pkg::netutil::Parse(uri);
  EXPECT_TRUE(url) << uri;
  d->Uri = *url;
  d->LoadTimeout = 20s;
  return NewPlugin("fake", PluginType::kCollector, {}, d, nullptr);
}

// Signing plays no part here: both trust levels pass with an empty set of keyrings, so the scheme
// alone decides.
TEST(RemoteTest, VerifyWantsAnHttpUri) {
  const pkg::psigning::SigningManager signing({});
  EXPECT_TRUE(New("http://x")->Verify(1, signing));
  EXPECT_TRUE(New("https://plugins.example.com:8443/cpu")->Verify(2, signing));
  auto bad = New("ftp://x")->Verify(1, signing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Remote plugin failed to load: bad uri: (6674703a2f2f78)");
}

// The program prints its handshake as one line when it starts; the test serves that line over
// HTTP, so the plugin reaches a process it did not spawn.
TEST(RemoteTest, ARunningPluginProgramReachedThroughItsDocument) {
  auto program = testing::process::Process::Spawn(
      {testing::pluginrpcfake::FakeProgramPath(), "--plugin-api-v2"},
      {.env = {R"(ZELK_PLUGINRPC_FAKE={"name":"far","metrics":5})"}});
  ASSERT_TRUE(program) << program.error().Text();
  auto handshake = program->ReadLine(30s);
  ASSERT_TRUE(handshake);
  HttpDocument doc(200, *handshake);

  auto p = New(doc.Url("/handshake"));
  EXPECT_EQ(p->RuntimeKind(), core::plugin::RuntimeKind::kRemote);
  ASSERT_TRUE(p->Verify(1, pkg::psigning::SigningManager({})));
  auto ran = p->Run();
  ASSERT_TRUE(ran) << ran.error().Text();
  // One Run makes exactly one GET; the connection, the client set and the ping work from the kept
  // body.
  EXPECT_EQ(doc.requests(), 1);
  // New asked for "fake"; the handshake's name replaces it, in the key as well.
  EXPECT_EQ(p->Name(), "far");
  EXPECT_EQ(p->Key().String(), "collector/far/remote/1.0.0");
  EXPECT_EQ(p->State(), core::plugin::PluginState::kRunning);
  auto collected = p->Collector()->Collect("t");
  EXPECT_FALSE(collected.error);
  EXPECT_EQ(collected.metrics.size(), 5u);

  // The daemon neither watches nor stops a remote plugin: Kill only closes the connection.
  EXPECT_TRUE(p->HandleHealthCheck(Fail("ping failed")));
  // After Kill the object still answers, but Collect yields no metrics because its connection is
  // closed. The process is a separate matter, so Wait must run into its 100 ms without an exit
  // status.
  p->Kill();
  EXPECT_FALSE(p->IsDead());
  EXPECT_FALSE(p->Collector()->Collect("t").metrics.size());
  EXPECT_FALSE(program->Wait(100ms).has_value());  // still running
}

TEST(RemoteTest, TheStatusIsNotExaminedButTheBodyMustDecode) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  auto server = testing::pluginrpcfake::LoopbackServer::Start(plugin, {});
  ASSERT_TRUE(server);
  // A 500 reply carrying a valid handshake still loads. The document names the scripted server's
  // port, so the single ping counted below shows that Run went on to the plugin itself.
  HttpDocument error_status(
      500, testing::pluginrpcfake::Handshake("fake", 0, "1.0.0", (*server)->port()));
  auto p = New(error_status.Url("/"));
  ASSERT_TRUE(p->Run());
  EXPECT_EQ(plugin->pings.load(), 1);

  HttpDocument not_json(200, "<html>hello</html>");
  EXPECT_FALSE(New(not_json.Url("/"))->Run());
  // This body is valid JSON, but "1.2" lacks the third part of a semantic version, so decoding has
  // to fail on the value rather than on the syntax.
  HttpDocument bad_version(200, R"({"Plugin":{"Name":"x","Version":"1.2"}})");
  EXPECT_FALSE(New(bad_version.Url("/"))->Run());
}

TEST(RemoteTest, AnUnreachableDocument) {
  int port = 0;
  {
    // The inner block ends the server's life while its port number is kept, which gives an address
    // where nothing is expected to listen.
    HttpDocument gone(200, "{}");
    port = gone.port();
  }
  auto r = New("http://127.0.0.1:" + std::to_string(port) + "/x")->Run();
  ASSERT_FALSE(r);
  // Only the start of the text is compared, since the reason after the URL depends on the
  // platform's connect error.
  EXPECT_TRUE(r.error().Text().starts_with("Get \"http://127.0.0.1:")) << r.error().Text();
}

TEST(RemoteTest, AHandshakeWithoutAReachablePluginFailsItsPing) {
  int port = 0;
  {
    // The plugin's server is gone before Run, while the document below stays up: the fetch and the
    // decoding succeed and the failure comes from the later RPC, whose gRPC status name is looked
    // for in the text.
    auto server =
        testing::pluginrpcfake::LoopbackServer::Start(std::make_shared<ScriptedPlugin>(), {});
    ASSERT_TRUE(server);
    port = (*server)->port();
  }
  HttpDocument doc(200, testing::pluginrpcfake::Handshake("fake", 0, "1.0.0", port));
  auto r = New(doc.Url("/"))->Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().find("Unavailable") != std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace zelk::control::v2::plugin::management::remote
