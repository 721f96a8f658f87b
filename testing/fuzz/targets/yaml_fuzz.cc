// YAML to JSON: the document converter and the scalar resolver. What the converter writes must be
// JSON that the system's reader takes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "pkg/yaml/yaml.h"
#include "testing/fuzz/fuzz_support.h"

namespace yaml = zelk::pkg::yaml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);

  auto tree = yaml::ToJSON(text);
  auto written = yaml::ToJSONText(text);
  ZELK_FUZZ_CHECK(tree.has_value() == written.has_value(),
                  "the tree and its text fail or succeed together");
  if (written) {
    auto back = zelk::pkg::json::Parse(*written, {.numbers = zelk::pkg::json::Numbers::kRaw});
    ZELK_FUZZ_CHECK(back.has_value(), "the converter writes JSON the reader takes");
    // JSON is YAML: the written form goes through the converter again.
    (void)yaml::ToJSONText(*written);
  }

  // The scalar resolver on the whole input, plain and quoted, with and without tags.
  (void)yaml::ResolveScalar(text, true);
  (void)yaml::ResolveScalar(text, false);
  for (std::string_view tag : {"!!int", "!!float", "!!bool", "!!null", "!!timestamp", "!!binary",
                               "!!str", "tag:yaml.org,2002:int"}) {
    (void)yaml::ResolveScalar(text, true, tag);
  }
  return 0;
}
