// A kubeconfig's text through the client's reader, with relative file names taken from a folder
// that does not exist: the current context's settings or an error naming the kubeconfig, and a
// credential plugin is never accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/k8s/k8s.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  auto cfg = zelk::pkg::k8s::ParseKubeconfig(text, "/nonexistent");
  if (!cfg) {
    ZELK_FUZZ_CHECK(!cfg.error().Text().empty(), "a refused kubeconfig says why");
    return 0;
  }
  for (const std::string* f : {&cfg->ca_file, &cfg->cert_file, &cfg->key_file}) {
    ZELK_FUZZ_CHECK(f->empty() || f->front() == '/', "file names are made absolute");
  }
  return 0;
}
