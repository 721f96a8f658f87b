// Expands a shell-style file-name pattern into the paths that exist, the way a shell does:
//
//   auto found = glob::Glob("/var/log/*.log");
//   if (!found) return found.error();       // a malformed pattern ("[" unclosed), not a literal
//   for (const std::string& path : *found) Tail(path);
//
// The pattern is matched element by element (pkg/paths' syntax: `*`, `?`, classes with ranges
// and `!`/`^` negation, backslash escapes; no recursive wildcard). Matches come in name order, the
// order of the folders first. A name beginning with "." is matched only by an element that begins
// with a "." of its own; "." and ".." are never matched by a wildcard. An element without
// wildcards is taken as written (its escapes removed) and kept only when it exists; the folders
// on the way must be folders (a symbolic link to one counts). Folders that cannot be read add no
// match and are no error, so a pattern that matches nothing gives an empty list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::glob {

// The existing paths that match `pattern`. Error: pkg/paths' syntax error for a malformed
// pattern (identity paths::BadPattern()).
Result<std::vector<std::string>> Glob(std::string_view pattern);

// Whether `pattern` holds a wildcard (`*`, `?` or `[` not escaped by a backslash).
bool HasMeta(std::string_view pattern);

}  // namespace zelk::pkg::glob
