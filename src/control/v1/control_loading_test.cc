// Loading plugins through plugin control v1: the trust levels with signatures made at test time
// with gpg, packages, uploads stored and loaded, and remote plugins subscribed by their URI.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/v1/control.h"
#include "control/v1/plugin_manager.h"
#include "core/control_event/control_event.h"
#include "testing/aci/package.h"
#include "testing/controlv1/control_fixture.h"
#include "testing/gpg/gpg.h"
#include "testing/support/event_recorder.h"
#include "testing/support/free_port.h"

namespace zelk::control::v1 {
namespace {

namespace events = ::zelk::core::control_event;
using namespace ::zelk::testing::controlv1;  // NOLINT
using core::plugin::PluginType;
using ::zelk::testing::gpg::GpgHome;
using ::zelk::testing::plugins::MockCollectorPath;
using ::zelk::testing::plugins::PluginProcess;
using ::zelk::testing::support::FreePort;

// Truncates an existing file, so writing a keyring a second time replaces the old keys instead of
// adding to them.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// rather than throws.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists one level of the folder, without descending. The order of directory entries is
// unspecified, so the tests look at emptiness or size and not at positions.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// Matches by name alone, whatever the type or version, which is enough because the tests give each
// plugin its own name.
bool Cataloged(ControlFixture& f, std::string_view name) {
  for (const auto& p : f.control->PluginCatalog()) {
    if (p->Name() == name) return true;
  }
  return false;
}

// A key pair, its public keyring, and launchers signed with it.
class TrustTest : public ::testing::Test {
 protected:
  // The public key is exported in binary form to a keyring file that each test adds for itself.
  // The recorder is registered before any load, so its counts cover the whole test.
  void SetUp() override {
    fingerprint_ = home_.GenerateKey("Zelk Test <test@example.com>");
    keyring_ = f_.dir.File("trusted.gpg");
    Write(keyring_, home_.ExportPublic(fingerprint_, /*armor=*/false));
    recorder_ = std::make_shared<::zelk::testing::support::EventRecorder>();
    ASSERT_TRUE(f_.control->RegisterEventHandler("recorder", recorder_));
  }

  // A launcher of the mock named `name`, with "<file>.asc" signed over `signed_env`'s launcher;
  // the file itself is then written with `env` (the same unless it is to be tampered with).
  std::string SignedMock(const std::string& name, const std::string& signed_env,
                         const std::string& env) {
    // The order makes the tampering work: write the launcher, sign it, then write the same path
    // again with other contents. With equal environments the second write is skipped and the
    // signature stays valid.
    const std::string path = f_.Launcher(name, MockCollectorPath(), signed_env);
    Write(path + ".asc", home_.SignDetached(fingerprint_, path));
    if (env != signed_env) f_.Launcher(name, MockCollectorPath(), env);
    return path;
  }

