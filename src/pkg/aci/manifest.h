// The image manifest of an App Container image: the JSON document named "manifest" at the root
// of a packaged plugin. The daemon runs the app's exec list; the other sections are kept so a
// caller can show them, and the document itself is kept as read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::aci {

// A name/value pair: labels, annotations and environment variables all have this shape.
struct NameValue {
  std::string name;
  std::string value;
};

struct App {
  // The command and its arguments; the first element is an absolute path inside "rootfs".
  std::vector<std::string> exec;
  std::string user;
  std::string group;
  std::string working_directory;
  std::vector<NameValue> environment;
};

struct ImageManifest {
  std::string ac_kind;     // always "ImageManifest"
  std::string ac_version;  // semantic version of the format the image was written for
  std::string name;        // the image name, an AC identifier such as "example.com/plugin"
  std::vector<NameValue> labels;
  std::optional<App> app;  // an image without an app section has nothing to run
  std::vector<NameValue> annotations;
  // The manifest's JSON text exactly as read, for the sections not modelled above
  // (dependencies, isolators, mount points, ports, ...).
  std::string json;

  // The app's exec list, empty when the image has no app.
  const std::vector<std::string>& Exec() const;
};

// Reads an image manifest and checks it:
//   - the document is a JSON object; known keys have their JSON types;
//   - "acKind" is "ImageManifest";
//   - "acVersion" is present and a semantic version;
//   - "name" is present and an AC identifier (lower-case letters and digits, separated by single
//     characters of "-._~/");
//   - label and annotation names are AC identifiers and not repeated;
//   - when "app" is present: its "exec" list, when not empty, starts with an absolute path and has
//     no empty element; "workingDirectory", when set, is absolute; environment names are set,
//     hold no "=", and are not repeated.
Result<ImageManifest> ParseImageManifest(std::string_view json);

}  // namespace zelk::pkg::aci
