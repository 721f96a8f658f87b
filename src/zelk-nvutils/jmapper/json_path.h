// Queries of a JSON document by a path of dotted keys, the JSON-path layer the metric mapper
// evaluates its mapping tables with:
//
//   JSONDocument doc = JSONDocument::Parse(R"([{"name":"a","message_stats":{"publish":3}}])");
//   doc.Get("0.message_stats.publish").Value();   // 3.0
//   doc.Get("#").Int();                           // 1: the length of the top-level array
//   doc.Get("0.name").String();                   // "a"
//
// A path is keys separated by "."; a key that is a decimal number selects that element of an
// array (and is a plain member name on an object); "#" as the last key gives the number of
// elements of the array before it. A path that finds nothing gives a result that does not
// exist. A document that is not JSON is queried as an empty one.
//
// A document is immutable and may be queried from any number of threads; a result refers into
// its document and must not outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/value/value.h"

namespace zelk::nvutils::jmapper {

class PathResult {
 public:
  enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kJSON };

  // Whether the path found anything (a JSON null counts as found).
  bool Exists() const { return found_; }
  Kind kind() const;
  // An object or array was found and it is an array.
  bool IsArray() const;
  // The found value as JSON text; empty when nothing was found.
  std::string Raw() const;
  // The integer part of a number; 0 for anything else and when nothing was found.
  int64_t Int() const;
  // A text without quotes; numbers, booleans, objects and arrays as JSON text; null and nothing
  // as the empty text.
  std::string String() const;
  // A number as a 64-bit float, a text, a boolean, nothing for null and when nothing was found,
  // a map for an object, a list for an array.
  pkg::value::Value Value() const;

 private:
  friend class JSONDocument;
  const nlohmann::json* node_ = nullptr;
  // The length of an array, for a path ending in "#".
  int64_t count_ = 0;
  bool is_count_ = false;
  bool found_ = false;
};

class JSONDocument {
 public:
  // An empty document: every query finds nothing.
  JSONDocument();
  // Reads `text`; a text that is not JSON gives the empty document.
  static JSONDocument Parse(std::string_view text);

  PathResult Get(std::string_view path) const;

 private:
  std::shared_ptr<const nlohmann::json> root_;
};

}  // namespace zelk::nvutils::jmapper
