#include "scheduler/workflow/metric.h"

namespace zelk::scheduler::workflow {

std::vector<std::string> SplitNamespaceText(std::string_view text) {
  if (text.empty()) return {std::string()};
  const char sep = text.front();
  size_t begin = text.find_first_not_of(sep);
  if (begin == std::string_view::npos) return {std::string()};
  size_t end = text.find_last_not_of(sep) + 1;
  std::string_view body = text.substr(begin, end - begin);
  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    size_t next = body.find(sep, pos);
    parts.emplace_back(body.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return parts;
}

core::metric::Namespace NamespaceFromText(std::string_view text) {
  return core::metric::Namespace().AddStaticElements(SplitNamespaceText(text));
}

}  // namespace zelk::scheduler::workflow