  GpgHome home_;
  ControlFixture f_;
  std::string fingerprint_;
  std::string keyring_;
  std::shared_ptr<::zelk::testing::support::EventRecorder> recorder_;
};

// Loads a correctly signed plugin, then tries a tampered one, one without a signature, and the
// tampered one again at an unknown level. The refusals must leave neither a catalog entry nor an
// event.
TEST_F(TrustTest, LevelOneLoadsOnlyWhatVerifies) {
  f_.control->SetPluginTrustLevel(1);
  // A checker made before the keyring was added does not stand in the way of the keyring.
  (void)f_.control->SigningManager();
  f_.control->AddKeyringFile(keyring_);

  const std::string good = SignedMock("mock", MockEnv("{}"), MockEnv("{}"));
  auto loaded = f_.LoadFile(good);
  ASSERT_TRUE(loaded) << loaded.error()->Error();
  EXPECT_TRUE((*loaded)->IsSigned());
  // Waiting for the event first guarantees that element 0 exists when it is read below.
  ASSERT_TRUE(recorder_->WaitFor(events::LoadPluginEvent::kNamespace, 1));
  EXPECT_TRUE(std::static_pointer_cast<const events::LoadPluginEvent>(
                  recorder_->Of(events::LoadPluginEvent::kNamespace)[0].Body)
                  ->Signed);
  // Its instance starts after the signature has been checked again.
  ASSERT_TRUE(
      f_.control->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}), {}, EmptyTree()).empty());
  EXPECT_EQ(f_.Instances("collector/mock/1.0.0"), 1);

  // The signature covers a launcher without "count":9, and the file on disk has it, so the bytes
  // no longer match the signature.
  const std::string tampered =
      SignedMock("other", MockEnv(R"({"name":"other"})"), MockEnv(R"({"name":"other","count":9})"));
  auto refused = f_.LoadFile(tampered);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error()->Error().starts_with(
      "Error checking signature: all mismatched (binary: " + tampered + ", keyring: [" + keyring_ +
      "])"))
      << refused.error()->Error();
  // Load builds a new error from the checker's text alone, so a refusal carries no fields.
  EXPECT_TRUE(refused.error()->Fields().empty());
  EXPECT_FALSE(Cataloged(f_, "other"));

  // No signature at all.
  auto unsigned_plugin =
      f_.LoadFile(f_.Launcher("bare", MockCollectorPath(), MockEnv(R"({"name":"bare"})")));
  // Launcher writes no .asc file beside the plugin; SignedMock is what adds one.
  ASSERT_FALSE(unsigned_plugin);
  EXPECT_FALSE(Cataloged(f_, "bare"));

  // A level the daemon does not know refuses like level 1.
  f_.control->SetPluginTrustLevel(5);
  // The tampered file is tried again because level 2 would have let it through: a refusal shows
  // that 5 is handled as strict and not as lenient.
  EXPECT_FALSE(f_.LoadFile(tampered));
  EXPECT_FALSE(Cataloged(f_, "other"));
  // Still the one event of the first load, after three refused ones.
  EXPECT_EQ(recorder_->Count(events::LoadPluginEvent::kNamespace), 1);
}

// Runs the lenient level first and then level 0, so the warning count can show that level 0 adds
// none.
TEST_F(TrustTest, LevelTwoLoadsUnsignedWithAWarningAndLevelZeroChecksNothing) {
  f_.control->SetPluginTrustLevel(2);
  f_.control->AddKeyringFile(keyring_);
  const std::string tampered =
      SignedMock("other", MockEnv(R"({"name":"other"})"), MockEnv(R"({"name":"other","count":9})"));
  auto loaded = f_.LoadFile(tampered);
  ASSERT_TRUE(loaded) << loaded.error()->Error();
  // The plugin is loaded, but its failed check stays visible to anyone who asks.
  EXPECT_FALSE((*loaded)->IsSigned());
  auto warned = f_.sink->WithMessage("Loading unsigned plugin");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, pkg::log::Level::kWarning);

  f_.control->SetPluginTrustLevel(0);
  auto plain = f_.LoadFile(SignedMock("mock", MockEnv("{}"), MockEnv("{}")));
  ASSERT_TRUE(plain) << plain.error()->Error();
  // This file has a valid signature, yet level 0 does not look at it and so does not mark the
  // plugin as signed.
  EXPECT_FALSE((*plain)->IsSigned());
  EXPECT_EQ(f_.sink->WithMessage("Loading unsigned plugin").size(), 1u);
}

// Loads with a good signature, then swaps the contents of the keyring under the same path. The
// next start has to read the keyring anew for the subscription to be refused.
TEST_F(TrustTest, ASignatureThatNoLongerVerifiesStopsTheNextStart) {
  f_.control->SetPluginTrustLevel(1);
  f_.control->AddKeyringFile(keyring_);
  const std::string path = SignedMock("mock", MockEnv("{}"), MockEnv("{}"));
  ASSERT_TRUE(f_.LoadFile(path));
  // The keyring now holds another key only.
  GpgHome other;
  Write(keyring_, other.ExportPublic(other.GenerateKey("Other <other@example.com>"), false));
  auto errs = f_.control->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}), {}, EmptyTree());
  ASSERT_EQ(errs.size(), 1u);
  // The check ran on the private copy of the file; the error names the plugin's own file.
  EXPECT_TRUE(errs[0]->Error().starts_with(
      "Error checking signature: all mismatched (binary: " + path + ", keyring: ["))
      << errs[0]->Error();
  // The refused start must leave no instance in the pool.
  EXPECT_EQ(f_.Instances("collector/mock/1.0.0"), 0);
}

