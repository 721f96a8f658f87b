// One line of the Docker Engine's event stream through the client's event reader: an event or
// an error that says it could not read one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/docker/docker.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  auto e = zelk::pkg::docker::ParseEvent(zelk::testing::fuzz::Text(data, size));
  if (!e) {
    ZELK_FUZZ_CHECK(e.error().Text().starts_with("docker: reading an event of the engine: "),
                    "a refused line says it is an event");
  }
  return 0;
}
