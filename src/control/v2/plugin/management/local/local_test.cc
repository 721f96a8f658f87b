// The local kind against the plugin program zelk-test-pluginrpc-fake, started as the daemon
// starts a plugin of API v2; packages, certificates and signatures are made at test time.
#include "control/v2/plugin/management/local/local.h"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/requested_plugin.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/psigning/psigning.h"
#include "testing/aci/package.h"
#include "testing/certs/certs.h"
#include "testing/gpg/gpg.h"
#include "testing/pluginrpcfake/serve.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk::control::v2::plugin::management::local {
namespace {

namespace log = pkg::log;
using core::plugin::PluginState;
using core::plugin::PluginType;
using testing::support::Eventually;
using testing::support::TempDir;
using namespace std::chrono_literals;

TEST(ArgumentsTest, Strings) {
  struct Case {
    const char* name;
    arguments args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"defaults of the daemon",
       {.GRPCPingTimeout = 6s, .LogLevel = "info"},
       {"--plugin-api-v2", "--grpc-ping-timeout", "6s", "--log-level", "info"}},
      {"profiling and statistics",
       {.EnableProfiling = true,
        .EnableStats = true,
        .EnableStatsServer = true,
        .GRPCPingTimeout = 90s,
        .LogLevel = "trace"},
       {"--plugin-api-v2", "--enable-profiling", "--enable-stats", "--enable-stats-server",
        "--grpc-ping-timeout", "1m30s", "--log-level", "trace"}},
      {"TLS with a certificate, no key and two CAs",
       {.GRPCPingTimeout = 1500ms,
        .LogLevel = "info",
        .TLS = true,
        .CertPath = "/p/c.crt",
        .RootCertPaths = "a:b"},
       {"--plugin-api-v2", "--grpc-ping-timeout", "1.5s", "--log-level", "info", "--tls",
        "--cert-path", "/p/c.crt", "--root-cert-paths", "a:b"}},
      {"present options with empty values",
       {.GRPCPingMaxMissed = 0,
        .GRPCPingTimeout = 0s,
        .LogLevel = "",
        .PluginIP = "",
        .ProfilingOptions = "",
        .KeyPath = "/k",
        .CollectChunkSize = 7},
       {"--plugin-api-v2", "--grpc-ping-max-missed", "0", "--grpc-ping-timeout", "0s",
        "--log-level", "", "--plugin-ip", "", "--profiling-options", "", "--key-path", "/k",
        "--collect-chunk-size", "7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.args.Strings(), c.want) << c.name;
}

TEST(EnvironmentTest, Strings) {
  EXPECT_TRUE(environment{}.Strings().empty());
  EXPECT_EQ(
      (environment{.CollectChunkSize = 100, .CrashReport = "crash"}.Strings()),
      (std::vector<std::string>{"ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=100", "ZELK_TRACEBACK=crash"}));
}

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override { Settings(nlohmann::json::object()); }
  void TearDown() override { ::unsetenv("ZELK_PLUGINRPC_FAKE"); }

  // The program's settings; a record of its command line is always asked for.
  void Settings(nlohmann::json s) {
    s["record"] = record_;
    ::setenv("ZELK_PLUGINRPC_FAKE", s.dump().c_str(), 1);
  }

  // Details of the file `path` as the module builds them from a load request.
  static std::shared_ptr<core::Details> DetailsOf(const std::string& path) {
    auto rp = core::NewRequestedPlugin(path, "", std::nullopt, false);
    EXPECT_TRUE(rp) << rp.error().Text();
    auto d = rp->Details();
    EXPECT_TRUE(d);
    (*d)->LoadTimeout = 30s;
    (*d)->PluginsHealthCheckTimeout = 6s;
    (*d)->LogLevel = log::Level::kInfo;
    (*d)->PluginsHealthCheckMaxTotalFailures = 3;
    (*d)->PluginsHealthCheckMaxConsecutiveFailures = -1;
    return *d;
  }

  std::shared_ptr<management::Plugin> New(std::shared_ptr<core::Details> d,
                                          PluginType type = PluginType::kCollector) {
    return NewPlugin("fake", type, pkg::semverutil::Parse("1.0.0").value(), std::move(d), nullptr);
  }

  nlohmann::json Record() const {
    auto text = testing::support::ReadAll(record_);
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }

  static bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  std::shared_ptr<log::MemorySink> sink_ = log::CaptureForTest();
  TempDir dir_;
  std::string record_ = dir_.File("record.json");
};

TEST_F(LocalTest, RunStartsTheProgramAndKillStopsIt) {
  auto details = DetailsOf(testing::pluginrpcfake::FakeProgramPath());
  auto p = New(details);
  EXPECT_TRUE(p->IsDead());
  ASSERT_TRUE(p->Run());
  EXPECT_EQ(p->State(), PluginState::kRunning);
  EXPECT_FALSE(p->IsDead());
  EXPECT_EQ(p->RuntimeKind(), core::plugin::RuntimeKind::kLocal);
  ASSERT_TRUE(p->PluginResponse());
  EXPECT_EQ(p->PluginResponse()->Meta.RPCVersion, "2.0.0");
  EXPECT_EQ(p->Key().String(), "collector/fake/local/1.0.0");

  const nlohmann::json rec = Record();
  EXPECT_EQ(rec["args"],
            nlohmann::json({testing::pluginrpcfake::FakeProgramPath(), "--plugin-api-v2",
                            "--grpc-ping-timeout", "6s", "--log-level", "info"}));
  EXPECT_EQ(rec["env"]["ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE"], "100");
  EXPECT_EQ(rec["env"]["ZELK_TRACEBACK"], "crash");

  auto collected = p->Collector()->Collect("task-1");
  EXPECT_FALSE(collected.error);
  EXPECT_EQ(collected.metrics.size(), 3u);

  p->Kill();
  EXPECT_TRUE(p->IsDead());
  EXPECT_TRUE(Eventually([&] { return Gone(rec["pid"].get<int>()); }));
  EXPECT_TRUE(sink_->Contains("Plugin terminated successfully"));
  p->Kill();  // nothing left to stop
}

TEST_F(LocalTest, APluginThatEndedByItselfStillCountsAsAlive) {
  auto p = New(DetailsOf(testing::pluginrpcfake::FakeProgramPath()));
  ASSERT_TRUE(p->Run());
  const int pid = Record()["pid"].get<int>();
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  EXPECT_FALSE(p->IsDead());
  EXPECT_FALSE(p->Controller()->Ping());
  p->Kill();
  EXPECT_TRUE(p->IsDead());
}

TEST_F(LocalTest, ASilentProgramTimesOutAndIsGone) {
  Settings({{"silent", true}});
  auto details = DetailsOf(testing::pluginrpcfake::FakeProgramPath());
  details->LoadTimeout = 1s;
  auto p = New(details);
  auto r = p->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "error starting plugin due to timeout");
  ASSERT_TRUE(Eventually([&] { return Record().contains("pid"); }));
  EXPECT_TRUE(Eventually([&] { return Gone(Record()["pid"].get<int>()); }));
}

TEST_F(LocalTest, LinesBeforeTheHandshakeArePassedOver) {
  Settings({{"preamble", "starting up, please wait"}, {"name", "early"}});
  auto p = New(DetailsOf(testing::pluginrpcfake::FakeProgramPath()));
  ASSERT_TRUE(p->Run());
  EXPECT_EQ(p->Name(), "early");
  p->Kill();
}

TEST_F(LocalTest, AProgramThatEndsBeforeItsHandshake) {
  auto details = std::make_shared<core::Details>();
  details->Exec = {"false"};
  details->ExecPath = "/bin";
  details->LoadTimeout = 30s;
  auto p = New(details);
  auto r = p->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "plugin has prematurely exited: exit status 1");
  EXPECT_TRUE(sink_->Contains("running plugin failed"));
  p->Kill();
}

