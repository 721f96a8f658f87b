#include "core/requested_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "testing/aci/package.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::zelk::testing::support::ReadAll;
using ::zelk::testing::support::TempDir;

constexpr char kHelloSha[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
constexpr char kOtherSha[] = "a3ead5eedad5df82318c51685dbc1c147a36d1ff8584fc82de6b08d0bf63a795";

void Write(const fs::path& p, std::string_view bytes) { testing::aci::WriteFile(p, bytes); }

unsigned ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh folder per test, with TMPDIR pointing into it so unpacked packages land there too.
class RequestedPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "tmp");
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    sink_ = pkg::log::CaptureForTest();
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    SetMaxFileSizeToRead(kDefaultMaxFileSizeToRead);
  }

  TempDir folder_;
  const fs::path dir_{folder_.path()};
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
};

TEST_F(RequestedPluginTest, EmptyAndRemoteRequests) {
  auto empty = NewRequestedPlugin("", "", std::nullopt, true);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Path(), "");
  EXPECT_EQ(HexCheckSum(empty->CheckSum()), std::string(64, '0'));

  auto remote =
      NewRequestedPlugin("http://127.0.0.1:8181/plugin", dir_.string(), std::nullopt, true);
  ASSERT_TRUE(remote) << remote.error().Text();
  EXPECT_EQ(remote->Path(), "");
  ASSERT_TRUE(remote->Uri());
  EXPECT_EQ(remote->Uri()->String(), "http://127.0.0.1:8181/plugin");
  EXPECT_EQ(HexCheckSum(remote->CheckSum()), std::string(64, '0'));
  EXPECT_THAT(Entries(dir_), ElementsAre("tmp"));  // nothing copied

  auto details = remote->Details();
  ASSERT_TRUE(details);
  EXPECT_TRUE((*details)->Uri);
  EXPECT_THAT((*details)->Exec, IsEmpty());
  EXPECT_EQ((*details)->ExecPath, "");
  EXPECT_EQ((*details)->CollectChunkSize, 100);

  // Begins with "http" but is no URL: it is a file path, and there is no such file.
  auto bad = NewRequestedPlugin("http://exa mple/x", "", std::nullopt, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "open http://exa mple/x: no such file or directory");
}

TEST_F(RequestedPluginTest, IsUri) {
  EXPECT_TRUE(IsUri("http://localhost:8181"));
  EXPECT_TRUE(IsUri("https://example.com/p"));
  EXPECT_FALSE(IsUri("ftp://example.com/p"));
  EXPECT_FALSE(IsUri("/opt/plugins/http-plugin"));
  EXPECT_FALSE(IsUri("http://exa mple"));
}

TEST_F(RequestedPluginTest, FileInPlaceAndSignature) {
  fs::path plugin = dir_ / "plugin";
  Write(plugin, "hello\n");

  auto rp = NewRequestedPlugin(plugin.string(), "", std::nullopt, false);
  ASSERT_TRUE(rp) << rp.error().Text();
  EXPECT_EQ(rp->Path(), plugin.string());
  EXPECT_EQ(HexCheckSum(rp->CheckSum()), kHelloSha);

  // No ".asc" beside it: no signature, no error.
  ASSERT_TRUE(rp->ReadSignatureFile());
  EXPECT_EQ(rp->Signature(), "");

  Write(dir_ / "plugin.asc", "-----BEGIN PGP SIGNATURE-----\n");
  ASSERT_TRUE(rp->ReadSignatureFile());
  EXPECT_EQ(rp->Signature(), "-----BEGIN PGP SIGNATURE-----\n");
  auto logged = sink_->WithMessage("Loaded plugin signature");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("signature-file")),
            (dir_ / "plugin.asc").string());

  // An ".asc" that exists but cannot be read.
  fs::remove(dir_ / "plugin.asc");
  fs::create_directory(dir_ / "plugin.asc");
  auto r = rp->ReadSignatureFile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "can't read the signature (" + (dir_ / "plugin.asc").string() +
                                  "): read " + (dir_ / "plugin.asc").string() + ": is a directory");

  auto details = rp->Details();
  ASSERT_TRUE(details);
  EXPECT_FALSE((*details)->IsPackage);
  EXPECT_THAT((*details)->Exec, ElementsAre("plugin"));
  EXPECT_EQ((*details)->ExecPath, dir_.string());
  EXPECT_EQ((*details)->Path, plugin.string());
  EXPECT_EQ(HexCheckSum((*details)->CheckSum), kHelloSha);
  EXPECT_EQ((*details)->Signature, "-----BEGIN PGP SIGNATURE-----\n");
}

