// Plugin control v1 as a daemon module: construction, start and stop with the metric-manager
// listener, autoload, the calls that need a started module, and the operations that have nothing
// to do for plugin API v1. Real plugin programs of testing/plugins take part.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/v1/control.h"
#include "mgmt/rest/api/config.h"
#include "testing/controlv1/control_fixture.h"

namespace zelk::control::v1 {
namespace {

using namespace ::zelk::testing::controlv1;  // NOLINT
using ::zelk::testing::plugins::MockCollectorPath;

// A socket listening on a free port of 127.0.0.1, closed on destruction.
class TakenPort {
 public:
  // sin_port stays 0 from the empty braces, so bind lets the kernel pick a free port. The port is
  // taken for as long as the descriptor is open, because SO_REUSEADDR is not set on it.
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    // Only after bind is the chosen port known, so getsockname overwrites addr with the real
    // address. The port comes back in network byte order: the bytes 0x1F 0x90 become 8080 through
    // ntohs.
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ControlModuleTest, NameStartTwiceAndStopTwice) {
  // The module is built but not started, so the first Stop meets a module that never ran. That
  // Stop only logs, and it does not keep the Start after it from succeeding.
  ControlFixture f({}, /*start=*/false);
  EXPECT_EQ(f.control->Name(), "control-v1");
  f.control->Stop();
  EXPECT_TRUE(f.sink->Contains("Control already stopped"));

  ASSERT_TRUE(f.control->Start());
  // The address is kept to compare after the second Start. That call reports success yet binds
  // nothing new: the address is the same and "control started" is still logged once.
  const std::string address = f.control->ListenAddress();
  EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
  ASSERT_TRUE(f.control->Start());
  EXPECT_TRUE(f.sink->Contains("Control already started"));
  EXPECT_EQ(f.control->ListenAddress(), address);
  EXPECT_EQ(f.control->Name(), "control-v1");
  EXPECT_EQ(f.sink->WithMessage("control started").size(), 1u);

  // A real stop also clears the address, so an empty ListenAddress goes together with IsStarted
  // being false.
  f.control->Stop();
  EXPECT_TRUE(f.sink->Contains("control stopped"));
  EXPECT_FALSE(f.control->IsStarted());
  EXPECT_TRUE(f.control->ListenAddress().empty());
}

TEST(ControlModuleTest, TakenPortFailsTheStart) {
  // Declared before the fixture and so destroyed after it: the port stays taken for the module's
  // whole life.
  TakenPort taken;
  ControlFixture f([&](core::control::Config& c) { c.ListenPort = taken.port(); },
                   /*start=*/false);
  auto r = f.control->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(taken.port()) +
                                  ": bind: address already in use");
  auto logged = f.sink->WithMessage("Failed to start control grpc listener");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, pkg::log::Level::kError);
  // The caller and the log get the same text. The log field is a generic value, so Sprint turns it
  // into a string first.
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("error")), r.error().Text());
  EXPECT_FALSE(f.control->IsStarted());
  // A failed start leaves the module in its stopped state, so Stop takes the same path as on a
  // module that was never started.
  f.control->Stop();
  EXPECT_TRUE(f.sink->Contains("Control already stopped"));
}

TEST(ControlModuleTest, AListenerOffLoopbackIsWarnedAbout) {
  ControlFixture f([](core::control::Config& c) { c.ListenAddr = "0.0.0.0"; }, false);
  ASSERT_TRUE(f.control->Start());
  auto warned = f.sink->WithMessage(
      "The control grpc listener is bound off loopback: anyone who reaches it can start plugins "
      "and drive publishers, over plain gRPC");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, pkg::log::Level::kWarning);
}

TEST(ControlModuleTest, StopEndsEveryPluginAndPublishesNothing) {
  ControlFixture f;
  ASSERT_TRUE(f.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  // SubscribeDeps returns a list of errors, so an empty list is success. The subscription is what
  // brings up the running instance counted below; a load alone leaves none running.
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}), {}, EmptyTree()).empty());
  ASSERT_EQ(f.Instances("collector/mock/1.0.0"), 1);
  // Without this check the wait for an empty child list after the stop could pass though no plugin
  // process had ever run.
  ASSERT_FALSE(ChildPids().empty());

  f.control->Stop();
  // The processes may take a moment to exit and be reaped after Stop returns, so the child list is
  // polled and not read once.
  EXPECT_TRUE(Eventually([] { return ChildPids().empty(); }));
  EXPECT_TRUE(f.control->PluginCatalog().empty());
  EXPECT_TRUE(f.channel->Published().empty());
}

