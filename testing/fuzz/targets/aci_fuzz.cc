// Plugin packages (".aci": tar, plain or compressed) through the unpacker, and image manifests
// through their reader. Each input is written as a package file into a sandbox folder whose
// temporary folder the unpacker uses; afterwards the target checks that the unpacker wrote
// nothing but its one new folder (nothing at all when it failed), that the package file and a
// bystander file beside it are untouched, that the new folder is private, and that every link
// inside it points inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "pkg/aci/aci.h"
#include "pkg/aci/manifest.h"
#include "testing/fuzz/fuzz_support.h"

namespace aci = zelk::pkg::aci;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBystander = "left alone\n";

struct Sandbox {
  fs::path base;     // the sandbox, also the working folder
  fs::path tmp;      // TMPDIR: where the unpacker makes its folder
  fs::path package;  // the input
  fs::path bystander;
};

const Sandbox& TheSandbox() {
  static const Sandbox box = [] {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = std::string(env && *env ? env : "/tmp") + "/zelk-fuzz-aci.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) zelk::testing::fuzz::CheckFailed("mkdtemp", __FILE__, 0);
    Sandbox b{tmpl, fs::path(tmpl) / "tmp", fs::path(tmpl) / "plugin.aci",
              fs::path(tmpl) / "bystander"};
    fs::create_directory(b.tmp);
    std::ofstream(b.bystander) << kBystander;
    // Relative names of the archive resolve here, and the unpacker's folder is made below it.
    fs::current_path(b.base);
    ::setenv("TMPDIR", b.tmp.c_str(), 1);
    // The sandbox goes when the process ends normally (a crash leaves it for a look).
    std::atexit([] { fs::remove_all(TheSandbox().base); });
    return b;
  }();
  return box;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Inside(const fs::path& folder, const fs::path& p) {
  const std::string f = folder.lexically_normal().string();
  const std::string s = p.lexically_normal().string();
  return s == f || (s.size() > f.size() && s.starts_with(f) && s[f.size()] == '/');
}

void CheckFolder(const fs::path& folder) {
  struct stat st {};
  ZELK_FUZZ_CHECK(::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode),
                  "the unpacker's folder is a folder");
  ZELK_FUZZ_CHECK((st.st_mode & 077) == 0, "the unpacker's folder is private");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink()) continue;
    fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) break;
    if (target.is_relative()) target = it->path().parent_path() / target;
    ZELK_FUZZ_CHECK(Inside(folder, target), "every link points inside the unpacked folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view bytes = zelk::testing::fuzz::Text(data, size);
  const Sandbox& box = TheSandbox();

  // The manifest reader on the input as it is.
  (void)aci::ParseImageManifest(bytes);

  {
    std::ofstream out(box.package, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto extracted = aci::Extract(box.package.string());

  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(box.base)) top.insert(e.path().filename());
  ZELK_FUZZ_CHECK(top == (std::set<std::string>{"bystander", "plugin.aci", "tmp"}),
                  "nothing is written beside the unpacker's folder");
  ZELK_FUZZ_CHECK(ReadAll(box.bystander) == kBystander, "the bystander is untouched");
  ZELK_FUZZ_CHECK(ReadAll(box.package) == bytes, "the package is untouched");

  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(box.tmp)) made.push_back(e.path());
  if (extracted) {
    ZELK_FUZZ_CHECK(made.size() == 1, "a package unpacks into one new folder");
    ZELK_FUZZ_CHECK(fs::path(extracted->rootfs).parent_path() == made[0],
                    "rootfs is inside the new folder");
    CheckFolder(made[0]);
    (void)extracted->manifest.Exec();
  } else {
    ZELK_FUZZ_CHECK(made.empty(), "a failed package leaves nothing behind");
  }
  for (const auto& p : made) fs::remove_all(p);
  return 0;
}
