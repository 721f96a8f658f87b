#include "pkg/json/bind.h"

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"

namespace zelk::pkg::json {

void DecodeState::TypeError(std::string_view what, std::string_view type_name) {
  if (saved_) return;
  std::string text = "json: cannot unmarshal ";
  text += what;
  if (!record_.empty() || !fields_.empty()) {
    text += " into Go struct field ";
    text += record_;
    text += '.';
    for (size_t i = 0; i < fields_.size(); i++) {
      if (i > 0) text += '.';
      text += fields_[i];
    }
  } else {
    text += " into Go value";
  }
  text += " of type ";
  text += type_name;
  saved_.emplace(std::move(text));
}

void DecodeState::Abort(Error err) {
  if (!abort_) abort_.emplace(std::move(err));
}

Result<void> DecodeState::Outcome() const {
  if (abort_) return Unexpected(*abort_);
  if (saved_) return Unexpected(*saved_);
  return {};
}

DecodeState::Scope::Scope(DecodeState& st, std::string_view record, std::string_view field)
    : st_(st), saved_record_(st.record_) {
  st.record_ = record;
  st.fields_.push_back(field);
}

DecodeState::Scope::~Scope() {
  st_.fields_.pop_back();
  st_.record_ = saved_record_;
}

std::string FormatTemplate(std::string_view tmpl, std::string_view arg) {
  size_t at = tmpl.find("%v");
  if (at == std::string_view::npos) return std::string(tmpl);
  std::string out(tmpl.substr(0, at));
  out += arg;
  out += tmpl.substr(at + 2);
  return out;
}

namespace bind_detail {
namespace {

// The mismatch text of a number that does not fit the target: "number " and its literal.
std::string NumberWhat(const nlohmann::json& v) { return "number " + NumberText(v); }

}  // namespace

bool ReadSigned(const nlohmann::json& v, int64_t min, int64_t max, std::string_view type,
                int64_t& out, DecodeState& st) {
  if (v.is_null()) return false;
  if (!IsNumber(v)) {
    st.TypeError(KindName(v), type);
    return false;
  }
  int64_t x = 0;
  bool ok;
  if (v.is_number_unsigned()) {
    ok = v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    x = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    ok = true;
    x = v.get<int64_t>();
  } else {
    // A raw number by its literal; a float by the text the writer gives it, as if the tree had
    // been written and read back (2.0 reads as 2, 1.5 is refused).
    ok = ParseInt64(NumberText(v), x);
  }
  if (!ok || x < min || x > max) {
    st.TypeError(NumberWhat(v), type);
    return false;
  }
  out = x;
  return true;
}

bool ReadUnsigned(const nlohmann::json& v, uint64_t max, std::string_view type, uint64_t& out,
                  DecodeState& st) {
  if (v.is_null()) return false;
  if (!IsNumber(v)) {
    st.TypeError(KindName(v), type);
    return false;
  }
  uint64_t x = 0;
  bool ok;
  if (v.is_number_unsigned()) {
    ok = true;
    x = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    ok = v.get<int64_t>() >= 0;
    x = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    ok = ParseUint64(NumberText(v), x);
  }
  if (!ok || x > max) {
    st.TypeError(NumberWhat(v), type);
    return false;
  }
  out = x;
  return true;
}

void ReadDouble(const nlohmann::json& v, double& out, DecodeState& st, std::string_view type) {
  if (v.is_null()) return;
  if (!IsNumber(v)) {
    st.TypeError(KindName(v), type);
    return;
  }
  if (IsRawNumber(v)) {
    double d;
    if (!ParseFloat64(RawNumberText(v), d)) {
      st.TypeError(NumberWhat(v), type);
      return;
    }
    out = d;
    return;
  }
  out = v.get<double>();
}

void ReadFloat(const nlohmann::json& v, float& out, DecodeState& st, std::string_view type) {
  if (v.is_null()) return;
  if (!IsNumber(v)) {
    st.TypeError(KindName(v), type);
    return;
  }
  float f;
  // The literal decides, as the platform reads float32 from the text; for plain numbers their
  // shortest text is the literal.
  if (!ParseFloat32(NumberText(v), f)) {
    st.TypeError(NumberWhat(v), type);
    return;
  }
  out = f;
}

void ReadBool(const nlohmann::json& v, bool& out, DecodeState& st, std::string_view type) {
  if (v.is_null()) return;
  if (!v.is_boolean()) {
    st.TypeError(KindName(v), type);
    return;
  }
  out = v.get<bool>();
}

void ReadString(const nlohmann::json& v, std::string& out, DecodeState& st, std::string_view type) {
  if (v.is_null()) return;
  if (!v.is_string()) {
    st.TypeError(KindName(v), type);
    return;
  }
  out = v.get_ref<const std::string&>();
}

void ReadAny(const nlohmann::json& v, nlohmann::json& out) { out = v; }

bool IsNull(const nlohmann::json& v) { return v.is_null(); }
bool IsArray(const nlohmann::json& v) { return v.is_array(); }
bool IsObject(const nlohmann::json& v) { return v.is_object(); }
std::string_view Kind(const nlohmann::json& v) { return KindName(v); }
size_t Size(const nlohmann::json& v) { return v.size(); }
const nlohmann::json& At(const nlohmann::json& v, size_t i) { return v[i]; }

void ForEachMember(const nlohmann::json& v,
                   const std::function<bool(const std::string&, const nlohmann::json&)>& f) {
  for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
    if (!f(k, e)) return;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<void> WithParsed(std::string_view text,
                        const std::function<Result<void>(const nlohmann::json&)>& then) {
  auto v = Parse(text, ParseOptions{.numbers = Numbers::kRaw});
  if (!v) return Unexpected(std::move(v.error()));
  return then(*v);
}

}  // namespace bind_detail
}  // namespace zelk::pkg::json
