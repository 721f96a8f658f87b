#include "scheduler/workflow/metric.h"

#include "pkg/stringutils/stringutils.h"

namespace zelk::scheduler::workflow {

std::vector<std::string> SplitNamespaceText(std::string_view text) {
  if (text.empty()) return {std::string()};
  // The separator is the whole first character, also when it takes several bytes.
  size_t width = 1;
  if (static_cast<unsigned char>(text[0]) >= 0x80) pkg::stringutils::DecodeRune(text, width);
  const std::string_view sep = text.substr(0, width);
  std::string_view body = text;
  while (body.starts_with(sep)) body.remove_prefix(width);
  while (body.ends_with(sep)) body.remove_suffix(width);
  if (body.empty()) return {std::string()};
  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    size_t next = body.find(sep, pos);
    parts.emplace_back(body.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + width;
  }
  return parts;
}

core::metric::Namespace NamespaceFromText(std::string_view text) {
  return core::metric::Namespace().AddStaticElements(SplitNamespaceText(text));
}

}  // namespace zelk::scheduler::workflow
