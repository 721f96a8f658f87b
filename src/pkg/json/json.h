// Reading and writing of the system's JSON.
//
// Parse is the system's own reader: its error texts are those every component reports ("invalid
// character 'x' looking for beginning of value", "unexpected end of JSON input"), it replaces
// invalid UTF-8 in texts by U+FFFD, and it can keep each number as the exact text it was written
// with (a raw number), for readers that tell 3 from 3.0 or must write back 1.50 and 1e400 with
// their own digits. ParsePlain is nlohmann's reader, for callers that want its semantics.
//
// A raw number lives inside an nlohmann::json tree as a binary value of a private subtype. Only
// this module understands it: write such trees with Marshal or Writer (never with dump()), and
// turn raw numbers into ordinary ones with ToNativeNumbers where plain nlohmann code takes over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"
#include "pkg/json/writer.h"

namespace zelk::pkg::json {

// How Parse stores numbers.
enum class Numbers {
  // int64 when the literal is an integer that fits, else uint64 when it fits, else double.
  kNative,
  // Every number as a double (a number that does not fit in a double is an error).
  kFloat64,
  // Every number as a raw number holding its literal text.
  kRaw,
};

struct ParseOptions {
  Numbers numbers = Numbers::kNative;
  // Read only the first JSON value of the text and ignore what follows it; end of input before
  // any value is the error "EOF", inside a value "unexpected EOF". Otherwise the whole text must
  // be one value ("invalid character 'x' after top-level value", "unexpected end of JSON input").
  bool first_value_only = false;
};

// Reads one JSON value. Numbers that do not fit a double fail (except as raw numbers) with
// "json: cannot unmarshal number 1e400 into Go value of type float64".
Result<nlohmann::json> Parse(std::string_view text, ParseOptions options = {});

// Parse for readers of a table: an object is returned as is, a top-level null gives an empty
// object, and any other value fails with "json: cannot unmarshal <kind> into Go value of type
// map[string]interface {}" (kind one of string, number, bool, array).
Result<nlohmann::json> ParseObject(std::string_view text, ParseOptions options = {});

// nlohmann's own reader (its number and text rules); the error is nlohmann's description
// ("parse error at line 1, column 2: syntax error while parsing value - ...").
Result<nlohmann::json> ParsePlain(std::string_view text);

// The system's JSON text of a value tree: members in key order, raw numbers with their digits.
Result<std::string> Marshal(const nlohmann::json& v, const WriterOptions& options = {});
// The same, indented by two spaces per level, one member or element per line.
Result<std::string> MarshalIndent(const nlohmann::json& v);

// Raw numbers.
nlohmann::json MakeRawNumber(std::string_view literal);
bool IsRawNumber(const nlohmann::json& v);
// The literal text of a raw number; empty for any other value.
std::string_view RawNumberText(const nlohmann::json& v);
// True for ordinary and raw numbers.
bool IsNumber(const nlohmann::json& v);
// The text of a number as written: a raw number's literal, else the writer's form (2, 1.5,
// 1e+21); empty for anything that is not a number.
std::string NumberText(const nlohmann::json& v);
// A copy of `v` in which every raw number is an ordinary number (as Numbers::kNative reads it).
// Fails on a number that does not fit a double.
Result<nlohmann::json> ToNativeNumbers(const nlohmann::json& v);

// What a number literal is to a reader that keeps integers and floats apart.
struct NumberLiteral {
  enum class Kind {
    kInt,    // a base-10 integer that fits int64: `i`
    kFloat,  // not such an integer, but it reads as a float64: `f`
    kNone,   // neither (out of range like 1e400, or not a number)
  };
  Kind kind = Kind::kNone;
  int64_t i = 0;
  double f = 0;
};
NumberLiteral ClassifyNumber(std::string_view literal);

// Number readers with the platform's rules: a base-10 integer (optional sign) of the given width,
// or a float64 (a literal beyond the largest float64 fails; one below the smallest reads as 0).
bool ParseInt64(std::string_view text, int64_t& out);
bool ParseUint64(std::string_view text, uint64_t& out);
bool ParseFloat64(std::string_view text, double& out);
bool ParseFloat32(std::string_view text, float& out);

// True when `text` is exactly one JSON number literal
// (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?).
bool IsNumberLiteral(std::string_view text);

// The name of a value's JSON kind in reader errors: "null", "bool", "number", "string", "array",
// "object".
std::string_view KindName(const nlohmann::json& v);

}  // namespace zelk::pkg::json