TEST(ControlModuleTest, AutoloadSkipsWhatFailsAndStopsOnceStopped) {
  ControlFixture f;
  const std::string missing = f.dir.File("missing");
  const std::string mock = f.Launcher("mock", MockCollectorPath(), MockEnv("{}"));
  // The path that fails comes first: "mock" can be loaded only if the pass goes on after an error.
  f.control->SetAutoloadPaths({missing, mock});
  f.control->Autoload();

  std::vector<pkg::log::Record> failed;
  for (const auto& r : f.sink->Records()) {
    // The autoload failure is logged with an empty message and its content in the fields, so it is
    // found by its level and the missing message.
    if (r.message.empty() && r.level == pkg::log::Level::kError) failed.push_back(r);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("plugin")), missing);
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("_function")), "autoDiscoverPlugins");
  // Only the fixed start is compared; the cause that follows it is left open.
  EXPECT_TRUE(pkg::value::Sprint(failed[0].fields.at("error"))
                  .starts_with("failed on creating new requested plugin: "));
  auto loaded = f.sink->WithMessage("Loaded plugin");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(loaded[0].fields.at("plugin-name")), "mock");
  EXPECT_EQ(pkg::value::Sprint(loaded[0].fields.at("plugin-version")), "1.0.0");
  EXPECT_EQ(pkg::value::Sprint(loaded[0].fields.at("plugin-type")), "collector");
  ASSERT_EQ(f.control->PluginCatalog().size(), 1u);

  // After a stop nothing more is loaded, and the cancel is logged once for the whole list.
  f.control->Stop();
  // The records of the first pass are dropped, so the count below covers the second pass alone.
  // With two paths in the list, a count of 1 shows that the cancel is not logged per path.
  f.sink->Clear();
  f.control->SetAutoloadPaths({mock, mock});
  f.control->Autoload();
  EXPECT_EQ(f.sink->WithMessage("Plugin autodiscover canceled").size(), 1u);
  EXPECT_TRUE(f.control->PluginCatalog().empty());
}

TEST(ControlModuleTest, CallsBeforeStartAreRefused) {
  ControlFixture f({}, /*start=*/false);
  // Building the requested plugin needs no started module, so the refusal below comes from Load
  // itself.
  auto rp = core::NewRequestedPlugin(f.Launcher("mock", MockCollectorPath(), MockEnv("{}")), "",
                                     std::nullopt, false);
  ASSERT_TRUE(rp);
  auto loaded = f.control->Load(std::move(*rp));
  ASSERT_FALSE(loaded);
  // Errors with fields print as the text, then ", details: map[key:value]". Here _block names the
  // step that refused; the metric calls below give the same text without details.
  EXPECT_EQ(loaded.error()->Error(), "must start Controller before use, details: map[_block:load]");
  EXPECT_TRUE(f.control->PluginCatalog().empty());

  const std::vector<std::string> want = {"must start Controller before use"};
  auto collected = f.control->CollectMetrics("task-1", {});
  EXPECT_TRUE(collected.metrics.empty());
  EXPECT_EQ(Texts(collected.errors), want);
  auto stream = f.control->StreamMetrics("task-1", {}, std::chrono::seconds(1), 10);
  EXPECT_EQ(Texts(stream.setup_errors), want);
  // A refused stream has a nil queue, so setup_errors has to be looked at before anything is
  // received from it.
  EXPECT_TRUE(stream.metrics.IsNil());
  // No plugin called passthrough or mock-file is loaded here. The error still speaks of the start,
  // so that check comes before the plugin is looked up.
  auto processed = f.control->ProcessMetrics({}, {}, "task-1", "passthrough", V("1.0.0"));
  EXPECT_TRUE(processed.metrics.empty());
  EXPECT_EQ(Texts(processed.errors), want);
  EXPECT_EQ(Texts(f.control->PublishMetrics({}, {}, "task-1", "mock-file", V("1.0.0"))), want);
}

TEST(ControlModuleTest, TLSReachesPluginConnectionsOnlyWithBothPaths) {
  {
    // A certificate without its key does not fail the construction; it leaves TLS off. The
    // settings are there before any Start.
    ControlFixture f([](core::control::Config& c) { c.TLSCertPath = "/etc/zelk/cert.pem"; }, false);
    EXPECT_FALSE(f.control->Security().TLSEnabled);
  }
  ControlFixture f(
      [](core::control::Config& c) {
        c.TLSCertPath = "/etc/zelk/cert.pem";
        c.TLSKeyPath = "/etc/zelk/key.pem";
        // The CA paths are one string separated by colons, which becomes a list of two entries in
        // the same order.
        c.CACertPaths = "/etc/zelk/ca1.pem:/etc/zelk/ca2.pem";
      },
      false);
  const auto& s = f.control->Security();
  EXPECT_TRUE(s.TLSEnabled);
  // On plugin connections the daemon is the gRPC client and the plugin the server, hence the
  // client side here.
  EXPECT_EQ(s.SecureSide, grpc::common::SecureSide::kClient);
  EXPECT_EQ(s.TLSCertPath, "/etc/zelk/cert.pem");
  EXPECT_EQ(s.TLSKeyPath, "/etc/zelk/key.pem");
  EXPECT_EQ(s.CACertPaths, (std::vector<std::string>{"/etc/zelk/ca1.pem", "/etc/zelk/ca2.pem"}));
}

