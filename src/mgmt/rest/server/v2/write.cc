#include "mgmt/rest/server/v2/write.h"

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/value/value.h"

namespace zelk::mgmt::rest::server::v2 {

void Error::WriteJson(pkg::json::Writer& w) const {
  w.BeginObject().Field("message", ErrorMessage).Field("fields", Fields).EndObject();
}

void UnauthError::WriteJson(pkg::json::Writer& w) const {
  w.BeginObject().Field("code", Code).Field("message", Message).EndObject();
}

Error FromZelkError(const core::serror::ZelkError& err) {
  Error out{.ErrorMessage = err.Error(), .Fields = {}};
  for (const auto& [k, v] : err.Fields()) out.Fields[k] = pkg::value::Sprint(v);
  return out;
}

Error FromZelkErrors(const core::serror::ZelkErrors& errs) {
  Error out;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (!errs[i]) continue;
    out.ErrorMessage += fmt::format("error {}: {} ", i, errs[i]->Error());
    for (const auto& [k, v] : errs[i]->Fields()) {
      out.Fields[fmt::format("{}_err_{}", k, i)] = pkg::value::Sprint(v);
    }
  }
  return out;
}

std::string IndentJSON(std::string_view json, std::string_view indent) {
  std::string out;
  out.reserve(json.size() + json.size() / 2);
  int depth = 0;
  auto new_line = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  bool in_text = false;
  bool escaped = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_text) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    if (is_space(c)) continue;
    switch (c) {
      case '"':
        in_text = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        size_t next = i + 1;
        while (next < json.size() && is_space(json[next])) ++next;
        if (next < json.size() && (json[next] == '}' || json[next] == ']')) {
          out += json[next];
          i = next;
          break;
        }
        ++depth;
        new_line();
        break;
      }
      case '}':
      case ']':
        --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

void WriteWith(int code, const std::function<void(pkg::json::Writer&)>* body,
               api::ResponseWriter& w) {
  w.Headers().Set("Content-Type", kContentType);
  w.Headers().Set("Version", "beta");
  w.WriteHeader(code);
  if (body == nullptr) return;
  // Written compact, then indented as a whole: raw JSON inside (a task's workflow map) is laid
  // out like the rest.
  pkg::json::Writer jw(pkg::json::WriterOptions{.escape_html = false, .indent = ""});
  (*body)(jw);
  auto compact = std::move(jw).Finish();
  const pkg::log::Entry lg = pkg::log::Entry().With("_module", "_mgmt-rest-v2");
  if (!compact) {
    lg.WithError(compact.error()).Error("Failed to encode the answer");
    return;
  }
  std::string text = IndentJSON(*compact, "  ");
  text.push_back('\n');
  if (auto wrote = w.Write(text); !wrote) {
    lg.WithError(wrote.error()).Error("Failed to write the answer");
  }
}

}  // namespace zelk::mgmt::rest::server::v2
