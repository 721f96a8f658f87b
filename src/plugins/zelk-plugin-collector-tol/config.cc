/*
 * Splits a JSON object into a map from each member's name to its compact JSON text, without
 * interpreting the members.
 */
#include "plugins/zelk-plugin-collector-tol/config.h"

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"

namespace zelk::plugins::tol {

Result<Config> ReadConfig(std::string_view raw) {
  // Raw numbers keep their digits through Marshal below, so 1.10 is not rewritten as 1.1.
  auto doc = pkg::json::ParseObject(raw, {.numbers = pkg::json::Numbers::kRaw});
  if (!doc) return Fail(Wrapf(doc.error(), "can't unmarshal config json: {}"));
  Config out;
  for (const auto& [name, member] : doc->items()) {
    auto text = pkg::json::Marshal(member, {.escape_html = false, .indent = ""});
    if (!text) return Fail(Wrapf(text.error(), "can't unmarshal config json: {}"));
    out.emplace(name, std::move(*text));
  }
  return out;
}

}  // namespace zelk::plugins::tol
