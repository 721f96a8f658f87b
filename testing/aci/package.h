// Builds packaged-plugin fixtures at test time: tar streams with any entry kinds, names and link
// targets (including ones a safe unpacker must refuse), compressed with gzip, bzip2 or xz.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::testing::aci {

// Writes a ustar archive entry by entry, in the order given.
class TarBuilder {
 public:
  TarBuilder& File(std::string name, std::string content, unsigned mode = 0644);
  TarBuilder& Dir(std::string name);
  TarBuilder& Symlink(std::string name, std::string target);
  TarBuilder& Hardlink(std::string name, std::string target);
  // Any entry with the raw type byte `type` (e.g. '0', '\0', '3', '6').
  TarBuilder& Entry(char type, std::string name, std::string content = "", std::string link = "",
                    unsigned mode = 0644);

  // The archive with its two end-of-archive blocks.
  std::string Build() const;

 private:
  struct Item {
    char type;
    std::string name;
    std::string content;
    std::string link;
    unsigned mode;
  };
  std::vector<Item> items_;
};

enum class Compression { kNone, kGzip, kBzip2, kXz };

// `data` compressed in the given format (in-process; the host's programs are not needed).
// Aborts the test program on failure.
std::string Compress(std::string_view data, Compression compression);

// A valid image manifest running `exec` (an absolute path inside rootfs).
std::string Manifest(std::string_view name = "example.com/test-plugin",
                     std::string_view exec = "/bin/plugin");

// The usual package layout: manifest, rootfs/, rootfs/bin/, rootfs/bin/plugin.
TarBuilder StandardPackage(std::string_view plugin_content = "#!/bin/sh\necho hello\n");

// Writes `bytes` to `path` (created or truncated). Aborts the test program on failure.
void WriteFile(const std::string& path, std::string_view bytes);

}  // namespace zelk::testing::aci
