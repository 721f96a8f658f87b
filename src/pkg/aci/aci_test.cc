/*
 * Builds small packages in memory, writes them to disk, runs Extract on them and checks the
 * returned paths, error texts, debug line and files left on disk. ExtractTest points TMPDIR at a
 * folder inside the test's own work folder, so whatever Extract makes or forgets shows up there.
 * The two parameterised suites run one body over the compression kinds and over a table of
 * packages that must be refused. Tests that change the environment or the current directory put it
 * back before checking results, because both belong to the whole process.
 */
#include "pkg/aci/aci.h"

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

namespace zelk::pkg::aci {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelk::testing::aci::Compress;
using zelk::testing::aci::Compression;
using zelk::testing::aci::Manifest;
using zelk::testing::aci::StandardPackage;
using zelk::testing::aci::TarBuilder;
using zelk::testing::aci::WriteFile;
using ::zelk::testing::support::ReadAll;
using ::zelk::testing::support::TempDir;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // The old value must be read before setenv runs, and it is copied because setenv may invalidate
  // the pointer that getenv returned. Only the pointer to the name is kept, so the name must
  // outlive this object; string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty old_ means the variable was not set at all, which differs from being set to an
    // empty string, so it is unset again.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Uses lstat, so a symbolic link would report its own mode instead of its target's. The mask drops
// the file type bits and keeps the permissions with setuid, setgid and sticky, so 0700 can be
// compared directly.
unsigned ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every test gets its own TMPDIR ("<work>/tmp", where packages are unpacked) inside a private
// work folder, so it can see exactly what was written and what was left behind.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before any test calls Extract, which makes its own folder inside it.
    tmp_ = work_ / "tmp";
    fs::create_directory(tmp_);
    tmpdir_.emplace("TMPDIR", tmp_.string());
    sink_ = log::CaptureForTest();
  }
  void TearDown() override { tmpdir_.reset(); }

  // Writes into the work folder and not into tmp_, so the package itself never counts as a
  // leftover. Calls with the same name share one path, so a test needing two packages at once must
  // pass different names.
  std::string Package(const TarBuilder& b, Compression c = Compression::kGzip,
                      const std::string& name = "plugin.aci") {
    std::string path = (work_ / name).string();
    WriteFile(path, Compress(b.Build(), c));
    return path;
  }

  // Lists only the direct children of tmp_. That is enough, since each unpacking makes its folder
  // directly there.
  std::vector<fs::path> Leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  // Must stay declared before work_, whose initialiser calls folder_.path(); members are
  // initialised in declaration order.
  TempDir folder_;
  const fs::path work_{folder_.path()};
  fs::path tmp_;
  // Optional because the value depends on tmp_, which is filled in only in SetUp, and so that
  // TearDown can restore TMPDIR at a chosen moment.
  std::optional<ScopedEnv> tmpdir_;
  std::shared_ptr<log::MemorySink> sink_;
};

class CompressionTest : public ExtractTest, public ::testing::WithParamInterface<Compression> {};

TEST_P(CompressionTest, UnpacksIntoNewPrivateFolder) {
  std::string pkg = Package(StandardPackage("#!/bin/sh\necho hi\n"), GetParam());

  auto got = Extract(pkg);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  fs::path rootfs = got->rootfs;
  fs::path folder = rootfs.parent_path();
  EXPECT_EQ(rootfs.filename(), "rootfs");
  EXPECT_EQ(folder.parent_path(), tmp_);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ReadAll(rootfs / "bin/plugin"), "#!/bin/sh\necho hi\n");
  // Permissions come from Extract and not from the archive entry.
  EXPECT_EQ(ModeOf(rootfs / "bin/plugin"), 0755u);  // the archive said 0600
  EXPECT_EQ(ReadAll(folder / "manifest"), Manifest());
  EXPECT_EQ(got->manifest.name, "example.com/test-plugin");
  EXPECT_THAT(got->manifest.Exec(), ::testing::ElementsAre("/bin/plugin", "--flag"));

  auto logged = sink_->WithMessage("Extracting archive to temporary directory");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::kDebug);
  // The logged directory is the temporary folder itself, not rootfs. BadPackageTest depends on
  // this to learn the name of a folder that is already gone.
  EXPECT_EQ(logged[0].fields.at("directory").AsString(), folder.string());
  EXPECT_EQ(logged[0].fields.at("_module").AsString(), "aci");
}

