// The JSON flattener: a document whose top level is an object or an array becomes one flat table
// from a "|"-joined key path to a scalar, so a service's statistics turn into metric names in one
// step.
//
//   auto table = FlattenJSON(R"({"cpu": {"usage": {"value": 12}}})", {"", "cri", "container"});
//   // (*table)["|cri|container|cpu|usage|value"] holds 12.0
//
// A key path is the caller's prefix elements (taken as given) followed by the member names (made
// lower case, with every run of characters outside CleanPattern's kept set removed) and list
// positions on the way down. An element equal to the one right before it is not repeated, so
// {"Container": {"x": 1}} under the prefix "", "cri", "container" gives "|cri|container|x".
//
// How an array or an object is split into named members is up to the flattener's handlers, which
// see the raw JSON text of the value; the defaults split an object into its members and an array
// into its positions "0", "1", and so on. Every number comes out as a double (integers beyond
// 2^53 lose precision); texts, booleans and null come out as they are.
//
// A flattener holds only its two handlers; several threads may flatten with one at the same
// time once the handlers are set.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::nvutils::maps {

// One member of an array or object as a handler splits it: its name and its raw JSON text.
struct RawMember {
  std::string name;
  std::string text;
};
// Members in the order the handler gives them; a later member of the same name replaces an
// earlier one in the result.
using RawMembers = std::vector<RawMember>;

// Splits the raw text of one array or object into named members.
using DataHandler = std::function<Result<RawMembers>(std::string_view raw)>;

// A scalar of a flattened document: null, a boolean, a number or a text.
using FlatValue = std::variant<std::nullptr_t, bool, double, std::string>;
using FlatTable = std::unordered_map<std::string, FlatValue>;

class JSONFlattener {
 public:
  virtual ~JSONFlattener() = default;
  // Flattens `data` under `prefix`. Errors: the reader's for malformed JSON; "invalid data
  // format" for a top level that is neither an array nor an object; a handler's error as it
  // is at the top and as "processing slice data failed: <error>" or "processing map data
  // failed: <error>" below it; "unmarshaling data failed: <error>" for a member text a handler
  // gave that is not JSON.
  virtual Result<FlatTable> FlattenJSON(std::string_view data,
                                        const std::vector<std::string>& prefix) const = 0;
  virtual void SetMapHandler(DataHandler handler) = 0;
  virtual void SetSliceHandler(DataHandler handler) = 0;
};

// A flattener with the default handlers below.
std::unique_ptr<JSONFlattener> DefaultJSONFlattener();

// Flattens with a fresh default flattener.
Result<FlatTable> FlattenJSON(std::string_view data, const std::vector<std::string>& prefix);

// The default array handler: each element under its position, "0" first.
Result<RawMembers> DefaultSliceHandler(std::string_view raw);
// The default object handler: each member under its name.
Result<RawMembers> DefaultMapHandler(std::string_view raw);

// A member name as it becomes a path element: the runs CleanPattern matches removed, then lower
// case ("Foo Bar" gives "foobar").
std::string SanitizeName(std::string_view name);

}  // namespace zelk::nvutils::maps
