/*
 * Turns a metric's element list into text and decides which tag tables apply to it. Both text
 * forms first ask Separator for a character that no value contains, which in the rare case scans
 * each value against a bit mask of candidates. The Add operations copy the elements into a new
 * object, so the source stays as it was. Tag lookup goes the other way: MatchesTagKey splits a key
 * by the key's own first character, not by the separator of the namespace, and CombineAllTags
 * layers the matching entries over a metric's own tags.
 */
#include "core/metric/namespace.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "pkg/stringutils/stringutils.h"

namespace zelk::core::metric {
namespace {

constexpr size_t kCandidateCount = std::size(kSeparatorCandidates);
// One bit per candidate: 20 candidates give 2^20 - 1. The count must stay below 32, or the shift
// leaves the range of uint32_t.
constexpr uint32_t kAllTaken = (uint32_t{1} << kCandidateCount) - 1;

// The candidates as code points, in the same order as kSeparatorCandidates.
constexpr std::array<char32_t, kCandidateCount> kCandidateRunes = {
    U'/', U'|', U'%', U':',      U'-',      U';',      U'_',      U'^',      U'>',      U'<',
    U'+', U'=', U'&', U'\u32BD', U'\u00C4', U'\u5927', U'\u5C0F', U'\u1D79', U'\u260D', U'\u30D2'};

// Bit i is set when candidate i is taken.
uint32_t TakenCandidates(const std::vector<NamespaceElement>& elements) {
  uint32_t taken = 0;
  for (const auto& e : elements) {
    std::string_view v = e.Value;
    while (!v.empty()) {
      size_t size = 1;
      char32_t r = static_cast<unsigned char>(v[0]);
      // An ASCII byte is its own code point; from 0x80 on the decoder supplies the character and
      // its length in bytes, which the step at the end of the loop relies on to move forward.
      if (r >= 0x80) r = pkg::stringutils::DecodeRune(v, size);
      for (size_t i = 0; i < kCandidateCount; ++i) {
        if (kCandidateRunes[i] == r) {
          taken |= uint32_t{1} << i;
          // Nothing more can be learned once all bits are set, so the rest of the text is skipped.
          if (taken == kAllTaken) return taken;
          break;
        }
      }
      v.remove_prefix(size);
    }
  }
  return taken;
}

std::string DynamicItem(const NamespaceElement& e) {
  std::string item;
  // The 3 counts the two brackets and the equals sign.
  item.reserve(e.Name.size() + e.Value.size() + 3);
  item += '[';
  item += e.Name;
  item += '=';
  item += e.Value;
  item += ']';
  return item;
}

// The first whole UTF-8 character of `text` (one byte when it is not valid UTF-8).
std::string_view FirstCharacter(std::string_view text) {
  size_t size = 1;
  // Requires a non-empty `text`; MatchesTagKey returns early for short keys before it calls this.
  if (static_cast<unsigned char>(text[0]) >= 0x80) pkg::stringutils::DecodeRune(text, size);
  return text.substr(0, size);
}

}  // namespace

std::string_view Namespace::Separator() const {
  // The common case: no value holds "/", which is the first candidate. Any byte '/' in UTF-8
  // text is the character "/" itself, so a byte search is exact.
  bool slash = false;
  for (const auto& e : elements_) {
    if (e.Value.find('/') != std::string::npos) {
      slash = true;
      break;
    }
  }
  if (!slash) return kSeparatorCandidates[0];
  // For the values "a/b" and "c|d" bits 0 and 1 are set, so the loop below returns candidate 2,
  // "%".
  uint32_t taken = TakenCandidates(elements_);
  for (size_t i = 0; i < kCandidateCount; ++i) {
    if ((taken & (uint32_t{1} << i)) == 0) return kSeparatorCandidates[i];
  }
  return kSeparatorCandidates[0];
}

std::string Namespace::String() const {
  std::string_view sep = Separator();
  size_t n = sep.size();
  // Counts one separator per element plus the leading one, which is slightly more than needed and
  // avoids regrowth.
  for (const auto& e : elements_) n += e.Value.size() + sep.size();
  std::string text;
  text.reserve(n);
  text += sep;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i > 0) text += sep;
    text += elements_[i].Value;
  }
  return text;
}