// A certificate and key usable by both ends, signed by the test CA (the daemon hands a plugin the
// same pair it presents itself).
testing::certs::Pair BothWays(const testing::certs::Certs& certs) {
  const std::string dir = certs.dir();
  std::ofstream(dir + "/both.ext") << "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                      "extendedKeyUsage = serverAuth, clientAuth\n"
                                      "subjectAltName = IP:127.0.0.1\n";
  std::string out;
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/both.key",
            "-out", dir + "/both.csr", "-subj", "/CN=127.0.0.1"},
           {"openssl", "x509", "-req", "-in", dir + "/both.csr", "-CA", certs.ca.cert, "-CAkey",
            certs.ca.key, "-CAcreateserial", "-out", dir + "/both.crt", "-days", "2", "-extfile",
            dir + "/both.ext"}}) {
    auto status = testing::certs::RunProgram(argv, &out);
    EXPECT_TRUE(status && *status == 0) << out;
  }
  return {.cert = dir + "/both.crt", .key = dir + "/both.key"};
}

TEST_F(LocalTest, MutualTlsWithTheDetailsPair) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  const auto pair = BothWays(*certs);
  auto details = DetailsOf(testing::pluginrpcfake::FakeProgramPath());
  details->TLSEnabled = true;
  details->CertPath = pair.cert;
  details->KeyPath = pair.key;
  details->CACertPaths = certs->ca.cert;
  auto p = New(details);
  auto ran = p->Run();
  ASSERT_TRUE(ran) << ran.error().Text();
  const auto args = Record()["args"];
  EXPECT_EQ(args, nlohmann::json({testing::pluginrpcfake::FakeProgramPath(), "--plugin-api-v2",
                                  "--grpc-ping-timeout", "6s", "--log-level", "info", "--tls",
                                  "--cert-path", pair.cert, "--key-path", pair.key,
                                  "--root-cert-paths", certs->ca.cert}));
  EXPECT_EQ(p->Collector()->Collect("t").metrics.size(), 3u);
  p->Kill();
}

