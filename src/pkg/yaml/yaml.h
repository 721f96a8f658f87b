// YAML documents read as the system reads them: parsed with yaml-cpp and converted to a JSON value
// tree under the YAML 1.1 rules for plain (unquoted) scalars:
//
//   null      ~ null Null NULL and the empty scalar
//   bool      y Y yes Yes YES n N no No NO true True TRUE false False FALSE on On ON off Off OFF
//   int       decimal with an optional sign, 0x hex, 0o or leading-0 octal (0777), 0b binary;
//             underscores are ignored (1_000)
//   float     1.5, 1e3, .5, 1., .inf -.inf +.inf (any of .inf .Inf .INF), .nan .NaN .NAN
//   timestamp 2001-12-14, 2001-12-14T21:59:43.10-05:00, 2001-12-14 21:59:43.10 (kept as text)
//   str       everything else
//
// Quoted and block scalars are texts. Explicit tags (!!str, !!int, !!float, !!bool, !!null,
// !!timestamp, !!binary) are honoured; a scalar that does not fit its tag is an error ("yaml:
// cannot decode !!str `abc` as a !!int"). Sexagesimal numbers (190:20:30) are texts, as the
// system has always read them. Merge keys (<<) merge a mapping or a list of mappings into their
// mapping. Only the first document of a stream is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace zelk::pkg::yaml {

// A resolved scalar: its tag ("!!null", "!!bool", "!!int", "!!float", "!!str", "!!timestamp",
// or a tag of the document's own for scalars it tags itself) and its value. An int that does not
// fit int64 but fits uint64 is held as uint64; a timestamp is held as its text.
struct Scalar {
  std::string tag;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string> value;
};

// Resolves the scalar `text`. `plain` is false for quoted and block scalars (which are texts
// unless tagged); `tag` is an explicit tag ("!!int" or "tag:yaml.org,2002:int"; empty for none).
Result<Scalar> ResolveScalar(std::string_view text, bool plain = true, std::string_view tag = "");

// Converts one YAML document (JSON included) to a JSON value tree. Map keys become texts in
// their written form after resolution (true gives "true", 0x10 gives "16", 1.5 gives "1.5").
// Errors: the parser's ("yaml: line 3, column 5: illegal map value"), a value that JSON cannot
// hold ("json: unsupported value: +Inf" for .inf), a key that is a list, map or null.
Result<nlohmann::json> ToJSON(std::string_view text);

// ToJSON written as JSON text with the system's writer.
Result<std::string> ToJSONText(std::string_view text);

}  // namespace zelk::pkg::yaml
