/*
 * Runs the parser's two phases in order, matching and then building, and turns a failure of either
 * into an error before the root is handed out.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parse.h"

#include "plugins/zelk-plugin-collector-bridge/internal/toml/parser.h"

namespace zelk::plugins::bridge::toml {

Result<std::shared_ptr<ast::Table>> Parse(std::string_view text) {
  tomlParser p(text);
  if (auto err = p.Parse()) return Failf("toml: line {}: parse error", err->Line());
  if (auto r = p.Execute(); !r) return Fail(r.error());
  return p.Root();
}

}  // namespace zelk::plugins::bridge::toml