TEST_F(RequestedPluginTest, CopyIntoTemporaryFolder) {
  fs::path src = dir_ / "src";
  fs::create_directory(src);
  Write(src / "plugin", "hello\n");
  Write(src / "plugin.asc", "sig");
  fs::path root = dir_ / "root";
  fs::create_directory(root);

  auto rp = NewRequestedPlugin((src / "plugin").string(), root.string(), std::nullopt, true);
  ASSERT_TRUE(rp) << rp.error().Text();
  fs::path copy(rp->Path());
  EXPECT_EQ(copy.parent_path().parent_path(), root);
  EXPECT_THAT(copy.parent_path().filename().string(), StartsWith("zelk-plugin-"));
  EXPECT_EQ(copy.filename(), "plugin");
  EXPECT_EQ(ReadAll(copy), "hello\n");
  EXPECT_EQ(ModeOf(copy), 0700u);
  EXPECT_EQ(ModeOf(copy.parent_path()), 0700u);
  EXPECT_EQ(ReadAll(copy.parent_path() / "plugin.asc"), "sig");
  EXPECT_EQ(HexCheckSum(rp->CheckSum()), kHelloSha);

  // The signature is then read from beside the copy.
  ASSERT_TRUE(rp->ReadSignatureFile());
  EXPECT_EQ(rp->Signature(), "sig");

  // Given bytes win over the file; no ".asc" beside the path is no error.
  auto given = NewRequestedPlugin((dir_ / "upload.bin").string(), root.string(),
                                  std::string_view("other bytes"), true);
  ASSERT_TRUE(given) << given.error().Text();
  EXPECT_EQ(ReadAll(given->Path()), "other bytes");
  EXPECT_EQ(HexCheckSum(given->CheckSum()), kOtherSha);
  EXPECT_THAT(Entries(fs::path(given->Path()).parent_path()), ElementsAre("upload.bin"));
}

TEST_F(RequestedPluginTest, OversizeFileIsRefusedNotCut) {
  fs::path root = dir_ / "root";
  fs::create_directory(root);
  Write(dir_ / "big", "0123456789A");  // 11 bytes
  Write(dir_ / "fits", "0123456789");  // 10 bytes
  SetMaxFileSizeToRead(10);
  EXPECT_EQ(MaxFileSizeToRead(), 10);

  auto big = NewRequestedPlugin((dir_ / "big").string(), root.string(), std::nullopt, true);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "plugin file " + (dir_ / "big").string() +
                                    " is larger than max_file_size_to_read (10 bytes)");
  EXPECT_THAT(Entries(root), IsEmpty());

  auto fits = NewRequestedPlugin((dir_ / "fits").string(), root.string(), std::nullopt, true);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(ReadAll(fits->Path()), "0123456789");

  // The limit is about reading files; uploaded bytes and files used in place are not cut either.
  auto in_place = NewRequestedPlugin((dir_ / "big").string(), "", std::nullopt, false);
  ASSERT_TRUE(in_place) << in_place.error().Text();
}

TEST_F(RequestedPluginTest, FailedCopyRemovesItsFolder) {
  fs::path root = dir_ / "root";
  fs::create_directory(root);
  Write(dir_ / "plugin", "hello\n");
  fs::create_directory(dir_ / "plugin.asc");  // opens, but cannot be read

  auto rp = NewRequestedPlugin((dir_ / "plugin").string(), root.string(), std::nullopt, true);
  ASSERT_FALSE(rp);
  EXPECT_EQ(rp.error().Text(), "read " + (dir_ / "plugin.asc").string() + ": is a directory");
  EXPECT_THAT(Entries(root), IsEmpty());

  // A root that does not exist fails before anything is written.
  auto no_root =
      NewRequestedPlugin((dir_ / "plugin").string(), (dir_ / "nope").string(), "x", true);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().Text(),
            "mkdirtemp " + (dir_ / "nope").string() + "/zelk-plugin-*: no such file or directory");

  auto missing = NewRequestedPlugin((dir_ / "missing").string(), root.string(), std::nullopt, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir_ / "missing").string() + ": no such file or directory");
}

