// Field-carrying errors: an ordinary error plus a table of named fields that says which plugin,
// task, namespace or key a failure concerns. Lists of them are the error result of task and
// plugin operations.
//
//   auto e = serror::New(zelk::Error("plugin not found"),
//                        serror::Fields{{"name", "cpu"}, {"version", 2}});
//   e->Error();  // "plugin not found, details: map[name:cpu version:2]"
//
// A ZelkError is handled by reference (std::shared_ptr): Fields() hands out the live table, so
// a key added through it shows in the next Error() text. It has no lock: an error is built by one
// thread and only read once it has been returned.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zelk::core::serror {

using Fields = std::map<std::string, pkg::value::Value>;

// The Kind that zelk::Error values made from a ZelkError carry (see ZelkError::AsError).
inline constexpr std::string_view kKind = "serror";

class ZelkError {
 public:
  virtual ~ZelkError() = default;
  // The message when the table is empty, else "<message>, details: map[k1:v1 k2:v2]" with the
  // keys in ascending byte order and the values in their %+v form.
  virtual std::string Error() const = 0;
  // The live field table.
  virtual ::zelk::core::serror::Fields& Fields() = 0;
  virtual const ::zelk::core::serror::Fields& Fields() const = 0;
  // Replaces the field table as a whole.
  virtual void SetFields(::zelk::core::serror::Fields fields) = 0;
  // The wrapped ordinary error.
  virtual const ::zelk::Error& Unwrap() const = 0;

  std::string String() const { return Error(); }
  // This error where a zelk::Error is expected: its Error() text, with Kind "serror" and the
  // wrapped error as its cause.
  ::zelk::Error AsError() const;
  operator ::zelk::Error() const { return AsError(); }  // NOLINT: usable as an ordinary error
};

using ZelkErrorPtr = std::shared_ptr<ZelkError>;
// The error result of most task and plugin operations; copies share the errors.
using ZelkErrors = std::vector<ZelkErrorPtr>;

// A new ZelkError around `err` whose table holds the entries of `tables`, copied in order (for a
// key in several tables the later value wins). `err` must not come from a ZelkError (its Kind is
// "serror"): wrapping one in another is a programming fault and throws std::logic_error with
// "You are trying to wrap a zelkError around a zelkError. Don't do this."; add fields through
// Fields or SetFields instead.
ZelkErrorPtr NewFromTables(const ::zelk::Error& err, std::span<const Fields* const> tables);

template <typename... T>
requires(std::same_as<std::remove_cvref_t<T>, Fields>&&...) ZelkErrorPtr
    New(const ::zelk::Error& err, const T&... tables) {
  const Fields* ptrs[] = {&tables..., nullptr};
  return NewFromTables(err, std::span<const Fields* const>(ptrs, sizeof...(T)));
}

// One ZelkError without fields per entry, same order; an absent entry becomes the error
// "no error provided".
ZelkErrors FromErrors(const std::vector<std::optional<::zelk::Error>>& errors);

}  // namespace zelk::core::serror
