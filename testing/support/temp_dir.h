// A temporary folder for one test, removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zelk::testing::support {

// A fresh folder below the temporary folder ($TMPDIR, else /tmp). `path()` is a string because
// tests mostly glue names onto it and hand it to code that takes strings.
class TempDir {
 public:
  // Throws std::runtime_error when the folder cannot be made: an empty path would leave the test
  // writing into the working folder and the destructor removing from there.
  TempDir() {
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    std::string tmpl = (parent / "zelk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder in " + parent.string() + ": " +
                               std::strerror(errno));
    }
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    OpenUp(path_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder; nothing is created.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `data` to `name` inside the folder and returns its path; throws when that fails.
  std::string Write(std::string_view name, std::string_view data) const {
    std::string p = File(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p);
    return p;
  }
  // Makes the folder `name` (and its parents) inside the folder and returns its path.
  std::string Mkdir(std::string_view name) const {
    std::string p = File(name);
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  // Tests take access away from folders to see how code copes; give it back so that everything
  // below can be listed and removed. Links are not followed.
  static void OpenUp(const std::filesystem::path& dir, std::error_code& ec) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) OpenUp(it->path(), ec);
      ec.clear();
    }
  }

  std::string path_;
};

}  // namespace zelk::testing::support
