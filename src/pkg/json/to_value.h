// JSON value trees as printable values: what the platform's decoder makes of a JSON document read
// into an untyped value (objects as maps, arrays as lists, numbers, texts, booleans, null), for
// the %v and %+v forms of configuration tables and messages that quote such values.
//
//   value::SprintPlus(json::ToValue(*json::Parse(R"({"b":[1,2.5],"a":null})")));
//   // "map[a:<nil> b:[1 2.5]]"
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "pkg/value/value.h"

namespace zelk::pkg::json {

// Numbers print in the shortest float form (3.0 prints 3, 1e21 prints 1e+21), except integers
// that fit 64 bits, which keep every digit. A raw number that no float holds (1e400) prints its
// literal.
value::Value ToValue(const nlohmann::json& v);

class Writer;
// Writes `v` as the JSON value of its kind when it has one (boolean, integer, float, text, nil),
// any other value as its %v text.
void WriteValue(Writer& w, const value::Value& v);

}  // namespace zelk::pkg::json