INSTANTIATE_TEST_SUITE_P(AllKinds, CompressionTest,
                         ::testing::Values(Compression::kNone, Compression::kGzip,
                                           Compression::kBzip2, Compression::kXz),
                         [](const auto& info) {
                           // The returned text becomes part of the test name, so each must be
                           // unique and made of letters, digits or underscores.
                           switch (info.param) {
                             case Compression::kNone:
                               return "tar";
                             case Compression::kGzip:
                               return "gzip";
                             case Compression::kBzip2:
                               return "bzip2";
                             case Compression::kXz:
                               return "xz";
                           }
                           // Reached only by a value outside the cases above; without it the
                           // lambda could end without returning.
                           return "unknown";
                         });

TEST_F(ExtractTest, TwoCallsGiveTwoFolders) {
  std::string pkg = Package(StandardPackage());
  auto a = Extract(pkg);
  auto b = Extract(pkg);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->rootfs, b->rootfs);
  EXPECT_TRUE(fs::exists(fs::path(a->rootfs) / "bin/plugin"));
  EXPECT_TRUE(fs::exists(fs::path(b->rootfs) / "bin/plugin"));
}

TEST_F(ExtractTest, AcceptsDotPrefixedAbsoluteAndOldStyleEntries) {
  TarBuilder b;
  // Names are cleaned before use: "rootfs/a//b/../c/" becomes rootfs/a/c, and "/rootfs/abs" is
  // taken relative to the new folder. Link targets count from the link's own folder: from
  // rootfs/a/c, three steps up pass rootfs/a and rootfs and reach the new folder, so the last link
  // means its manifest.
  b.Dir("./")
      .File("./manifest", Manifest())
      .Entry('\0', "rootfs/", "")            // old-style directory
      .Entry('\0', "rootfs/old", "v7 file")  // old-style regular file
      .File("/rootfs/abs", "lands inside")
      .Dir("rootfs/a//b/../c/")
      .Symlink("rootfs/link", "old")
      .Symlink("rootfs/a/c/up", "../../../manifest");
  auto got = Extract(Package(b));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  fs::path rootfs = got->rootfs;
  fs::path folder = rootfs.parent_path();
  EXPECT_EQ(ReadAll(rootfs / "old"), "v7 file");
  EXPECT_EQ(ReadAll(rootfs / "abs"), "lands inside");
  EXPECT_TRUE(fs::is_directory(rootfs / "a/c"));
  // The "b/.." pair cancels out in the text of the name, so b is never created.
  EXPECT_FALSE(fs::exists(rootfs / "a/b"));
  // Links are made absolute inside the folder.
  EXPECT_EQ(fs::read_symlink(rootfs / "link"), rootfs / "old");
  EXPECT_EQ(fs::read_symlink(rootfs / "a/c/up"), folder / "manifest");
}

// The cases fill this by position, so the order of the fields matters.
struct BadPackage {
  // Used as the test name suffix, so it must be unique and hold no spaces or punctuation.
  std::string name;
  TarBuilder tar;
  // The error text, with "{dir}" standing for the package's folder.
  std::string want_prefix;
  // "tmp/x" lies beside the unpacked folder and "x" one level higher. The default lets cases with
  // no escaping path leave it out.
  std::vector<std::string> must_not_exist = {};  // relative to the work folder
};

// Found by GoogleTest through the argument's namespace, so failures show the case name instead of
// the raw bytes of the struct.
void PrintTo(const BadPackage& c, std::ostream* os) { *os << c.name; }

