// Writing plugin files into temporary folders, and safe file-name elements.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace zelk::pkg::fileutils {

// The prefix of the folders WriteFile creates.
inline constexpr std::string_view kTempFolderPrefix = "zelk-plugin-";

struct Written {
  std::string path;    // the file written
  std::string folder;  // the folder it was written in (created or given)
};

// Writes `data` as the file `name` inside `folder` and leaves it with mode 0700.
//
// When `folder` is empty a new folder "zelk-plugin-XXXXXX" (mode 0700) is created under `root`,
// or under $TMPDIR (else /tmp) when `root` is empty too. An existing file is truncated and
// overwritten. A name that leads out of the folder ("../x") is refused. A failure to close the
// file is logged on `lg` and not returned.
Result<Written> WriteFile(std::string_view name, std::string_view root, std::string_view folder,
                          std::string_view data, const log::Entry& lg = log::Entry());

// Reads a whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>". When
// `max_bytes` is not zero, a longer file is refused with "file <path> is larger than <n> bytes"
// instead of being cut short.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 0);

// Replaces every run of blanks and the characters & @ % ? ! ~ = + : . / \ | < > [ ] ' " * by one
// "-", and every run of "-" by one "-": "my plugin.v1" is "my-plugin-v1".
std::string SanitizeFilename(std::string_view name);

}  // namespace zelk::pkg::fileutils
