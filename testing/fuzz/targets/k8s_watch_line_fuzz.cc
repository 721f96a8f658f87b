// One line of a Kubernetes watch stream through the client's line reader, then the object of an
// event through the events collector's encoder: a line is refused or gives a type, and an object
// the encoder takes gives one JSON object that reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/k8s/k8s.h"
#include "plugins/zelk-plugin-logs/k8sevents/k8sevents.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view line = zelk::testing::fuzz::Text(data, size);
  auto ev = zelk::pkg::k8s::ParseWatchLine(line);
  if (!ev) {
    ZELK_FUZZ_CHECK(!ev.error().Text().empty(), "a refused line says why");
    return 0;
  }
  auto text = zelk::plugins::logs::k8sevents::EncodeEvent(ev->object);
  if (!text) {
    ZELK_FUZZ_CHECK(!ev->object.is_object(), "every object is encoded");
    return 0;
  }
  const auto back = nlohmann::json::parse(*text, nullptr, false);
  ZELK_FUZZ_CHECK(back.is_object(), "an encoded event is one JSON object");
  ZELK_FUZZ_CHECK(back.contains("metadata") && back.contains("involvedObject"),
                  "an encoded event always names its metadata and object");
  return 0;
}