TEST(ControlModuleTest, TrustKeyringsAndTheOperationsWithNothingToDo) {
  ControlFixture f([](core::control::Config& c) { c.PluginTrust = 2; }, false);
  EXPECT_EQ(f.control->PluginTrustLevel(), 2);
  // The configured level, 2, is only the initial value; the setter replaces it while the module
  // lives.
  f.control->SetPluginTrustLevel(1);
  EXPECT_EQ(f.control->PluginTrustLevel(), 1);

  f.control->AddKeyringFile("/a.gpg");
  // This is a copy of the list, so adding "/b.gpg" to it leaves the module with the one file it
  // was given.
  auto files = f.control->KeyringFiles();
  files.push_back("/b.gpg");
  EXPECT_EQ(f.control->KeyringFiles(), std::vector<std::string>{"/a.gpg"});
  // The directory is reported even though its use is switched off, so the path alone does not tell
  // whether it is enabled.
  EXPECT_EQ(f.control->GetTempDir(), f.dir.path());
  EXPECT_FALSE(f.control->GetTempDirEnable());

  // Success here does not mean that a plugin was loaded: the catalog is still empty at the end of
  // the test.
  EXPECT_TRUE(f.control->LoadPlugin("task-1", "mock", "bin", core::plugin::PluginType::kCollector,
                                    core::plugin::RuntimeKind::kLocal, V("1.0.0")));
  // Two levels are checked, the result and the pointer within it. Even for a task nobody
  // subscribed the pointer is set and its plugin list is empty.
  auto details = f.control->GetTaskDetails("task-1");
  ASSERT_TRUE(details);
  ASSERT_TRUE(*details);
  EXPECT_TRUE((*details)->Plugins().empty());
  EXPECT_TRUE(f.control->ReattachPlugins("task-1", {}, {}, EmptyTree(), {}).empty());
  EXPECT_TRUE(f.control->PluginCatalog().empty());
}

// The REST API's configuration routes reach the control section's plugin configuration through
// this module.
TEST(ControlModuleTest, ServesThePluginConfigurationView) {
  // The configuration is served by a module that was never started.
  ControlFixture f({}, /*start=*/false);
  // The calls go through the interface the REST API uses, so the test also fails to compile if the
  // module stops implementing it.
  mgmt::rest::api::Config& cfg = *f.control;
  using core::ctypes::ConfigValueInt;
  using core::ctypes::ConfigValueStr;
  const auto kCollector = core::plugin::PluginType::kCollector;
  // Names come out in the table's own order, not in the order of insertion: "user" is added before
  // "shared" below, yet "shared" is listed first.
  auto Keys = [](const std::shared_ptr<core::cdata::ConfigDataNode>& n) {
    std::vector<std::string> out;
    for (const auto& [k, v] : n->TableCopy()) out.push_back(k);
    return out;
  };

  auto all = core::cdata::ConfigDataNode::New();
  all->AddItem("user", ConfigValueStr{"all"});
  all->AddItem("shared", ConfigValueInt{1});
  EXPECT_EQ(Keys(cfg.MergePluginConfigDataNodeAll(*all)),
            (std::vector<std::string>{"shared", "user"}));

  auto mine = core::cdata::ConfigDataNode::New();
  mine->AddItem("user", ConfigValueStr{"mock"});
  auto merged = cfg.MergePluginConfigDataNode(kCollector, "mock", V("1.0.0"), *mine);
  ASSERT_TRUE(merged);
  // The merge result is the view for this version: its own "user" wins over the common "all",
  // while "shared" comes from the common items.
  EXPECT_EQ(merged->TableCopy().at("user").Get<ConfigValueStr>()->Value, "mock");
  EXPECT_EQ(Keys(cfg.GetPluginConfigDataNode(kCollector, "mock", V("1.0.0"))),
            (std::vector<std::string>{"shared", "user"}));
  // Another version of the plugin sees only the common items.
  EXPECT_EQ(cfg.GetPluginConfigDataNode(kCollector, "mock", V("2.0.0"))
                ->TableCopy()
                .at("user")
                .Get<ConfigValueStr>()
                ->Value,
            "all");

  // The field "x" does not exist and is passed over without an error. Removing the version's own
  // "user" uncovers the common value, so "user" is "all" again and not gone.
  auto left = cfg.DeletePluginConfigDataNodeField(kCollector, "mock", V("1.0.0"), {"user", "x"});
  EXPECT_EQ(left->TableCopy().at("user").Get<ConfigValueStr>()->Value, "all");
  // Removing the common item takes "user" away for good, since no entry of a single version holds
  // it any more.
  EXPECT_EQ(Keys(cfg.DeletePluginConfigDataNodeFieldAll({"user"})),
            std::vector<std::string>{"shared"});
  EXPECT_EQ(Keys(cfg.GetPluginConfigDataNodeAll()), std::vector<std::string>{"shared"});
}

}  // namespace
}  // namespace zelk::control::v1