TEST_F(LocalTest, VerifyChecksTheChecksumThenTheSignature) {
  const std::string copy = dir_.File("plugin");
  std::filesystem::copy_file(testing::pluginrpcfake::FakeProgramPath(), copy);
  auto details = DetailsOf(copy);
  testing::gpg::GpgHome home;
  const std::string fp = home.GenerateKey("Zelk Test <test@example.com>");
  const std::string keyring = dir_.Write("keyring.gpg", home.ExportPublic(fp, false));
  const pkg::psigning::SigningManager signing({keyring});
  auto p = New(details);

  // Trust 0 never looks at a signature.
  ASSERT_TRUE(p->Verify(0, signing));
  EXPECT_FALSE(details->Signed);

  // A signature over other bytes: refused at trust 1, loaded unsigned at trust 2.
  const std::string other = dir_.Write("other", "other bytes");
  details->Signature = home.SignDetached(fp, other);
  auto refused = p->Verify(1, signing);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(details->Signed);
  ASSERT_TRUE(p->Verify(2, signing));
  EXPECT_FALSE(details->Signed);
  EXPECT_TRUE(sink_->Contains("Loading unsigned plugin"));

  details->Signature = home.SignDetached(fp, copy);
  ASSERT_TRUE(p->Verify(1, signing));
  EXPECT_TRUE(details->Signed);

  // The file changed after it was loaded.
  const std::string loaded = core::HexCheckSum(details->CheckSum);
  std::ofstream(copy, std::ios::app) << "x";
  auto changed = p->Verify(0, signing);
  ASSERT_FALSE(changed);
  const std::string now = core::HexCheckSum(DetailsOf(copy)->CheckSum);
  EXPECT_EQ(changed.error().Text(), "Current plugin checksum (" + now +
                                        ") does not match checksum when plugin was first loaded (" +
                                        loaded + ").");
  EXPECT_EQ(now.size(), 64u);
}

TEST_F(LocalTest, APackageRunsFromItsOwnUnpackedRootfsAndKillRemovesIt) {
  // The package's program notes where it runs from, then becomes the plugin program.
  const std::string started_as = dir_.File("started-as");
  const std::string script = "#!/bin/sh\necho \"$0\" > '" + started_as + "'\nexec '" +
                             testing::pluginrpcfake::FakeProgramPath() + "' \"$@\"\n";
  const std::string aci = dir_.File("plugin.aci");
  const std::string tar = testing::aci::TarBuilder()
                              .File("manifest", testing::aci::Manifest())
                              .Dir("rootfs/")
                              .Dir("rootfs/bin/")
                              .File("rootfs/bin/plugin", script, 0755)
                              .Build();
  testing::aci::WriteFile(aci, testing::aci::Compress(tar, testing::aci::Compression::kGzip));
  auto details = DetailsOf(aci);
  ASSERT_TRUE(details->IsPackage);
  const std::string loaded_root = details->ExecPath;  // unpacked by the load; the caller's
  auto p = New(details);
  ASSERT_TRUE(p->Run());
  const std::string run_root = details->ExecPath;
  EXPECT_NE(run_root, loaded_root);
  EXPECT_EQ(pkg::paths::Base(run_root), "rootfs");
  EXPECT_EQ(testing::support::ReadAll(started_as), run_root + "/bin/plugin\n");
  // The checksum is that of the package file.
  EXPECT_TRUE(p->Verify(0, pkg::psigning::SigningManager({})));

  p->Kill();
  EXPECT_FALSE(std::filesystem::exists(pkg::paths::Dir(run_root)));
  EXPECT_TRUE(std::filesystem::exists(loaded_root));
  std::filesystem::remove_all(pkg::paths::Dir(loaded_root));
}

}  // namespace
}  // namespace zelk::control::v2::plugin::management::local