TEST_F(RequestedPluginTest, VerifySecurityChoosesThePair) {
  fs::path plugin = dir_ / "plugin";
  Write(plugin, "hello\n");
  Write(dir_ / "global.crt", "c");
  Write(dir_ / "global.key", "k");
  Write(dir_ / "plugins.crt", "c");
  Write(dir_ / "plugins.key", "k");
  const std::string global_crt = (dir_ / "global.crt").string();
  const std::string global_key = (dir_ / "global.key").string();
  const std::string plugins_crt = (dir_ / "plugins.crt").string();
  const std::string plugins_key = (dir_ / "plugins.key").string();

  auto make = [&] { return NewRequestedPlugin(plugin.string(), "", std::nullopt, false).value(); };

  {  // Without a global pair, TLS stays off whatever else exists.
    auto rp = make();
    ASSERT_TRUE(rp.VerifySecurity("", global_key, "ca", plugins_crt, plugins_key));
    EXPECT_FALSE(rp.TLSEnabled());
    EXPECT_EQ(rp.CertPath(), "");
  }
  {  // Only the configured plugin pair exists: the fallback is logged and used.
    sink_->Clear();
    auto rp = make();
    ASSERT_TRUE(rp.VerifySecurity(global_crt, global_key, "/ca1:/ca2", plugins_crt, plugins_key));
    EXPECT_TRUE(rp.TLSEnabled());
    EXPECT_EQ(rp.CertPath(), plugins_crt);
    EXPECT_EQ(rp.KeyPath(), plugins_key);
    EXPECT_EQ(rp.CACertPaths(), "/ca1:/ca2");
    auto fallback = sink_->WithMessage(
        "Could not find custom crt/key pair for plugin, falling back to global ones");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(pkg::value::Sprint(fallback[0].fields.at("plugin-cert")), plugin.string() + ".crt");
    ASSERT_EQ(sink_->WithMessage("Enabled TLS for plugin").size(), 1u);
  }
  {  // The plugin's own pair beside it wins.
    Write(dir_ / "plugin.crt", "c");
    Write(dir_ / "plugin.key", "k");
    sink_->Clear();
    auto rp = make();
    ASSERT_TRUE(rp.VerifySecurity(global_crt, global_key, "", plugins_crt, plugins_key));
    EXPECT_EQ(rp.CertPath(), plugin.string() + ".crt");
    EXPECT_EQ(rp.KeyPath(), plugin.string() + ".key");
    EXPECT_EQ(rp.CACertPaths(), "");
    EXPECT_FALSE(sink_->Contains(
        "Could not find custom crt/key pair for plugin, falling back to global ones"));
    fs::remove(dir_ / "plugin.crt");
    fs::remove(dir_ / "plugin.key");
  }

  struct Case {
    std::string plugin_crt, plugin_key, error;
  };
  for (const Case& c : std::vector<Case>{
           {"", plugins_key, "no TLS certificate provided"},
           {(dir_ / "none.crt").string(), plugins_key, "TLS certificate file not found"},
           {plugins_crt, "", "no TLS key provided"},
           {plugins_crt, (dir_ / "none.key").string(), "TLS key file not found"},
       }) {
    sink_->Clear();
    auto rp = make();
    auto r = rp.VerifySecurity(global_crt, global_key, "", c.plugin_crt, c.plugin_key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_FALSE(rp.TLSEnabled());
    auto warned = sink_->WithMessage("Could not find crt/key pair for plugin");
    ASSERT_EQ(warned.size(), 1u) << c.error;
    EXPECT_EQ(warned[0].level, pkg::log::Level::kWarning);
  }
}

TEST_F(RequestedPluginTest, SaveBinaryData) {
  fs::path upload = dir_ / "uploaded";
  const auto version = pkg::semverutil::Parse("1.2.3").value();
  const fs::path folder = upload / "collector" / "my-cpu";
  const fs::path file = folder / "1-2-3";

  RequestedPluginWithMetaFactory factory;
  Write(dir_ / "probe", "hello\n");
  auto rp = factory.Create((dir_ / "probe").string(), R"({"meta":1})", "hello\n");
  ASSERT_TRUE(rp) << rp.error().Text();
  EXPECT_EQ(rp->MetaResponse(), R"({"meta":1})");

  auto saved = rp->SaveBinaryData(upload.string(), "my cpu", "collector", version);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->path, file.string());
  EXPECT_TRUE(saved->written);
  EXPECT_EQ(rp->Path(), file.string());
  EXPECT_EQ(ReadAll(file), "hello\n");
  EXPECT_EQ(ModeOf(file), 0700u);
  EXPECT_EQ(ModeOf(folder) & 0700, 0700u);
  EXPECT_EQ(ModeOf(folder) & 0027, 0u);  // 0750 less the creation mask
  EXPECT_EQ(HexCheckSum(rp->CheckSum()), kHelloSha);

  // The bytes were released: saving again keeps the file.
  auto again = rp->SaveBinaryData(upload.string(), "my cpu", "collector", version);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
  EXPECT_EQ(ReadAll(file), "hello\n");

  // The same bytes uploaded again: kept as they are.
  sink_->Clear();
  auto same = factory.Create((dir_ / "probe").string(), "", "hello\n");
  auto same_saved = same->SaveBinaryData(upload.string(), "my cpu", "collector", version);
  ASSERT_TRUE(same_saved);
  EXPECT_FALSE(same_saved->written);
  ASSERT_TRUE(sink_->Contains("skipped creating plugin file"));
}

