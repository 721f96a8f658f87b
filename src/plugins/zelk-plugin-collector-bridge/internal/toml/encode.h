// The TOML encoder: writes a described record (record.h) as TOML text that the decoder reads back.
//
//   Result<std::string> text = toml::Marshal(settings);
//
// One line per plain value (`key=value`, a field's doc tag as " # doc" after it), then the
// record's tables: nested records and maps under a header with their full dotted name, lists of
// records as arrays of tables. Keys are a field's `toml` tag name or its declared name in snake
// case (UserID: user_id); "-" leaves a field out, and the option omitempty leaves out a zero value
// (an empty list or map counts as zero). Nothing is indented and no blanks surround "=".
//
// Texts are quoted with escapes for quotes, backslashes, controls and other characters that are
// not printable; bytes that are not valid UTF-8 are written as \ufffd. Floats are written in the
// shortest exponent form (100: 1e+02), times in RFC 3339 in UTC.
//
// A field goes with the plain values or with the tables by the form it is written in, so that the
// text reads back: a reference to a record, or a fixed array of records, is written with the
// tables; a time or a type that writes itself with the plain values.
//
// What has no TOML form fails with a "toml: marshal: ..." error and no text: a NaN or infinite
// float, a list of maps or of lists of records, an absent reference inside a list, an interface
// holding anything but a boolean, a number or a text ("name: <key>, err: toml: marshal: unable to
// detect a type of value `[1 2]'"), and a value that is not a record.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/record.h"

namespace zelk::plugins::bridge::toml {

// `v` is a record or a reference to one.
Result<std::string> Marshal(Place v);

template <typename T>
Result<std::string> Marshal(const T& v) {
  return Marshal(Place{&TypeOf<T>(), const_cast<T*>(&v)});
}

// The key a declared field name is written under: "MaxLifetime" gives max_lifetime, "APIKey"
// api_key, "TLSCA" tls_c_a (initialisms such as API, ID, HTTPS and URL are kept together).
std::string SnakeCase(std::string_view name);

// A TOML basic string holding `text`.
std::string QuoteString(std::string_view text);

}  // namespace zelk::plugins::bridge::toml
