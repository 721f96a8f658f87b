// The TOML decoder: fills described values (record.h) from a syntax tree.
//
//   Settings s;                                        // its defaults
//   Result<void> r = toml::Unmarshal(text, &s);        // Parse, then UnmarshalTable on the root
//   std::map<std::string, toml::Any> m;
//   r = toml::Unmarshal(text, &m);                     // the pairs of the root, dynamically typed
//
// Keys find their fields with FindField: first a field whose `toml` tag names the key, or whose
// declared name lower-cased is the key (through embedded records too); then a field named exactly
// like the key title-cased, camel-cased (max_connections: MaxConnections) or upper-cased. A pair
// sets its field; a field absent from the document keeps its value. A sub-table replaces a record
// field with a new default record decoded from it (and a map field with a new map); an array of
// tables appends one new element per table to a list. A type with UnmarshalTOML gets the source
// text of its value (a string with its quotes). Integers and floats are checked against the range
// of the field they go into; floats into integer fields are cut toward zero, so 2.0 fills an
// integer with 2.
//
// Failures name the line and the field ("line 3: inputs.Settings.Port: value 70000 is out of
// range for `uint16` type"); the first one ends decoding, and the entries applied before it stay
// applied (a list or a sub-table that fails half-way is not stored). Nothing is logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/ast/ast.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/record.h"

namespace zelk::plugins::bridge::toml {

// Parses `data` and decodes the root table into `v`; a parse error is returned unchanged, a
// decoding error as "toml: unmarshal: <error>".
Result<void> Unmarshal(std::string_view data, Place v);

// Decodes `t` into the value at `v`: a record, a text-keyed map, or a reference to one (given a
// new target when it has none). A record whose type decodes itself gets the table's source text.
Result<void> UnmarshalTable(const ast::Table& t, Place v);

// A null `v` fails with "v must not be nil" (after the parse).
template <typename T>
Result<void> Unmarshal(std::string_view data, T* v) {
  return Unmarshal(data, Place{&TypeOf<T>(), v});
}

template <typename T>
Result<void> UnmarshalTable(const ast::Table& t, T* v) {
  return UnmarshalTable(t, Place{&TypeOf<T>(), v});
}

// Where a key goes inside a record or map.
struct FoundField {
  Place place;       // the field; for a map, a new default value of its element type
  std::string name;  // the field's declared name, the candidate name that found it, or the key
  bool found = false;
  const FieldInfo* info = nullptr;  // the record field found (none for a map)
  std::shared_ptr<void> owner;      // keeps a map's new value
};
FoundField FindField(Place target, std::string_view key);

// Sets the value node `val` into `lhs` (references given new targets on the way).
Result<void> setValue(Place lhs, const ast::Value& val);

// "max_connections" gives "MaxConnections"; "_" alone gives "".
std::string toCamelCase(std::string_view text);

// The name and options of a `toml` tag: "max_conn, omitempty" gives max_conn and omitempty.
std::pair<std::string, std::string> extractTag(std::string_view tag);

}  // namespace zelk::plugins::bridge::toml