TEST_F(RequestedPluginTest, UploadReplacesADifferentFileAtomically) {
  fs::path upload = dir_ / "uploaded";
  const auto version = pkg::semverutil::Parse("2.0.0").value();
  const fs::path file = upload / "publisher" / "file" / "2-0-0";
  fs::create_directories(file.parent_path());
  Write(file, "hello\n");  // an older upload of the same name, type and version
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // A reader that has the old file open keeps seeing the old bytes: the new file is renamed in,
  // never written over the old one.
  int old_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);

  Write(dir_ / "probe", "other bytes");
  auto rp = RequestedPluginWithMetaFactory().Create((dir_ / "probe").string(), "", "other bytes");
  ASSERT_TRUE(rp) << rp.error().Text();
  auto saved = rp->SaveBinaryData(upload.string(), "file", "publisher", version);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->written);
  EXPECT_EQ(ReadAll(file), "other bytes");
  EXPECT_EQ(ModeOf(file), 0700u);
  EXPECT_EQ(HexCheckSum(rp->CheckSum()), kOtherSha);
  EXPECT_THAT(Entries(file.parent_path()), ElementsAre("2-0-0"));  // no temporary file left
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  char buf[16] = {};
  EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf), "hello\n");
  ::close(old_fd);

  // Without bytes to save, an existing file stays, and the checksum is the one of that file.
  auto bare = NewRequestedPlugin((dir_ / "probe").string(), "", std::nullopt, false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(HexCheckSum(bare->CheckSum()), kOtherSha);
  Write(file, "hello\n");
  auto kept = bare->SaveBinaryData(upload.string(), "file", "publisher", version);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->written);
  EXPECT_EQ(ReadAll(file), "hello\n");
  EXPECT_EQ(HexCheckSum(bare->CheckSum()), kHelloSha);
}

TEST_F(RequestedPluginTest, SaveBinaryDataFailures) {
  // The type folder's place is taken by a file.
  fs::path upload = dir_ / "uploaded";
  fs::create_directories(upload);
  Write(upload / "collector", "not a folder");
  auto rp = RequestedPluginWithMetaFactory().Create("", "", "bytes");
  ASSERT_TRUE(rp);
  auto saved = rp->SaveBinaryData(upload.string(), "cpu", "collector",
                                  pkg::semverutil::Parse("1.0.0").value());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "mkdir " + (upload / "collector").string() + ": not a directory");
  EXPECT_TRUE(sink_->Contains("error creating dir for uploaded plugins"));
}

class PackageTest : public RequestedPluginTest {
 protected:
  // Leftovers of unpacking land in TMPDIR.
  std::vector<std::string> TmpEntries() { return Entries(dir_ / "tmp"); }
};

TEST_F(PackageTest, PackageIsUnpacked) {
  fs::path pkg = dir_ / "collector.aci";
  Write(pkg, testing::aci::Compress(testing::aci::StandardPackage().Build(),
                                    testing::aci::Compression::kGzip));
  auto rp = NewRequestedPlugin(pkg.string(), "", std::nullopt, false);
  ASSERT_TRUE(rp) << rp.error().Text();

  auto details = rp->Details();
  ASSERT_TRUE(details) << details.error()->Error();
  const Details& d = **details;
  EXPECT_TRUE(d.IsPackage);
  EXPECT_EQ(fs::path(d.ExecPath).filename(), "rootfs");
  EXPECT_EQ(fs::path(d.ExecPath).parent_path().parent_path(), dir_ / "tmp");
  EXPECT_EQ(ReadAll(fs::path(d.ExecPath) / "bin" / "plugin"), "#!/bin/sh\necho hello\n");
  EXPECT_THAT(d.Exec, ElementsAre("/bin/plugin", "--flag"));
  ASSERT_TRUE(d.Manifest);
  EXPECT_EQ(d.Manifest->name, "example.com/test-plugin");
  EXPECT_EQ(d.Path, pkg.string());
  EXPECT_EQ(d.CollectChunkSize, 100);
  // The caller owns the unpacked folder.
  fs::remove_all(fs::path(d.ExecPath).parent_path());
  EXPECT_THAT(TmpEntries(), IsEmpty());
}