std::string Namespace::StringFull() const {
  std::string_view sep = Separator();
  size_t n = sep.size();
  for (const auto& e : elements_) {
    n += e.Value.size() + sep.size();
    if (e.IsDynamic()) n += e.Name.size() + 3;
  }
  std::string text;
  text.reserve(n);
  text += sep;
  for (size_t i = 0; i < elements_.size(); ++i) {
    const auto& e = elements_[i];
    if (i > 0) text += sep;
    if (e.IsDynamic()) {
      text += '[';
      text += e.Name;
      text += '=';
      text += e.Value;
      text += ']';
    } else {
      text += e.Value;
    }
  }
  return text;
}

std::vector<std::string> Namespace::Strings() const {
  std::vector<std::string> out;
  out.reserve(elements_.size());
  for (const auto& e : elements_) out.push_back(e.Value);
  return out;
}

std::vector<std::string> Namespace::StringsFull() const {
  std::vector<std::string> out;
  out.reserve(elements_.size());
  for (const auto& e : elements_) out.push_back(e.IsDynamic() ? DynamicItem(e) : e.Value);
  return out;
}

std::pair<bool, std::vector<int>> Namespace::IsDynamic() const {
  std::vector<int> positions;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (elements_[i].IsDynamic()) positions.push_back(static_cast<int>(i));
  }
  // The braces evaluate from left to right, so the emptiness is read before the vector is moved.
  return {!positions.empty(), std::move(positions)};
}

Namespace Namespace::AddStaticElement(std::string value) const {
  Namespace out;
  out.elements_.reserve(elements_.size() + 1);
  out.elements_.insert(out.elements_.end(), elements_.begin(), elements_.end());
  out.elements_.push_back(NamespaceElement{.Value = std::move(value)});
  return out;
}

Namespace Namespace::AddStaticElements(std::initializer_list<std::string_view> values) const {
  Namespace out;
  out.elements_.reserve(elements_.size() + values.size());
  out.elements_.insert(out.elements_.end(), elements_.begin(), elements_.end());
  for (auto v : values) out.elements_.push_back(NamespaceElement{.Value = std::string(v)});
  return out;
}

Namespace Namespace::AddStaticElements(const std::vector<std::string>& values) const {
  Namespace out;
  out.elements_.reserve(elements_.size() + values.size());
  out.elements_.insert(out.elements_.end(), elements_.begin(), elements_.end());
  for (const auto& v : values) out.elements_.push_back(NamespaceElement{.Value = v});
  return out;
}

Namespace Namespace::AddDynamicElement(std::string name, std::string description) const {
  Namespace out;
  out.elements_.reserve(elements_.size() + 1);
  out.elements_.insert(out.elements_.end(), elements_.begin(), elements_.end());
  out.elements_.push_back(NamespaceElement{
      .Value = "*", .Description = std::move(description), .Name = std::move(name)});
  return out;
}

NamespaceElement Namespace::Element(int position) const {
  // The negative test comes before the cast, which would turn -1 into a huge index.
  if (position < 0 || static_cast<size_t>(position) >= elements_.size()) return {};
  return elements_[static_cast<size_t>(position)];
}

bool MatchesTagKey(std::string_view key, const Namespace& ns) {
  if (key.size() < 2) return true;
  std::string_view sep = FirstCharacter(key);
  std::string_view rest = key;
  // The suffix goes first. When the key is one multi-byte character, this empties `rest`, the
  // prefix test then fails, and one empty part is left to match.
  if (rest.ends_with(sep)) rest.remove_suffix(sep.size());
  if (rest.starts_with(sep)) rest.remove_prefix(sep.size());
  // Walk the parts without collecting them: each must meet the element at its position.
  size_t i = 0;
  while (true) {
    size_t cut = rest.find(sep);
    std::string_view part = rest.substr(0, cut);
    // A pattern with more parts than the namespace has elements does not match. The reverse is
    // fine: "/a/b" matches a, b, c because the walk ends after "b".
    if (i >= ns.size()) return false;
    const std::string& value = ns[i].Value;
    if (part != value && part != "*" && value != "*") return false;
    ++i;
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + sep.size());
  }
}

Tags CombineAllTags(const Namespace& ns, const Tags& own, const TagsByNamespace& first,
                    const TagsByNamespace& second) {
  Tags out = own;
  for (const TagsByNamespace* table : {&first, &second}) {
    for (const auto& [key, tags] : *table) {
      if (!MatchesTagKey(key, ns)) continue;
      // Within one table entries apply in the byte order of their keys, so if "/a" and "/a/b" both
      // match and set the same tag, "/a/b" wins.
      for (const auto& [k, v] : tags) out.insert_or_assign(k, v);
    }
  }
  return out;
}

}  // namespace zelk::core::metric