// Follows a package through load, start, refusal and stop, checking after each what is left in the
// temporary folder.
TEST(ControlLoadingTest, PackagesLeaveNoUnpackedFolder) {
  ControlFixture f;
  const std::string tmp = f.dir.File("tmp");
  std::filesystem::create_directory(tmp);
  // Points temporary files at a folder of the test's own, so that anything found there comes from
  // an unpacking.
  setenv("TMPDIR", tmp.c_str(), 1);
  namespace aci = ::zelk::testing::aci;
  // Builds an image whose plugin is a shell script that sets one variable and then becomes the
  // mock. The environment is split at its first '=', so A={"b":"c=d"} exports A with the value
  // {"b":"c=d"} intact. Mode 0755 is needed for the script to be run.
  auto package = [&](const std::string& name, const std::string& env) {
    const std::string path = f.dir.File(name + ".aci");
    aci::WriteFile(
        path, aci::TarBuilder()
                  .File("manifest",
                        R"({"acKind":"ImageManifest","acVersion":"0.8.11",)"
                        R"("name":"example.com/)" +
                            name + R"(","app":{"exec":["/bin/plugin"],"user":"0","group":"0"}})")
                  .Dir("rootfs/")
                  .Dir("rootfs/bin/")
                  .File("rootfs/bin/plugin",
                        "#!/bin/sh\nexport " + env.substr(0, env.find('=')) + "='" +
                            env.substr(env.find('=') + 1) + "'\nexec '" + MockCollectorPath() +
                            "' \"$@\"\n",
                        0755)
                  .Build());
    return path;
  };

  auto loaded = f.LoadFile(package("mock", MockEnv("{}")));
  ASSERT_TRUE(loaded) << loaded.error()->Error();
  // The load has already run the plugin once from an unpacked folder, and the guard in Load has
  // removed that folder by now.
  EXPECT_TRUE(Entries(tmp).empty());
  auto lp = f.control->PluginManager().get("collector/mock/1.0.0");
  ASSERT_TRUE(lp);
  // The stored details must not point into the removed folder.
  EXPECT_TRUE((*lp)->Details()->ExecPath.empty());
  // Every instance is unpacked afresh from the package.
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}), {}, EmptyTree()).empty());
  EXPECT_EQ(f.Instances("collector/mock/1.0.0"), 1);
  auto collected = f.control->CollectMetrics("task-1", {});
  EXPECT_TRUE(collected.errors.empty());
  EXPECT_EQ(collected.metrics.size(), 1u);

  // A package refused by the trust level leaves nothing behind either.
  f.control->SetPluginTrustLevel(1);
  // The package has no signature, so level 1 refuses it after its details were made and the folder
  // unpacked.
  EXPECT_FALSE(f.LoadFile(package("other", MockEnv(R"({"name":"other"})"))));
  EXPECT_LE(Entries(tmp).size(), 1u);  // the running instance's own unpacking
  f.control->Stop();
  // The running instance's folder may go a little after Stop returns, so the check is repeated
  // until it holds.
  EXPECT_TRUE(Eventually([&] { return Entries(tmp).empty(); }));
}