TEST_F(PackageTest, ExtensionIsCaseSensitive) {
  fs::path pkg = dir_ / "plugin.ACI";
  Write(pkg, testing::aci::StandardPackage().Build());
  auto details = NewRequestedPlugin(pkg.string(), "", std::nullopt, false)->Details();
  ASSERT_TRUE(details);
  EXPECT_FALSE((*details)->IsPackage);
  EXPECT_THAT((*details)->Exec, ElementsAre("plugin.ACI"));
  EXPECT_THAT(TmpEntries(), IsEmpty());
}

TEST_F(PackageTest, PackageWithoutAppHasNothingToRun) {
  testing::aci::TarBuilder b;
  b.File("manifest",
         R"({"acKind":"ImageManifest","acVersion":"0.8.11","name":"example.com/noapp"})")
      .Dir("rootfs/");
  fs::path pkg = dir_ / "noapp.aci";
  Write(pkg, b.Build());
  auto details = NewRequestedPlugin(pkg.string(), "", std::nullopt, false)->Details();
  ASSERT_TRUE(details) << details.error()->Error();
  EXPECT_TRUE((*details)->IsPackage);
  EXPECT_THAT((*details)->Exec, IsEmpty());
  fs::remove_all(fs::path((*details)->ExecPath).parent_path());
}

TEST_F(PackageTest, FailedUnpackingLeavesNothingBehind) {
  struct Case {
    std::string name;
    testing::aci::TarBuilder tar;
    std::string error_prefix;
  };
  testing::aci::TarBuilder no_manifest;
  no_manifest.Dir("rootfs/").Dir("rootfs/bin/").File("rootfs/bin/plugin", "x");
  testing::aci::TarBuilder escaping = testing::aci::StandardPackage();
  escaping.File("../escaped", "x");
  testing::aci::TarBuilder hardlink = testing::aci::StandardPackage();
  hardlink.Hardlink("rootfs/bin/link", "rootfs/bin/plugin");

  for (auto& c : std::vector<Case>{{"missing manifest", no_manifest, "missing manifest"},
                                   {"entry outside the folder", escaping, ""},
                                   {"hard link", hardlink, "Error untarring file (type: 49)"}}) {
    SCOPED_TRACE(c.name);
    fs::path pkg = dir_ / "broken.aci";
    Write(pkg, testing::aci::Compress(c.tar.Build(), testing::aci::Compression::kGzip));
    auto rp = NewRequestedPlugin(pkg.string(), "", std::nullopt, false);
    ASSERT_TRUE(rp);
    auto details = rp->Details();
    ASSERT_FALSE(details);
    ASSERT_TRUE(details.error());
    EXPECT_THAT(details.error()->Error(), HasSubstr(c.error_prefix));
    EXPECT_THAT(details.error()->Fields(), IsEmpty());
    EXPECT_THAT(TmpEntries(), IsEmpty());
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  }
}

TEST_F(PackageTest, CopiedPackageIsUnpackedFromTheCopy) {
  fs::path root = dir_ / "root";
  fs::create_directory(root);
  fs::path pkg = dir_ / "collector.aci";
  Write(pkg, testing::aci::StandardPackage().Build());
  auto rp = DefaultRequestedPluginFactory().Create(pkg.string(), root.string(), std::nullopt, true);
  ASSERT_TRUE(rp) << rp.error().Text();
  EXPECT_EQ(fs::path(rp->Path()).parent_path().parent_path(), root);
  auto details = rp->Details();
  ASSERT_TRUE(details);
  EXPECT_TRUE((*details)->IsPackage);
  EXPECT_EQ((*details)->Path, rp->Path());
  fs::remove_all(fs::path((*details)->ExecPath).parent_path());
}

}  // namespace
}  // namespace zelk::core
