// Unpacking of packaged plugins: App Container images (".aci"), tar archives that are plain or
// compressed with gzip, bzip2 or xz, holding an image manifest named "manifest" and the plugin's
// files under "rootfs".
#pragma once

#include <string>
#include <string_view>

#include "pkg/aci/manifest.h"
#include "pkg/errors/errors.h"

namespace zelk::pkg::aci {

struct Extracted {
  // The "rootfs" folder inside the new temporary folder. The caller owns the temporary folder
  // (the parent of this path) and removes it when done.
  std::string rootfs;
  ImageManifest manifest;
};

// Unpacks the package at `path` into a new folder of mode 0700 under TMPDIR (else /tmp) and reads
// its manifest. The compression is recognised by the file's first bytes; xz data is decompressed
// by the host's xz program found on PATH. Every entry must land inside the new folder and symbolic
// links must point inside it; entries are never written through a link made by an earlier entry.
// On failure nothing is left on disk.
Result<Extracted> Extract(std::string_view path);

}  // namespace zelk::pkg::aci
