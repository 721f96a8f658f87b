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
  std::string text = pkg::json::Indent(*compact, "  ");
  text.push_back('\n');
  if (auto wrote = w.Write(text); !wrote) {
    lg.WithError(wrote.error()).Error("Failed to write the answer");
  }
}

}  // namespace zelk::mgmt::rest::server::v2
