// The metric selector grammar of plugin library v2: namespace texts parsed in both modes, rules of
// a definition tree and of a filter tree bound to it, the searches, and the direct match of a
// namespace against a filter. The input is lines whose first byte says what the rest is:
//   d  a definition rule        f  a filter rule
//   v  a text both trees search (whole and partial, and as a metric to add)
//   m  "<namespace> <filter>" for MatchNsToFilter
// and any other line is parsed in both modes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/fuzz/fuzz_support.h"
#include "zelk-plugin-lib/v2/internal/metrictree/namespace.h"
#include "zelk-plugin-lib/v2/internal/metrictree/tree.h"

namespace mt = zelk::plugin_lib::v2::internal::metrictree;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  auto defs = mt::NewMetricDefinition();
  auto filters = mt::NewMetricFilter(defs);
  auto loose = mt::NewMetricDefinition();
  loose->AllowValuesAtAnyNamespaceLevel();
  loose->AllowAddingUndefinedMetrics();

  size_t lines = 0;
  for (size_t start = 0; start < text.size() && lines < 64; ++lines) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    start = lf + 1;
    if (line.empty()) continue;
    const char op = line.front();
    const std::string_view rest = line.substr(1);
    switch (op) {
      case 'd': {
        const size_t before = defs->ListRules().size();
        if (!defs->AddRule(rest)) {
          ZELK_FUZZ_CHECK(defs->ListRules().size() == before, "a failed rule leaves the tree");
        }
        (void)loose->AddRule(rest);
        break;
      }
      case 'f': {
        const size_t before = filters->ListRules().size();
        if (!filters->AddRule(rest)) {
          ZELK_FUZZ_CHECK(filters->ListRules().size() == before, "a failed rule leaves the tree");
        }
        break;
      }
      case 'v':
        for (const auto* tree : {defs.get(), filters.get(), loose.get()}) {
          (void)tree->IsValid(rest);
          (void)tree->IsPartiallyValid(rest);
          (void)tree->IsUsableForAddition(rest, true);
          (void)tree->IsUsableForAddition(rest, false);
        }
        break;
      case 'm': {
        const size_t space = rest.find(' ');
        if (space != std::string_view::npos) {
          (void)mt::MatchNsToFilter(rest.substr(0, space), rest.substr(space + 1));
        }
        break;
      }
      default:
        for (bool filter : {false, true}) {
          if (auto ns = mt::ParseNamespace(line, filter)) {
            (void)ns->IsUsableForDefinition(mt::kDefaultConstraints);
            (void)ns->IsUsableForAddition(mt::kDefaultConstraints, true, true);
            (void)ns->IsUsableForFiltering(true);
            (void)ns->IsUsableForFiltering(false);
          }
        }
        break;
    }
  }
  (void)defs->ListRules();
  (void)filters->ListRules();
  (void)loose->ListRules();
  return 0;
}
