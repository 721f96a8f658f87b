// Reading TOML text into its syntax tree.
//
//   Result<std::shared_ptr<ast::Table>> root = toml::Parse(text);
//   if (!root) return Fail(root.error());   // "toml: line 3: parse error"
//
// A text the grammar refuses fails with "toml: line %d: parse error"; a document that defines a
// key or a table twice, or holds a string whose escapes cannot be decoded, fails with
// "toml: line %d: <why>". No tree is returned with an error.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/ast/ast.h"

namespace zelk::plugins::bridge::toml {

// The root table of `text` (UTF-8; invalid bytes read as U+FFFD).
Result<std::shared_ptr<ast::Table>> Parse(std::string_view text);

}  // namespace zelk::plugins::bridge::toml