// Takes one key through a first upload, a refused second one and a subscription, then checks that
// an upload which cannot be loaded leaves no file.
TEST(ControlLoadingTest, UploadsAreStoredLoadedAndNeverReplacedWhileLoaded) {
  ControlFixture f;
  // Makes a request from a staged copy of the bytes, with no signature. The staged file has the
  // same name each time, so a later upload replaces the earlier staged copy but not the stored
  // one.
  auto upload = [&](const std::string& bytes) {
    const std::string staged = f.dir.Write("staged", bytes);
    auto rp = core::RequestedPluginWithMetaFactory().Create(staged, "", bytes);
    EXPECT_TRUE(rp) << rp.error().Text();
    return std::move(*rp);
  };
  const std::string script =
      "#!/bin/sh\nexport ZELK_MOCK_COLLECTOR='{}'\nexec '" + MockCollectorPath() + "' \"$@\"\n";
  auto loaded = f.control->SaveAndLoad("mock", PluginType::kCollector, V("1.0.0"), upload(script));
  ASSERT_TRUE(loaded) << loaded.error()->Error();
  // The permanent path is built from type, name and version, with the dots of the version as
  // dashes: 1.0.0 becomes 1-0-0.
  const std::string stored = f.dir.File("uploaded/collector/mock/1-0-0");
  EXPECT_EQ((*loaded)->PluginPath(), stored);
  EXPECT_EQ(Read(stored), script);

  // The same key again: refused before anything is written.
  auto again = f.control->SaveAndLoad("mock", PluginType::kCollector, V("1.0.0"),
                                      upload(script + "# other bytes\n"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()->Error(),
            "plugin is already loaded, details: map[plugin-name:mock plugin-type:collector "
            "plugin-version:1.0.0]");
  // The second upload had an extra comment line, so equal bytes prove that the refusal came before
  // the save.
  EXPECT_EQ(Read(stored), script);
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}), {}, EmptyTree()).empty());

  // An upload whose load fails is removed again.
  auto broken =
      f.control->SaveAndLoad("broken", PluginType::kCollector, V("1.0.0"), upload("#!/bin/sh\n"));
  // A script with nothing but its first line exits at once without answering as a plugin, so it is
  // saved and then fails to load.
  ASSERT_FALSE(broken);
  EXPECT_FALSE(std::filesystem::exists(f.dir.File("uploaded/collector/broken/1-0-0")));
}

// Runs the mock as a separate program and loads it by address, then subscribes two tasks to it.
TEST(ControlLoadingTest, RemotePluginsAreSubscribedThroughTheirHandshake) {
  ControlFixture f;
  const int port = FreePort();
  auto p = PluginProcess::Start(MockCollectorPath(),
                                {"-stand-alone", "-stand-alone-port", std::to_string(port), "{}"});
  ASSERT_TRUE(p) << p.error().Text();
  // Reading the announced address makes sure the plugin is up before it is contacted. A timeout
  // turns into an empty string and fails the comparison.
  ASSERT_EQ(p->ReadLine(std::chrono::seconds(20)).value_or(""),
            "Preamble URL: 127.0.0.1:" + std::to_string(port));
  // A URI stands where a file path would otherwise go.
  auto rp = core::NewRequestedPlugin("http://127.0.0.1:" + std::to_string(port) + "/", "",
                                     std::nullopt, false);
  ASSERT_TRUE(rp) << rp.error().Text();
  auto loaded = f.control->Load(std::move(*rp));
  ASSERT_TRUE(loaded) << loaded.error()->Error();

  ASSERT_TRUE(
      f.control->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}), {}, EmptyTree()).empty());
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-2", Requested({"/zelk/mock/bar"}), {}, EmptyTree()).empty());
  // One instance serves every task; the tasks are not recorded in its pool.
  EXPECT_EQ(f.Instances("collector/mock/1.0.0"), 1);
  // The load made the first plugin and the first subscription the second. The other task added
  // none, which confirms that it was given the existing instance.
  EXPECT_EQ(f.sink->WithMessage("Available plugin created").size(), 2u);  // the load's, then one
  auto collected = f.control->CollectMetrics("task-2", {});
  ASSERT_TRUE(collected.errors.empty()) << Texts(collected.errors)[0];
  // The second task collects its own metric through the instance that the first task's
  // subscription started.
  EXPECT_EQ(collected.metrics.size(), 1u);
  EXPECT_TRUE(f.control->DetachPlugins("task-1").empty());
  EXPECT_TRUE(f.control->DetachPlugins("task-2").empty());
  f.control->Stop();
}

}  // namespace
}  // namespace zelk::control::v1
