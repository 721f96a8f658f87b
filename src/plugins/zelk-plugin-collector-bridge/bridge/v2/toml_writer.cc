#include "plugins/zelk-plugin-collector-bridge/bridge/v2/toml_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/encode.h"

namespace zelk::plugins::bridge::v2 {
namespace {

using json = nlohmann::json;

std::string Quote(const std::string& s) { return toml::QuoteString(s); }

std::string Key(const std::string& k) {
  bool bare = !k.empty();
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) bare = false;
  }
  return bare ? k : Quote(k);
}

Result<std::string> Float(double d) {
  if (std::isnan(d) || std::isinf(d)) return Fail("a number TOML cannot hold");
  std::string s = pkg::value::FormatFloat(d, std::fabs(d) < 1e16 ? 'f' : 'e', -1);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool IsTableList(const json& v) {
  return v.is_array() && !v.empty() &&
         std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
}

Result<std::string> Inline(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return Quote(v.get<std::string>());
    case json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return Float(v.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const json& e : v) {
        if (e.is_null()) continue;
        if (e.is_object()) return Fail("a list that mixes tables with other values");
        auto t = Inline(e);
        if (!t) return t;
        if (!first) out += ", ";
        first = false;
        out += *t;
      }
      return out + "]";
    }
    default:
      return Fail(fmt::format("a value of JSON type {}", v.type_name()));
  }
}

Result<void> WriteTable(const json& obj, const std::string& path, std::string& out) {
  for (const auto& [k, v] : obj.items()) {
    if (v.is_null() || v.is_object() || IsTableList(v)) continue;
    auto t = Inline(v);
    if (!t) return Fail(fmt::format("{}: {}", k, t.error().Text()));
    out += Key(k) + " = " + *t + "\n";
  }
  for (const auto& [k, v] : obj.items()) {
    std::string sub = path.empty() ? Key(k) : path + "." + Key(k);
    if (v.is_object()) {
      out += "\n[" + sub + "]\n";
      if (auto r = WriteTable(v, sub, out); !r) return r;
    } else if (IsTableList(v)) {
      for (const json& e : v) {
        out += "\n[[" + sub + "]]\n";
        if (auto r = WriteTable(e, sub, out); !r) return r;
      }
    }
  }
  return {};
}

}  // namespace

Result<std::string> JSONToTOML(const json& object) {
  if (!object.is_object()) return Fail("not an object");
  std::string out;
  if (auto r = WriteTable(object, "", out); !r) return Fail(r.error());
  return out;
}

}  // namespace zelk::plugins::bridge::v2