class BadPackageTest : public ExtractTest, public ::testing::WithParamInterface<BadPackage> {};

TEST_P(BadPackageTest, FailsAndLeavesNothingBehind) {
  const BadPackage& c = GetParam();
  auto got = Extract(Package(c.tar));
  ASSERT_FALSE(got.has_value());

  // The folder that was made (and removed) is the one the debug line named.
  auto logged = sink_->WithMessage("Extracting archive to temporary directory");
  ASSERT_EQ(logged.size(), 1u);
  std::string dir = logged[0].fields.at("directory").AsString();
  std::string want = c.want_prefix;
  // Replaces the five characters of "{dir}" until none remain, so "{dir}/alias" with the folder
  // /t/a becomes "/t/a/alias". The loop ends because the folder name does not itself contain
  // "{dir}".
  for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir);
  // Only the start is compared, so a case may stop before the underlying cause, as the ones ending
  // in a newline do.
  EXPECT_THAT(got.error().Text(), StartsWith(want));

  // The streamed front() is evaluated only when the check fails, and then the list has at least
  // one element.
  EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
  for (const std::string& rel : c.must_not_exist) {
    // symlink_status does not follow links, so even a dangling link left at that path is noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / rel))) << rel;
  }
}

// The types in the messages are character codes: '3' prints as 51. Names appear cleaned, so
// "rootfs/../../../x" is reported as "../../x"; from the new folder that is the work folder's x,
// which the case then looks for. In the cases that go through a link, the link itself is accepted
// and the later entry is what fails. The manifest cases fail after the folder was made, so they
// also test its removal.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPackageTest,
    ::testing::Values(
        BadPackage{"FileBeforeItsDirectory",
                   TarBuilder().File("manifest", Manifest()).File("rootfs/bin/plugin", "x"),
                   "Error creating file: {dir}/rootfs/bin/plugin\nopen {dir}/rootfs/bin/plugin: "
                   "no such file or directory"},
        BadPackage{"HardLink",
                   TarBuilder().File("manifest", Manifest()).Hardlink("rootfs2", "manifest"),
                   "Error untarring file (type: 49): rootfs2"},
        BadPackage{"CharacterDevice",
                   TarBuilder().File("manifest", Manifest()).Entry('3', "rootfs/tty"),
                   "Error untarring file (type: 51): rootfs/tty"},
        BadPackage{"Fifo", TarBuilder().File("manifest", Manifest()).Entry('6', "fifo"),
                   "Error untarring file (type: 54): fifo"},
        BadPackage{"ParentEntry",
                   TarBuilder().File("manifest", Manifest()).File("../x", "evil"),
                   "Error untarring file: ../x\n",
                   {"tmp/x", "x"}},
        BadPackage{"DeepParentEntry",
                   TarBuilder().Dir("rootfs/").File("rootfs/../../../x", "evil"),
                   "Error untarring file: ../../x\n",
                   {"x"}},
        BadPackage{"ParentDirectoryEntry",
                   TarBuilder().Dir("../d/"),
                   "Error untarring file: ../d\n",
                   {"tmp/d"}},
        BadPackage{"ParentSymlinkEntry",
                   TarBuilder().Symlink("../l", "manifest"),
                   "Error untarring file: ../l\n",
                   {"tmp/l"}},
        BadPackage{"SymlinkLeadingOut",
                   TarBuilder().Dir("rootfs/").Symlink("rootfs/out", "../../.."),
                   "Error creating symlink: name: rootfs/out Linkname: ../../.. \n"},
        BadPackage{"SymlinkThenFileThroughIt",
                   TarBuilder()
                       .Dir("rootfs/")
                       .Symlink("rootfs/lib", "..")  // points at the folder itself: allowed
                       .File("rootfs/lib/manifest", "overwrite"),
                   "Error creating file: {dir}/rootfs/lib/manifest\nopen "
                   "{dir}/rootfs/lib/manifest: {dir}/rootfs/lib is a symbolic link"},
        BadPackage{"FileOverSymlink",
                   TarBuilder()
                       .File("manifest", Manifest())
                       .Symlink("alias", "manifest")
                       .File("alias", "overwrite"),
                   "Error creating file: {dir}/alias\nopen {dir}/alias: is a symbolic link"},
        BadPackage{"DirectoryThroughSymlink",
                   TarBuilder().Dir("rootfs/").Symlink("rootfs/l", ".").Dir("rootfs/l/sub/"),
                   "Error making directory: {dir}/rootfs/l/sub\nmkdir {dir}/rootfs/l/sub: "
                   "{dir}/rootfs/l is a symbolic link"},
        BadPackage{"SymlinkThroughSymlink",
                   TarBuilder().Dir("rootfs/").Symlink("rootfs/l", ".").Symlink("rootfs/l/m", "."),
                   "Error creating symlink: name: rootfs/l/m Linkname: . \nsymlink "
                   "{dir}/rootfs/l {dir}/rootfs/l/m: {dir}/rootfs/l is a symbolic link"},
        BadPackage{"MissingManifest", TarBuilder().Dir("rootfs/").File("rootfs/plugin", "x"),
                   "missing manifest"},
        BadPackage{"BrokenManifest", TarBuilder().File("manifest", "{not json"),
                   "image manifest: "},
        BadPackage{"ManifestOfWrongKind",
                   TarBuilder().File("manifest", R"({"acKind":"PodManifest"})"),
                   "image manifest: missing or bad acKind"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExtractTest, NothingIsWrittenOutsideByEscapingEntries) {
  // A link that stays inside, followed by entries that would leave through it, and a plain
  // escape; none of them may touch the work folder.
  TarBuilder b;
  b.File("manifest", Manifest())
      .Dir("rootfs/")
      .Symlink("rootfs/up", "../..")
      .File("rootfs/up/escaped", "evil");
  // No error text is fixed here; what counts is the effect on disk, whichever entry is refused.
  ASSERT_FALSE(Extract(Package(b)).has_value());
  EXPECT_FALSE(fs::exists(work_ / "escaped"));
  EXPECT_FALSE(fs::exists(tmp_ / "escaped"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ExtractTest, RecognisesTheFileTypeByItsFirstBytes) {
  struct Case {
    std::string name;
    // Contents with zero bytes are built with an explicit length, as a plain literal would end at
    // the first one. The "\x7f" stands apart from "ELF" because the hex escape would otherwise
    // swallow the E.
    std::string content;
    std::string want;
  } cases[] = {
      {"text", "just some words\nin a file\n", "no type returned from DetectFileType?"},
      {"empty", "", "no type returned from DetectFileType?"},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       "error: unknown image filetype"},
      {"html", "<html><body>not a package</body></html>", "error: unknown image filetype"},
      {"zip", std::string("PK\x03\x04\x14\0", 6), "error: unknown image filetype"},
  };
  for (const Case& c : cases) {
    std::string path = (work_ / c.name).string();
    WriteFile(path, c.content);
    auto got = Extract(path);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(Leftovers().empty());
  // No debug line means the refusal comes before unpacking begins.
  EXPECT_FALSE(sink_->Contains("Extracting archive to temporary directory"));
}

TEST_F(ExtractTest, CompressedDataThatIsNotTarFailsWhileIterating) {
  for (Compression c : {Compression::kGzip, Compression::kBzip2, Compression::kXz}) {
    std::string path = (work_ / "notar").string();
    // The compressed data is valid, so the type check passes and the failure comes from the tar
    // reader. The 4096 bytes fill eight tar blocks of 512, so the first header is complete but
    // wrong, not short.
    WriteFile(path, Compress(std::string(4096, 'z'), c));
    auto got = Extract(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith("Error iterating through tar file\n"));
  }
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ExtractTest, TruncatedXzReportsTheProgramsFailure) {
  // Big enough that xz has to stop in the middle of the plugin's data.
  std::string big;
  // The changing line number keeps the text from compressing to almost nothing, so half of the xz
  // data still reaches into the plugin.
  for (int i = 0; big.size() < (1 << 20); ++i) big += fmt::format("line {} of the plugin\n", i);
  std::string xz = Compress(StandardPackage(big).Build(), Compression::kXz);
  std::string path = (work_ / "cut.aci").string();
  // The first half keeps the leading bytes, so the file is still recognised as xz.
  WriteFile(path, xz.substr(0, xz.size() / 2));
  auto got = Extract(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("Error copying file: "));
  EXPECT_THAT(got.error().Text(), HasSubstr("/rootfs/bin/plugin\nexit status 1"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ExtractTest, RelativeTmpdirStillGivesAbsoluteFolderAndLinks) {
  std::string pkg = Package(TarBuilder(StandardPackage()).Symlink("rootfs/bin/alias", "plugin"));
  fs::path old_cwd = fs::current_path();
  fs::current_path(work_);
  // The lambda limits the relative TMPDIR to this one call. The current directory is also restored
  // before the first ASSERT, which would return early and leave later tests in the wrong folder.
  auto got = [&] {
    ScopedEnv tmpdir("TMPDIR", "tmp");
    return Extract(pkg);
  }();
  fs::current_path(old_cwd);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  fs::path rootfs = got->rootfs;
  EXPECT_TRUE(rootfs.is_absolute());
  // Both sides are made canonical because the current directory may be reported with symbolic
  // links resolved, giving a different spelling of the same folder.
  EXPECT_EQ(fs::canonical(rootfs.parent_path().parent_path()), fs::canonical(tmp_));
  EXPECT_EQ(fs::read_symlink(rootfs / "bin/alias"), rootfs / "bin/plugin");
}

TEST_F(ExtractTest, MissingPackageFile) {
  std::string path = (work_ / "absent.aci").string();
  auto got = Extract(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "open " + path + ": no such file or directory");
}

TEST_F(ExtractTest, XzProgramMustBeOnPath) {
  std::string pkg = Package(StandardPackage(), Compression::kXz);
  fs::create_directory(work_ / "empty-bin");
  {
    // The package was built beforehand, so only Extract sees the changed PATH.
    ScopedEnv path("PATH", (work_ / "empty-bin").string());
    auto got = Extract(pkg);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "couldn't find xz executable: exec: \"xz\": executable file not found in $PATH");
  }
  {
    ScopedEnv path("PATH", "");
    auto got = Extract(pkg);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr("executable file not found in $PATH"));
  }
  // Must come before the last call, whose success leaves a folder in tmp_.
  EXPECT_TRUE(Leftovers().empty());
  // Gzip and bzip2 do not need any program.
  ScopedEnv path("PATH", (work_ / "empty-bin").string());
  EXPECT_TRUE(Extract(Package(StandardPackage(), Compression::kBzip2)).has_value());
}

TEST_F(ExtractTest, XzFoundOnlyInARelativePathFolderIsNotRun) {
  std::string pkg = Package(StandardPackage(), Compression::kXz);
  fs::path bin = work_ / "bin";
  fs::create_directory(bin);
  fs::create_symlink("/usr/bin/xz", bin / "xz");
  fs::path old_cwd = fs::current_path();
  // Makes the PATH entry "bin" lead to the folder holding the xz link. The error therefore differs
  // from the not-found one: the program is located but refused.
  fs::current_path(work_);
  auto got = [&] {
    ScopedEnv path("PATH", "bin");
    return Extract(pkg);
  }();
  fs::current_path(old_cwd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "couldn't find xz executable: exec: \"xz\": cannot run executable found relative to "
            "current directory");
}

}  // namespace
}  // namespace zelk::pkg::aci
