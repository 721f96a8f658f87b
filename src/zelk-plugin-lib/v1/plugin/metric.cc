#include "zelk-plugin-lib/v1/plugin/metric.h"

#include <array>
#include <cmath>

#include "pkg/stringutils/stringutils.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

using pkg::value::Value;

constexpr std::array<std::string_view, 20> kCandidates = {
    "/", "|", "%", ":",      "-",      ";",      "_",      "^",      ">",      "<",
    "+", "=", "&", "\u32BD", "\u00C4", "\u5927", "\u5C0F", "\u1D79", "\u260D", "\u30D2"};
constexpr std::array<char32_t, 20> kCandidateRunes = {
    U'/', U'|', U'%', U':',      U'-',      U';',      U'_',      U'^',      U'>',      U'<',
    U'+', U'=', U'&', U'\u32BD', U'\u00C4', U'\u5927', U'\u5C0F', U'\u1D79', U'\u260D', U'\u30D2'};
constexpr uint32_t kAllTaken = (uint32_t{1} << kCandidates.size()) - 1;

// The candidate bit of each ASCII byte (0 for none): most elements are plain ASCII, and a
// lookup per byte keeps the separator's search off the list of candidates.
constexpr std::array<uint32_t, 128> kAsciiCandidateBits = [] {
  std::array<uint32_t, 128> bits{};
  for (size_t i = 0; i < kCandidateRunes.size(); ++i) {
    if (kCandidateRunes[i] < 0x80) bits[kCandidateRunes[i]] = uint32_t{1} << i;
  }
  return bits;
}();
constexpr std::string_view kLastResort = "\U0001F422";

// The short form of a float32: the fewest digits that read back as the same 32-bit float.
std::string Float32Text(float f) {
  if (!std::isfinite(f)) return ShortFloat(f);
  return pkg::value::FormatFloat(f, 'g', -1, 32);
}

}  // namespace

std::string ShortFloat(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return pkg::value::FormatFloat(f, 'g', -1);
}

Namespace Namespace::AddDynamicElement(std::string name, std::string description) const {
  Namespace out = *this;
  out.elements_.push_back(NamespaceElement{
      .Value = "*", .Description = std::move(description), .Name = std::move(name)});
  return out;
}

Namespace Namespace::AddStaticElement(std::string value) const {
  Namespace out = *this;
  out.elements_.push_back(NamespaceElement{.Value = std::move(value)});
  return out;
}

Namespace Namespace::AddStaticElements(const std::vector<std::string>& values) const {
  Namespace out = *this;
  out.elements_.reserve(out.elements_.size() + values.size());
  for (const auto& v : values) out.elements_.push_back(NamespaceElement{.Value = v});
  return out;
}

NamespaceElement Namespace::Element(int64_t index) const {
  if (index < 0 || static_cast<uint64_t>(index) >= elements_.size()) return NamespaceElement{};
  return elements_[static_cast<size_t>(index)];
}

std::pair<bool, std::vector<int>> Namespace::IsDynamic() const {
  std::vector<int> positions;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (elements_[i].IsDynamic()) positions.push_back(static_cast<int>(i));
  }
  return {!positions.empty(), std::move(positions)};
}

std::string_view Namespace::Separator() const {
  uint32_t taken = 0;
  for (const auto& e : elements_) {
    std::string_view v = e.Value;
    while (!v.empty()) {
      const unsigned char c = static_cast<unsigned char>(v[0]);
      if (c < 0x80) {
        taken |= kAsciiCandidateBits[c];
        v.remove_prefix(1);
        continue;
      }
      size_t size = 1;
      const char32_t r = pkg::stringutils::DecodeRune(v, size);
      for (size_t i = 0; i < kCandidateRunes.size(); ++i) {
        if (kCandidateRunes[i] == r) {
          taken |= uint32_t{1} << i;
          break;
        }
      }
      if (taken == kAllTaken) return kLastResort;
      v.remove_prefix(size);
    }
  }
  for (size_t i = 0; i < kCandidates.size(); ++i) {
    if ((taken & (uint32_t{1} << i)) == 0) return kCandidates[i];
  }
  return kLastResort;
}

std::string Namespace::String() const {
  const std::string_view sep = Separator();
  size_t size = sep.size() * (elements_.empty() ? 1 : elements_.size());
  for (const auto& e : elements_) size += e.Value.size();
  std::string out;
  out.reserve(size);
  out += sep;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i > 0) out += sep;
    out += elements_[i].Value;
  }
  return out;
}

std::vector<std::string> Namespace::Strings() const {
  std::vector<std::string> out;
  out.reserve(elements_.size());
  for (const auto& e : elements_) out.push_back(e.Value);
  return out;
}

Namespace NewNamespace(const std::vector<std::string>& values) {
  return Namespace().AddStaticElements(values);
}

Data Data::Int(int64_t v) {
  Data d;
  d.v_ = NativeInt{v};
  return d;
}

Data Data::Unsupported(Value v) {
  Data d;
  d.v_ = Other{std::move(v)};
  return d;
}

const int64_t* Data::AsInt() const {
  const NativeInt* n = std::get_if<NativeInt>(&v_);
  return n == nullptr ? nullptr : &n->v;
}

const Value* Data::AsUnsupported() const {
  const Other* o = std::get_if<Other>(&v_);
  return o == nullptr ? nullptr : &o->v;
}

std::string Data::TypeName() const {
  switch (kind()) {
    case Kind::kNone:
      return "<nil>";
    case Kind::kString:
      return "string";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kInt:
      return "int";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kBool:
      return "bool";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kOther:
      return pkg::value::TypeName(std::get<Other>(v_).v);
  }
  return "<nil>";
}

std::string Data::Text() const {
  switch (kind()) {
    case Kind::kNone:
      return "<nil>";
    case Kind::kString:
      return std::get<std::string>(v_);
    case Kind::kFloat32:
      return Float32Text(std::get<float>(v_));
    case Kind::kFloat64:
      return ShortFloat(std::get<double>(v_));
    case Kind::kInt32:
      return std::to_string(std::get<int32_t>(v_));
    case Kind::kInt64:
      return std::to_string(std::get<int64_t>(v_));
    case Kind::kInt:
      return std::to_string(std::get<NativeInt>(v_).v);
    case Kind::kBytes: {
      std::string out = "[";
      const Bytes& b = std::get<Bytes>(v_);
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(b[i]);
      }
      return out + "]";
    }
    case Kind::kBool:
      return std::get<bool>(v_) ? "true" : "false";
    case Kind::kUint32:
      return std::to_string(std::get<uint32_t>(v_));
    case Kind::kUint64:
      return std::to_string(std::get<uint64_t>(v_));
    case Kind::kOther:
      return pkg::value::Sprint(std::get<Other>(v_).v);
  }
  return "<nil>";
}

}  // namespace zelk::plugin_lib::v1::plugin
