// Metric namespaces: namespaces built from outside element texts, their text forms, the metric
// texts of manifests read back into namespaces, and the namespace keys of tag tables. The input
// is lines: every line is an element ("[name=value]" makes a dynamic one), a tag-table key and a
// metric text at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/metric/namespace.h"
#include "scheduler/workflow/metric.h"
#include "testing/fuzz/fuzz_support.h"

namespace metric = zelk::core::metric;
namespace workflow = zelk::scheduler::workflow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
    if (lines.size() >= 64) break;
  }

  std::vector<metric::NamespaceElement> elements;
  for (std::string_view line : lines) {
    metric::NamespaceElement e;
    const size_t eq = line.find('=');
    if (line.size() > 2 && line.front() == '[' && line.back() == ']' && eq != line.npos) {
      e.Name.assign(line.begin() + 1, line.begin() + static_cast<std::ptrdiff_t>(eq));
      e.Value = "*";
    } else {
      e.Value.assign(line.begin(), line.end());
    }
    elements.push_back(std::move(e));
  }
  const metric::Namespace ns(std::move(elements));
  const std::string plain = ns.String();
  const std::string full = ns.StringFull();
  const std::vector<std::string> values = ns.Strings();
  (void)ns.StringsFull();
  (void)ns.IsDynamic();
  (void)ns.Element(static_cast<int>(size % 80) - 8);
  const std::string_view sep = ns.Separator();
  ZELK_FUZZ_CHECK(plain.starts_with(sep), "a namespace text begins with its separator");

  // A namespace whose values are not empty and hold no separator reads back from its text, also
  // when every one-byte separator is taken and the separator takes several bytes.
  bool separable = !values.empty();
  for (const std::string& v : values) {
    if (v.empty() || v.find(sep) != std::string::npos) separable = false;
  }
  if (separable) {
    ZELK_FUZZ_CHECK(workflow::SplitNamespaceText(plain) == values,
                    "a namespace text splits into its values");
  }

  metric::TagsByNamespace first;
  metric::TagsByNamespace second;
  for (std::string_view line : lines) {
    (void)metric::MatchesTagKey(line, ns);
    (void)workflow::NamespaceFromText(line);
    first[std::string(line)]["k"] = std::string(line);
    second[std::string(line.substr(0, line.size() / 2))]["k2"] = "v";
  }
  (void)metric::MatchesTagKey(plain, ns);
  (void)metric::MatchesTagKey(full, ns);
  (void)metric::CombineAllTags(ns, {{"own", "x"}}, first, second);
  return 0;
}
